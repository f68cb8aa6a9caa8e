// The record writers against nlohmann's parser: the ASCII-only JSON writer
// (one line and indented) and the chat-log line read back as the value
// written, and are plain ASCII; numbers keep their exact value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "projects/records.hpp"
#include "base/text.hpp"

using namespace vintrel;

namespace {
void check_ascii(const std::string& text) {
  for (unsigned char c : text)
    if (c > 0x7e || (c < 0x20 && c != '\n')) std::abort();
}

// A text with invalid UTF-8 is written with U+FFFD in its place, so only
// values whose texts are all valid UTF-8 must read back exactly.
bool all_texts_valid(const json& v) {
  if (v.is_string()) return is_valid_utf8(v.get_ref<const std::string&>());
  if (v.is_object())
    for (const auto& [k, m] : v.items())
      if (!is_valid_utf8(k) || !all_texts_valid(m)) return false;
  if (v.is_array())
    for (const auto& m : v)
      if (!all_texts_valid(m)) return false;
  return true;
}

void round_trip(const json& value) {
  for (int indent : {-1, 0, 2}) {
    const std::string text = dump_json_ascii(value, indent);
    check_ascii(text);
    const json back = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (back.is_discarded()) std::abort();
    if (all_texts_valid(value) && back != value) std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const json parsed = json::parse(input, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) round_trip(parsed);
  round_trip(json(input));  // the raw bytes as one text

  if (size >= sizeof(double)) {
    double d;
    std::memcpy(&d, data, sizeof d);
    if (std::isfinite(d)) {
      const std::string text = short_number(d);
      if (std::strtod(text.c_str(), nullptr) != d) std::abort();
    }
  }

  const LocalTime t{2024, 2, 29, 23, 59, 58, 123456};
  const std::string line = chat_entry(t, "user", input);
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  check_ascii(line);
  const json entry = json::parse(line);
  if (entry.at("role") != "user" || entry.at("timestamp") != iso_time(t)) std::abort();
  if (is_valid_utf8(input) && entry.at("content") != input) std::abort();

  const std::string log = log_entry(t, input);
  if (log != "[" + log_stamp(t) + "] " + input + "\n") std::abort();
  return 0;
}
