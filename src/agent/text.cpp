#include "agent/text.hpp"

#include <utility>

namespace vintrel {

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(std::move(current));
      current.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

namespace {
// What a lead byte promises: the sequence length and the allowed range of the
// second byte (narrower after E0, ED, F0 and F4, which rules out overlong
// forms, surrogates and code points above U+10FFFF). Length 0: not a lead byte.
struct Lead {
  size_t len;
  unsigned char lo, hi;
};

Lead lead_of(unsigned char b0) {
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2, 0x80, 0xBF};
  if (b0 >= 0xE0 && b0 <= 0xEF) return {3, static_cast<unsigned char>(b0 == 0xE0 ? 0xA0 : 0x80),
                                        static_cast<unsigned char>(b0 == 0xED ? 0x9F : 0xBF)};
  if (b0 >= 0xF0 && b0 <= 0xF4) return {4, static_cast<unsigned char>(b0 == 0xF0 ? 0x90 : 0x80),
                                        static_cast<unsigned char>(b0 == 0xF4 ? 0x8F : 0xBF)};
  return {0, 0, 0};
}

// Number of bytes at s[i] that fit the sequence its lead byte starts (at
// least 1), and whether they make a whole valid sequence. An invalid run is
// replaced as one unit, as the usual decoders do ("maximal subpart" rule).
std::pair<size_t, bool> scan_sequence(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, true};
  const Lead lead = lead_of(b0);
  if (lead.len == 0) return {1, false};
  size_t n = 1;
  for (size_t k = 1; k < lead.len && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lead.lo : 0x80) || b > (k == 1 ? lead.hi : 0xBF)) break;
    ++n;
  }
  return {n, n == lead.len};
}

template <typename OnInvalid>
std::string decode(std::string_view s, OnInvalid on_invalid) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto [n, valid] = scan_sequence(s, i);
    if (valid)
      out.append(s.substr(i, n));
    else
      on_invalid(out);
    i += n;
  }
  return out;
}
}  // namespace

size_t invalid_utf8_offset(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto [n, valid] = scan_sequence(text, i);
    if (!valid) return i;
    i += n;
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view text) { return invalid_utf8_offset(text) == std::string_view::npos; }

std::string utf8_drop_invalid(std::string_view bytes) {
  return decode(bytes, [](std::string&) {});
}

std::string utf8_replace_invalid(std::string_view bytes) {
  return decode(bytes, [](std::string& out) { out += "\xEF\xBF\xBD"; });
}

}  // namespace vintrel
