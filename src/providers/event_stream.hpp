// Reading a streamed Chat Completions answer: server-sent events, each
// "data:" event one completion chunk, "data: [DONE]" at the end.
//
// Bytes are fed as they arrive, split anywhere (inside a line, inside a
// UTF-8 sequence, between "\r" and "\n"). Lines end with "\n", "\r\n" or
// "\r"; an empty line ends an event; lines starting with ":" are comments
// (keep-alive pings); an event's several "data:" lines are joined with "\n";
// fields other than "data" are ignored. Each event's data is read as JSON
// with the depth limits of base/json_limits.hpp; a chunk that is not JSON,
// or an event larger than the limit, stops the stream with the reason.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "providers/chat_client.hpp"
#include "base/vocabulary.hpp"

namespace vintrel {

class CompletionStream {
 public:
  CompletionStream(StreamObserver observer, std::size_t max_event_bytes);

  // Feeds answer bytes. Does nothing once the stream has ended ([DONE]) or
  // failed.
  void feed(std::string_view bytes);
  // The end of the body: a last event not followed by an empty line counts.
  void end_of_body();

  bool done() const { return done_; }  // "[DONE]" came
  // Why the stream cannot go on ("" while it can).
  const std::string& failure() const { return failure_; }
  // The service sent an error object inside the stream (failure() holds its message).
  bool service_error() const { return service_error_; }

  // The reply put together so far (see StreamedReply); `complete` is true
  // when "[DONE]" or a finish reason came and nothing failed.
  StreamedReply result() const;

 private:
  void take_line(std::string_view line);
  void dispatch();
  void chunk(const json& value);
  void fail(std::string why);

  StreamObserver observer_;
  std::size_t max_event_bytes_;
  std::string line_;  // an unfinished line
  std::string data_;  // the data lines of the current event
  bool has_data_ = false;
  bool after_cr_ = false;  // the last byte was "\r": a following "\n" belongs to it
  bool done_ = false;
  bool service_error_ = false;
  std::string failure_;
  std::string content_;
  std::string finish_reason_;
  std::string role_ = "assistant";
  json usage_;
  std::size_t reasoning_bytes_ = 0;
};

}  // namespace vintrel

namespace vintrel {

// Follows a generation reply's JSON text while it arrives and names the file
// being written: the latest key of the top-level "files" object. Best effort
// on text that may not be JSON at all (a fence or words before it): only
// brackets, quotes and separators are looked at, each byte once.
class ReplyFileTracker {
 public:
  void feed(std::string_view text);
  // The latest file name seen ("" before the first).
  const std::string& current() const { return current_; }

 private:
  void end_string();

  static constexpr std::size_t MAX_KEY = 512;
  static constexpr std::size_t MAX_KINDS = 64;
  std::vector<char> stack_;           // '{' or '[' per open container, the first MAX_KINDS levels
  std::size_t depth_ = 0;
  std::vector<std::string> keys_;     // the latest key per object depth
  bool expect_key_ = false;
  bool in_string_ = false;
  bool string_is_key_ = false;
  bool escape_ = false;
  int unicode_left_ = 0;
  unsigned code_ = 0;
  std::string key_;
  std::string current_;
};

}  // namespace vintrel
