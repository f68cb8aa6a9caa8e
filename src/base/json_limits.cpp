/*
 * Measures the bracket depth of a JSON text before nlohmann's parser sees it; the two parse
 * functions share this check and differ only in how they report a refusal.
 */
#include "base/json_limits.hpp"

#include <string>

namespace vintrel {

JsonTooDeep::JsonTooDeep()
    : std::invalid_argument("JSON nested deeper than " + std::to_string(JSON_DEPTH_LIMIT) + " levels") {}

bool json_nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        // Stray closing brackets must not push the depth below zero, or later opening ones would
        // be undercounted.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

json parse_json_limited(std::string_view text) {
  if (!json_nesting_within(text)) throw JsonTooDeep();
  return json::parse(text.begin(), text.end());
}

json parse_json_or_discarded(std::string_view text) {
  if (!json_nesting_within(text)) return json(json::value_t::discarded);
  return json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace vintrel
