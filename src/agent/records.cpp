/*
 * Builds the text of a project's records and appends finished bytes to disk. The entry builders
 * take a moment from the caller, stamp it through format_time and return a string; the chat entry
 * also goes through the JSON writer, which walks a value recursively and appends to one output
 * string, handing fractional numbers to short_number. The replaceable clock is the only state kept
 * between calls. The builders never touch a file, so any line-break conversion with to_text_mode
 * has to happen before append_to_file.
 */
#include "agent/records.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <system_error>

#include "agent/platform.hpp"
#include "agent/safe_files.hpp"
#include "agent/text.hpp"

namespace fs = std::filesystem;

namespace vintrel {

// ---------------------------------------------------------------------------
// Time texts

namespace {
// A function-local static is built on first use, so the clock is usable even from another file's
// static initialiser. It starts empty, which record_now takes to mean the machine's clock.
RecordClock& clock_slot() {
  static RecordClock clock;
  return clock;
}

LocalTime machine_now() {
  const auto now = std::chrono::system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  // The cast to seconds truncates towards zero: 0.25 s before the epoch gives 0 seconds and
  // -250000 microseconds, which becomes second -1 plus 750000.
  if (micros < 0) {  // times before the epoch: keep the fraction positive
    micros += 1000000;
    --tt;
  }
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   static_cast<int>(micros)};
}

std::string format_time(const LocalTime& t, char separator, bool with_micros) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", t.year, t.month, t.day, separator,
                        t.hour, t.minute, t.second);
  std::string out(buf, static_cast<size_t>(n));
  if (with_micros && t.microsecond != 0) {
    // Zero padding keeps the value right: 1500 microseconds must read .001500, not .1500. The
    // buffer can be reused because out already holds a copy.
    n = std::snprintf(buf, sizeof buf, ".%06d", t.microsecond);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}
}  // namespace

void set_record_clock(RecordClock clock) { clock_slot() = std::move(clock); }

LocalTime record_now() {
  const RecordClock& clock = clock_slot();
  return clock ? clock() : machine_now();
}

std::string log_stamp(const LocalTime& t) { return format_time(t, ' ', false); }
std::string plain_time(const LocalTime& t) { return format_time(t, ' ', true); }
std::string iso_time(const LocalTime& t) { return format_time(t, 'T', true); }

// ---------------------------------------------------------------------------
// Short number form

std::string short_number(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // The shortest round-trip digits, in scientific form: "d[.ddd]e[+-]XX".
  char buf[64];
  // Without a precision argument to_chars picks the shortest digits that read back exactly, at
  // most 17, so 64 bytes suffice and res.ec needs no check.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits = sci.substr(0, e_pos);
  // Dropping the point leaves bare digits, with their position carried by the exponent alone:
  // 1234.5 is 1.2345e+03, giving digits 12345 and exponent 3.
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(sci.substr(e_pos + 1));

  std::string out;
  if (exponent >= -4 && exponent < 16) {
    // Three cases follow: 0.00015 has point -3, so three zeros go before 15; 1200 has digits 12
    // and point 4, so two zeros and .0 are added; 1234.5 has point 4 and is split into 1234 and 5.
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
      out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buf;
  }
  return sign + out;
}

// ---------------------------------------------------------------------------
// ASCII-only JSON writer

namespace {
void append_u_escape(std::string& out, unsigned unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit & 0xFFFFu);
  out += buf;
}

// Invalid bytes are replaced before the loop, because the decoder below trusts the length given by
// the lead byte and does no bounds check on the bytes after it.
void append_string(std::string& out, const std::string& raw) {
  const std::string text = is_valid_utf8(raw) ? raw : utf8_replace_invalid(raw);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      ++i;
      switch (b0) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (b0 < 0x20 || b0 == 0x7F)
            append_u_escape(out, b0);
          else
            out.push_back(static_cast<char>(b0));
      }
      continue;
    }
    // The text is valid UTF-8 here, so the lead byte gives the length.
    unsigned cp;
    size_t len;
    if (b0 >= 0xF0) {
      cp = b0 & 0x07u;
      len = 4;
    } else if (b0 >= 0xE0) {
      cp = b0 & 0x0Fu;
      len = 3;
    } else {
      cp = b0 & 0x1Fu;
      len = 2;
    }
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    i += len;
    if (cp > 0xFFFF) {
      const unsigned v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
  }
  out.push_back('"');
}

