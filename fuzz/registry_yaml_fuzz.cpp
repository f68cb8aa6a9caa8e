// providers.yaml as found on disk: reading either gives a registry or fails
// with an exception (never a crash or a hang, also for deep nesting), and what
// the YAML reader gives writes back and reads the same, also when written
// over the old text with its comments kept.
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "settings/app_settings.hpp"
#include "providers/provider_registry.hpp"
#include "fuzz_support.hpp"

using namespace vintrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto base = [] {
    auto dir = fuzz::make_base_dir("registry");
    std::filesystem::create_directories(config_dir());
    return dir;
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);

  json value;
  try {
    value = yaml::parse(text);
  } catch (const std::exception&) {
    return 0;
  }
  // Compared as text: a NaN read back is a NaN, which never equals itself.
  const std::string again = yaml::dump(value);
  json reread;
  try {
    reread = yaml::parse(again);
  } catch (const std::exception& e) {
    std::abort();  // our own output must read back
  }
  if (reread.dump() != value.dump()) std::abort();

  // Written over the input text with its comments kept, a registry (here the
  // value with one member changed) still reads back as what was written.
  if (value.is_object() && !value.empty()) {
    json changed = value;
    changed.begin().value() = json{{"model", "changed"}};
    const std::string kept = yaml::dump_keeping_comments(text, changed);
    try {
      if (yaml::parse(kept).dump() != changed.dump()) std::abort();
    } catch (const std::exception&) {
      std::abort();
    }
  }

  // The whole load, with the file on disk and the stored keys merged in.
  fuzz::write_bytes(providers_file(), text);
  try {
    const json registry = load_providers();
    if (!registry.is_object()) std::abort();
  } catch (const std::exception&) {
  }
  return 0;
}
