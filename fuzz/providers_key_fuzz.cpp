// providers.key as found on disk: reading gives an object (empty when the
// file is not a JSON object), each stored text opens or comes back unchanged,
// and the keys write back and read the same.
#include <cstdint>
#include <cstdlib>

#include "settings/app_settings.hpp"
#include "providers/provider_registry.hpp"
#include "providers/key_sealing.hpp"
#include "fuzz_support.hpp"

using namespace vintrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto base = [] {
    auto dir = fuzz::make_base_dir("providers-key");
    write_default_providers();
    (void)_get_or_create_key();
    return dir;
  }();
  fuzz::write_bytes(keys_file(), std::string_view(reinterpret_cast<const char*>(data), size));

  const json keys = load_keys();
  if (!keys.is_object()) std::abort();
  const json registry = load_providers();
  for (const auto& [id, record] : registry.items()) {
    auto it = record.find("api_key");
    if (it == record.end()) continue;
    if (!keys.contains(id) || keys.at(id) != *it) std::abort();
    if (it->is_string()) (void)decrypt(it->get_ref<const std::string&>());
  }
  save_keys(keys);
  if (load_keys().dump() != keys.dump()) std::abort();
  return 0;
}
