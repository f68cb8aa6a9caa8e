// Reading JSON that comes from outside (HTTP bodies, channel messages, model
// replies, records, the ledger) with a limit on its nesting.
//
// nlohmann's parser is iterative, but copying, comparing and dumping a value
// recurse once per level: 100,000 levels of "[" (200 KB) crash the process
// the first time such a value is copied or dumped. Every text from outside is
// therefore measured before it is parsed, and refused when it nests deeper
// than JSON_DEPTH_LIMIT levels; a value parsed this way is safe to copy and
// dump.
#pragma once
#include <stdexcept>
#include <string_view>

#include "base/vocabulary.hpp"

namespace vintrel {

inline constexpr int JSON_DEPTH_LIMIT = 256;

// A JSON text nested deeper than the limit.
struct JsonTooDeep : std::invalid_argument {
  JsonTooDeep();  // "JSON nested deeper than 256 levels"
};

// Whether the arrays and objects of `text` nest at most `limit` levels deep
// (brackets inside strings do not count). Decided on the text alone, in one
// pass without recursion; the text need not be valid JSON.
bool json_nesting_within(std::string_view text, int limit = JSON_DEPTH_LIMIT);

// json::parse with the nesting limit: throws JsonTooDeep, or json::parse_error
// for a text that is not JSON.
json parse_json_limited(std::string_view text);

// The same without exceptions: a discarded value (is_discarded()) for a text
// that is not JSON or nests too deep.
json parse_json_or_discarded(std::string_view text);

}  // namespace vintrel
