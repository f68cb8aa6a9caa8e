// The zip reader on arbitrary bytes: it either refuses with ZipError or gives
// entries whose names pass the name check again unchanged and whose data lies
// inside the archive; unpacking gives exactly the declared size or refuses.
// Nothing else may happen (no crash, no other exception, no read outside).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "projects/zip_reader.hpp"

using namespace vintrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  ZipLimits limits;
  limits.max_file_size = 1024 * 1024;
  limits.max_total_size = 4 * 1024 * 1024;
  try {
    const auto entries = read_zip_directory(archive, limits);
    std::uint64_t total = 0;
    for (const auto& e : entries) {
      if (checked_entry_name(e.name, limits) != e.name) std::abort();
      if (e.data_offset + e.packed_size > size) std::abort();
      if (e.size > limits.max_file_size) std::abort();
      total += e.size;
      try {
        if (unpack_zip_entry(archive, e).size() != e.size) std::abort();
      } catch (const ZipError&) {
      }
    }
    if (total > limits.max_total_size) std::abort();
  } catch (const ZipError&) {
  }
  return 0;
}
