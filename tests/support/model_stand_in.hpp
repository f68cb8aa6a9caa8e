// A stand-in model that writes from what the request shows it, as a real
// model does: it changes the main.py it was shown, and without it it can only
// write a new one from nothing.
//
//  - "add feature NAME": main.py as shown, with a function NAME() put before
//    it and a call of NAME() appended; without main.py in the request, a new
//    main.py with only NAME().
//  - "Fix the error ..." (the fix loop's prompt): the last line of main.py
//    that a traceback in the request names is replaced with "pass  # fixed",
//    indentation kept; without main.py in the request, a main.py that only
//    prints "fixed".
//  - anything else: no files.
// The usage is counted from the lengths (about four characters a token).
#pragma once
#include <optional>
#include <string>

#include "base/vocabulary.hpp"

namespace vintrel::test {

// The text of `path` in a request's source block ("### FILE: path" and a
// fence), or nullopt when the request does not show it.
std::optional<std::string> shown_file(const std::string& user_message, const std::string& path);

// The message content (a JSON object as text) and the usage of the reply to
// a Chat Completions request body.
struct ModelReply {
  json content;
  json usage;
};
ModelReply model_reply(const json& request_body);

}  // namespace vintrel::test
