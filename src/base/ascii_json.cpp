/*
 * Turns doubles and JSON values into text. shortest_digits splits a double's round-trip form into
 * sign, digits and exponent, and short_number lays these out again in plain or exponent notation.
 * dump_json_ascii starts append_value on an empty string; it walks the value recursively and
 * appends to that one string, sending texts and object keys through append_json_string and doubles
 * through append_float. The recursion goes one call deeper per nesting level, so the value's depth
 * decides the stack use.
 */
#include "base/ascii_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "base/text.hpp"

namespace vintrel {

// ---------------------------------------------------------------------------
// Short number form

DecimalDigits shortest_digits(double value) {
  // The shortest round-trip digits, in scientific form: "d[.ddd]e[+-]XX".
  char buf[64];
  // The value must be finite: the text for nan or inf has no exponent part to split off, which is
  // why short_number handles those before calling.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  DecimalDigits out;
  if (sci[0] == '-') {
    out.sign = "-";
    sci.erase(0, 1);
  }
  const size_t e_pos = sci.find('e');
  out.digits = sci.substr(0, e_pos);
  out.digits.erase(std::remove(out.digits.begin(), out.digits.end(), '.'), out.digits.end());
  // std::stoi takes the sign and the leading zero as they come: 1500.0 is written "1.5e+03" and
  // gives digits "15" and exponent 3.
  out.exponent = std::stoi(sci.substr(e_pos + 1));
  return out;
}

std::string short_number(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // -0.0 == 0.0 holds, so only signbit can tell the two zeros apart.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  const auto [sign, digits, exponent] = shortest_digits(value);
  std::string out;
  if (exponent >= -4 && exponent < 16) {
    // 1500.0 has digits "15" and point 4, so two zeros are added: "1500.0". 12.5 has "125" and
    // point 2 and is split after "12". 0.00015 has "15" and point -3, so three zeros follow "0.".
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

}  // namespace

void append_json_string(std::string& out, std::string_view raw, bool ascii_only) {
  // Owns the repaired copy until the function returns, since `raw` and `text` are only views into
  // it.
  std::string replaced;
  if (!is_valid_utf8(raw)) {
    replaced = utf8_replace_invalid(raw);
    raw = replaced;
  }
  const std::string_view text = raw;
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // Without `ascii_only`, multi-byte sequences also come this way and are copied byte by byte in
    // the default case. Their bytes are all 0x80 or above, so none can match a quote, backslash or
    // control character.
    if (b0 < 0x80 || !ascii_only) {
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
          if (b0 < 0x20 || (ascii_only && b0 == 0x7F))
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

namespace {

// NaN and the infinities are caught here because short_number would spell them "nan" and "inf".
void append_float(std::string& out, double v) {
  if (std::isnan(v))
    out += "NaN";
  else if (std::isinf(v))
    out += v < 0 ? "-Infinity" : "Infinity";
  else
    out += short_number(v);
}

void append_value(std::string& out, const json& v, int indent, int level) {
  const bool pretty = indent >= 0;
  // Call this only when `pretty` is set: a negative indent would become a huge size_t.
  auto newline = [&](int depth) {
    out.push_back('\n');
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
        append_json_string(out, key, true);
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
      append_json_string(out, v.get_ref<const std::string&>(), true);
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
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

}  // namespace vintrel
