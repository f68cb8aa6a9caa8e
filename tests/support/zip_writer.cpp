/*
 * Assembles a zip archive in memory in one pass. Each member appends its local header, name and
 * data to the output while its central directory record grows in a second string, which follows
 * the last member and is closed by the end record. Checksum and sizes are computed from the
 * member's data unless it overrides them, and an override goes into the central record as well as
 * the local part.
 */
#include "support/zip_writer.hpp"

#include <zlib.h>

#include <stdexcept>

namespace vintrel::test {

namespace {
// Writes the low byte first, as zip requires, and drops bits above the sixteenth: 0x1234 gives the
// bytes 34 12.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

std::string raw_deflate(const std::string& data) {
  z_stream z{};
  // Negative window bits leave out the zlib header and trailer; zip's method 8 expects the bare
  // deflate stream.
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // deflateBound gives the worst-case size, so the single Z_FINISH call can complete; the string
  // is then cut to the bytes produced.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
}  // namespace

std::string make_zip(const std::vector<ZipMember>& members) {
  std::string out, central;
  for (const auto& m : members) {
    const std::string packed = m.deflate ? raw_deflate(m.data) : m.data;
    // A negative value means "compute it". The wider signed type leaves every 32-bit value, 0
    // included, usable as an override. The checksum covers the data before compression.
    const std::uint32_t crc = m.crc >= 0 ? static_cast<std::uint32_t>(m.crc)
                                         : static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()),
                                                                            static_cast<uInt>(m.data.size())));
    const std::uint32_t size = m.declared_size >= 0 ? static_cast<std::uint32_t>(m.declared_size)
                                                    : static_cast<std::uint32_t>(m.data.size());
    const std::uint16_t flags = static_cast<std::uint16_t>(m.flags | (m.data_descriptor ? 0x0008 : 0));
    const std::uint16_t method = m.deflate ? 8 : 0;
    const std::string& local_name = m.local_name.empty() ? m.name : m.local_name;
    // Taken before the header is written, so it points at the local signature; the central record
    // stores it for readers to seek to.
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, flags);
    put16(out, method);
    put32(out, 0);  // time and date
    // With a data descriptor the local header holds zeros here, and the values follow the packed
    // data instead. The central record has them in both cases.
    put32(out, m.data_descriptor ? 0 : crc);
    put32(out, m.data_descriptor ? 0 : static_cast<std::uint32_t>(packed.size()));
    put32(out, m.data_descriptor ? 0 : size);
    put16(out, static_cast<std::uint32_t>(local_name.size()));
    put16(out, 0);
    out += local_name;
    out += packed;
    if (m.data_descriptor) {
      put32(out, 0x08074b50);
      put32(out, crc);
      put32(out, static_cast<std::uint32_t>(packed.size()));
      put32(out, size);
    }
    put32(central, 0x02014b50);
    // The high byte names the system of origin. The value 3, Unix, tells readers to take the upper
    // 16 bits of the external attributes as a file mode.
    put16(central, m.made_by);
    put16(central, 20);
    put16(central, flags);
    put16(central, method);
    put32(central, 0);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(packed.size()));
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(m.name.size()));
    // No extra field, no comment, first disk, no internal attributes.
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, m.external);
    put32(central, offset);
    central += m.name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The entry count is written twice, for this disk and for the whole archive, which are the same
  // here.
  put16(out, static_cast<std::uint32_t>(members.size()));
  put16(out, static_cast<std::uint32_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

ZipMember zip_link(const std::string& name, const std::string& target) {
  ZipMember m;
  m.name = name;
  m.data = target;
  m.deflate = false;
  // 0120777 is the Unix mode of a symbolic link with all permissions. Shifted into the upper half
  // it gives 0xA1FF0000; the member's data is the link's target.
  m.external = 0120777u << 16;
  return m;
}

}  // namespace vintrel::test
