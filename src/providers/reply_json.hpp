// Reading the reply map out of a model's message content.
//
// Services asked for a JSON object usually answer with bare JSON, and such
// content is taken exactly as the parser reads it (any JSON value). Small
// local models often do not honour the request: they wrap the object in a
// Markdown code fence or put a sentence before or after it. When the content
// as a whole is not JSON but holds exactly one complete JSON object, that
// object is used and a note says so. Otherwise the failure is described in
// words, with the first characters of the content, so that the user sees what
// the model sent rather than the parser's position report.
//
// Rules for the search (one pass, linear in the content):
//  - a candidate starts at a "{" outside any candidate seen so far and ends
//    at its matching "}", braces inside JSON strings not counted;
//  - a candidate that parses is an object found; one that does not parse is
//    passed over whole (objects nested inside it are not looked at, so the
//    inner value of a broken reply is never taken for the reply);
//  - a candidate that never closes runs to the end of the content: the reply
//    was cut off, and nothing after its start is looked at.
// Exactly one object found and nothing cut off: that object is the reply.
#pragma once
#include <string>
#include <string_view>

#include "base/vocabulary.hpp"

namespace vintrel {

struct ReplyContent {
  json value;         // the reply map; null when `error` is set
  std::string note;   // a "⚠️ ..." line when the object was taken out of other text
  std::string error;  // what was wrong with the content, in words; empty on success
};

ReplyContent read_reply_content(std::string_view content);

}  // namespace vintrel
