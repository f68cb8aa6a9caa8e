// Numbers and JSON written as the records write them: the shortest exact
// number form and JSON in plain ASCII.
#pragma once
#include <string>
#include <string_view>

#include "base/vocabulary.hpp"

namespace vintrel {

// A finite number's shortest round-trip decimal digits, without a point
// ("15" for -1.5e-07), its sign ("-" or "") and the decimal exponent of its
// first digit (-7). The records' short number form and the provider
// registry's YAML floats are both built from these.
struct DecimalDigits {
  std::string sign;
  std::string digits;
  int exponent = 0;
};
DecimalDigits shortest_digits(double value);

// Fewest significant digits that read back as the same double; plain decimal
// notation with at least one decimal for 0 and magnitudes in [1e-4, 1e16),
// exponent notation ("1.5e-05", "1e+16") otherwise.
std::string short_number(double value);

// JSON text with every character outside space..tilde escaped (\n \r \t \b \f,
// otherwise \uXXXX in lower-case hex, surrogate pairs above U+FFFF), so the
// result is plain ASCII. With indent < 0 the value is written on one line with
// ", " and ": " separators; with indent >= 0 each member and element goes on a
// line of its own, indented by `indent` spaces per level, with "," and ": ".
// Numbers that are not integers use short_number. Invalid UTF-8 in a text is
// written as U+FFFD.
std::string dump_json_ascii(const json& value, int indent = -1);

// Appends `text` as a JSON string: quotes, backslashes and control characters
// escaped, invalid UTF-8 written as U+FFFD. With `ascii_only` every character
// outside space..tilde is escaped (as dump_json_ascii writes); otherwise the
// UTF-8 is written as it is.
void append_json_string(std::string& out, std::string_view text, bool ascii_only);

}  // namespace vintrel
