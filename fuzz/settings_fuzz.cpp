// app.config as found on disk: reading never fails, always yields HOST, PORT
// and BROWSER once each, and what it read writes back and reads the same.
#include <cstdint>
#include <cstdlib>
#include <set>

#include "settings/app_settings.hpp"
#include "fuzz_support.hpp"

using namespace vintrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto base = fuzz::make_base_dir("settings");
  fuzz::write_bytes(app_config_file(), std::string_view(reinterpret_cast<const char*>(data), size));
  const AppConfig config = load_app_config();

  std::set<std::string> keys;
  for (const auto& [k, v] : config) {
    if (!keys.insert(k).second) std::abort();  // a key twice
    for (char c : k)
      if (c >= 'a' && c <= 'z') std::abort();  // keys are upper case
  }
  for (const char* required : {"HOST", "PORT", "BROWSER"})
    if (!keys.count(required)) std::abort();

  // Round trip: settings that can be written read back unchanged.
  try {
    save_app_config(config);
  } catch (const std::invalid_argument&) {
    return 0;  // a key or value that would not stay one line
  }
  if (load_app_config() != config) std::abort();
  return 0;
}
