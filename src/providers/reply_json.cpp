#include "providers/reply_json.hpp"

#include <cstddef>
#include <optional>
#include <vector>

#include "base/json_limits.hpp"
#include "base/text.hpp"

namespace vintrel {
namespace {

// How much of the content a failure message shows.
constexpr std::size_t SHOWN_CHARACTERS = 80;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t count_characters(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if (!is_continuation(c)) ++n;
  return n;
}

// Up to `limit` characters of `s` from its start, as a quoted JSON string
// (line breaks and control characters escaped, invalid bytes replaced), with
// "..." after the closing quote when the text goes on.
std::string quoted_start(std::string_view s, std::size_t limit = SHOWN_CHARACTERS) {
  std::size_t end = 0, chars = 0;
  while (end < s.size() && chars < limit) {
    ++end;
    while (end < s.size() && is_continuation(s[end])) ++end;
    ++chars;
  }
  std::string shown = json(utf8_replace_invalid(s.substr(0, end))).dump();
  if (end < s.size()) shown += "...";
  return shown;
}

// A candidate object: from a "{" to its matching "}" (end one past it), or to
// the end of the content when it never closes.
struct Candidate {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool closed = false;
};

Candidate scan_candidate(std::string_view s, std::size_t begin) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = begin; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return {begin, i + 1, true};
    }
  }
  return {begin, s.size(), false};
}

// Whether the object sits in a Markdown code fence: the last non-blank line
// before it and the first non-blank line after it both open with ```.
bool inside_code_fence(std::string_view before, std::string_view after) {
  before = trim_ascii(before);
  after = trim_ascii(after);
  const auto line_start = before.find_last_of('\n');
  const std::string_view last_line = line_start == std::string_view::npos ? before : before.substr(line_start + 1);
  return trim_ascii(last_line).starts_with("```") && after.starts_with("```");
}

std::string failure(std::string_view content, const std::string& reason) {
  return "The model's reply is not the JSON object that was asked for: " + reason + ". It begins: " +
         quoted_start(trim_ascii(content));
}

}  // namespace

ReplyContent read_reply_content(std::string_view content) {
  ReplyContent out;
  // Refused whole: no part of it is parsed, copied or dumped.
  if (!json_nesting_within(content)) {
    out.error = std::string("The model's reply is not usable: ") + JsonTooDeep().what() + ".";
    return out;
  }
  {
    json whole = parse_json_or_discarded(content);
    if (!whole.is_discarded()) {
      out.value = std::move(whole);
      return out;
    }
  }
  if (trim_ascii(content).empty()) {
    out.error = content.empty() ? "The model's reply is empty." : "The model's reply holds only white space.";
    return out;
  }

  struct Found {
    Candidate where;
    json value;
  };
  std::vector<Found> objects;
  std::optional<Candidate> cut_off;
  std::optional<Candidate> malformed;  // the first closed candidate that is not JSON
  std::size_t malformed_fault = 0;     // offset of the parser's complaint inside it

  for (std::size_t at = content.find('{'); at != std::string_view::npos; at = content.find('{', at)) {
    const Candidate c = scan_candidate(content, at);
    if (!c.closed) {
      cut_off = c;
      break;
    }
    const std::string_view text = content.substr(c.begin, c.end - c.begin);
    try {
      objects.push_back({c, json::parse(text.begin(), text.end())});
    } catch (const json::parse_error& e) {
      if (!malformed) {
        malformed = c;
        malformed_fault = e.byte == 0 ? 0 : e.byte - 1;
      }
    }
    at = c.end;
  }

  if (objects.size() > 1) {
    out.error = failure(content, "it holds " + std::to_string(objects.size()) +
                                     " separate JSON objects where exactly one was expected");
    return out;
  }
  if (cut_off) {
    std::string reason = objects.empty() ? "its JSON object is cut off before its end"
                                         : "a JSON object in it is cut off before its end";
    reason += " (the model may have reached its length limit)";
    out.error = failure(content, reason);
    return out;
  }
  if (objects.size() == 1) {
    const Candidate& c = objects.front().where;
    const std::string_view before = content.substr(0, c.begin);
    const std::string_view after = content.substr(c.end);
    out.value = std::move(objects.front().value);
    if (inside_code_fence(before, after)) {
      out.note = "⚠️ The model's reply was not plain JSON: used the JSON object inside its Markdown code fence.";
    } else {
      out.note = "⚠️ The model's reply was not plain JSON: used the one JSON object in it and left out the text "
                 "around it (" +
                 std::to_string(count_characters(trim_ascii(before))) + " characters before, " +
                 std::to_string(count_characters(trim_ascii(after))) + " after).";
    }
    return out;
  }
  if (malformed) {
    const std::size_t fault = malformed->begin + malformed_fault;
    out.error = failure(content, "the JSON object in it is not valid JSON (the fault is near character " +
                                     std::to_string(count_characters(content.substr(0, fault)) + 1) + ": " +
                                     quoted_start(content.substr(fault), 30) + ")");
    return out;
  }
  out.error = failure(content, "it holds no JSON object");
  return out;
}

}  // namespace vintrel
