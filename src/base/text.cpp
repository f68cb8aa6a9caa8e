#include "base/text.hpp"

#include <algorithm>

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

std::string to_text_mode(std::string_view text) {
#ifdef _WIN32
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
#else
  return std::string(text);
#endif
}

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point of `len` bytes at s[i] (the bytes are known to form a
// sequence of that length; invalid bytes decode to something that is not space).
char32_t decode_at(std::string_view s, size_t i, size_t len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (len == 1) return b0;
  char32_t c = b0 & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

size_t sequence_length(unsigned char b0) {
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) return 2;
  if ((b0 & 0xF0) == 0xE0) return 3;
  if ((b0 & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::string strip_unicode_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t len = sequence_length(static_cast<unsigned char>(text[begin]));
    if (begin + len > text.size() || !is_unicode_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back over continuation bytes to the start of the last sequence.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const size_t len = end - start;
    if (sequence_length(static_cast<unsigned char>(text[start])) != len ||
        !is_unicode_space(decode_at(text, start, len)))
      break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_ascii(std::string_view text, std::string_view blanks) {
  const auto begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int h = hex(text[i + 1]), l = hex(text[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (plus_as_space && c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string mask_secret(std::string_view text, std::string_view secret, std::string_view mask) {
  if (secret.size() < 4) return std::string(text);
  // The shortest run that counts: the whole secret when it is short.
  const std::size_t shortest = std::min<std::size_t>(secret.size(), 8);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // The longest run of the secret that starts here.
    std::size_t longest = 0;
    if (text.size() - i >= shortest) {
      for (auto at = secret.find(text.substr(i, shortest)); at != std::string_view::npos;
           at = secret.find(text.substr(i, shortest), at + 1)) {
        std::size_t n = shortest;
        while (at + n < secret.size() && i + n < text.size() && secret[at + n] == text[i + n]) ++n;
        longest = std::max(longest, n);
      }
    }
    if (longest) {
      out += mask;
      i += longest;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace vintrel