// Standard JSON has no spelling for these values, so whatever reads the output must accept the
// words NaN and Infinity. Caught here, they never reach short_number, which spells them
// differently.
void append_float(std::string& out, double v) {
  if (std::isnan(v))
    out += "NaN";
  else if (std::isinf(v))
    out += v < 0 ? "-Infinity" : "Infinity";
  else
    out += short_number(v);
}

// level is the depth of v itself: children are indented one deeper, and the closing bracket
// returns to level.
void append_value(std::string& out, const json& v, int indent, int level) {
  const bool pretty = indent >= 0;
  auto newline = [&](int depth) {
    out.push_back('\n');
    // Call this only when pretty is true; a negative indent would become a huge count in the cast.
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
  };
  switch (v.type()) {
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += pretty ? "," : ", ";
        first = false;
        if (pretty) newline(level + 1);
        append_string(out, key);
        out += ": ";
        append_value(out, member, indent, level + 1);
      }
      if (pretty) newline(level);
      out.push_back('}');
      return;
    }
    case json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += pretty ? "," : ", ";
        first = false;
        if (pretty) newline(level + 1);
        append_value(out, element, indent, level + 1);
      }
      if (pretty) newline(level);
      out.push_back(']');
      return;
    }
    case json::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    // Unsigned values have their own case because those above the int64 maximum would come out
    // negative through the signed one.
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case json::value_t::number_float:
      append_float(out, v.get<double>());
      return;
    case json::value_t::null:
    case json::value_t::discarded:
    case json::value_t::binary:
      out += "null";
      return;
  }
}
}  // namespace

std::string dump_json_ascii(const json& value, int indent) {
  std::string out;
  append_value(out, value, indent, 0);
  return out;
}

// ---------------------------------------------------------------------------
// Record entries

std::string log_entry(const LocalTime& t, std::string_view message) {
  std::string out = "[" + log_stamp(t) + "] ";
  out.append(message);
  out.push_back('\n');
  return out;
}

std::string chat_entry(const LocalTime& t, const std::string& role, const std::string& content) {
  json entry = json::object();
  entry["timestamp"] = iso_time(t);
  entry["role"] = role;
  entry["content"] = content;
  // The writer escapes line breaks inside content, so an entry takes exactly one line and the log
  // can be read back line by line.
  return dump_json_ascii(entry) + "\n";
}

std::string context_entry(const LocalTime& t, std::string_view prompt, const std::vector<std::string>& changed_files) {
  std::string files;
  for (size_t i = 0; i < changed_files.size(); ++i) {
    if (i) files += ", ";
    files += changed_files[i];
  }
  std::string out = "\n\n=== UPDATE " + log_stamp(t) + " ===\nUSER_REQUEST: ";
  out.append(prompt);
  out += "\nFILES_MODIFIED: " + files + "\n";
  return out;
}

std::string to_text_mode(std::string_view text) {
#ifdef _WIN32
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Every LF gains a CR, even one that already has it, so text should arrive with bare LF and be
    // converted once.
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
#else
  return std::string(text);
#endif
}

// ---------------------------------------------------------------------------
// File helpers

namespace {
[[noreturn]] void throw_file_error(int err, const fs::path& path) {
  throw FileError(err, "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path_to_utf8(path) + "'");
}
}  // namespace

void append_to_file(const fs::path& path, std::string_view bytes) {
  OpenFolder folder;
  try {
    folder = open_folder(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  } catch (const FileError& e) {
    // Rethrown with the file's path, so that the message names the record being written rather
    // than its folder.
    throw_file_error(e.code, path);
  }
  append_file_in(folder, path_to_utf8(path.filename()), bytes, path);
}

std::string read_whole_file(const fs::path& path) { return read_regular_file(path); }

}  // namespace vintrel
