/*
 * Turns the raw bytes of a streamed completion into one reply, and follows the keys of a JSON text
 * while it is still arriving. In CompletionStream the bytes pass from feed() through take_line(),
 * dispatch() and chunk(), each working on a larger unit: line, event, completion chunk. Both done_
 * and failure_ act as latches that stop further feeding. end_of_body() has to follow the last
 * feed() for an unterminated final event to count, while result() can be called at any point.
 * ReplyFileTracker is independent of this and keeps its place between calls as a bracket depth and
 * a few flags.
 */
#include "providers/event_stream.hpp"

#include "base/json_limits.hpp"

namespace vintrel {

CompletionStream::CompletionStream(StreamObserver observer, std::size_t max_event_bytes)
    : observer_(std::move(observer)), max_event_bytes_(max_event_bytes) {}

// The first reason wins. Other methods test failure_ for emptiness, so an empty reason would not
// stop the stream.
void CompletionStream::fail(std::string why) {
  if (failure_.empty()) failure_ = std::move(why);
}

// Bytes after the last line break wait in line_ for the next call. With "da" fed first and "ta:
// x\n" next, the second call completes line_ and take_line() gets "data: x".
void CompletionStream::feed(std::string_view bytes) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size() && !done_ && failure_.empty(); ++i) {
    const char c = bytes[i];
    // The "\r" has already ended the line. If its "\n" were not skipped, it would count as an
    // empty line and end the event too early. The flag is a member because the pair can be split
    // between two calls.
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') {
        start = i + 1;
        continue;
      }
    }
    if (c != '\n' && c != '\r') continue;
    line_.append(bytes.substr(start, i - start));
    start = i + 1;
    after_cr_ = c == '\r';
    std::string line = std::move(line_);
    line_.clear();
    take_line(line);
  }
  // Bytes left over after the end marker or a failure are dropped here.
  if (done_ || !failure_.empty() || start >= bytes.size()) return;
  line_.append(bytes.substr(start));
  // Bounds a line that has not ended yet; take_line() checks the joined data of an event.
  if (line_.size() > max_event_bytes_)
    fail("an event of the stream exceeds " + std::to_string(max_event_bytes_) + " bytes");
}

void CompletionStream::end_of_body() {
  if (done_ || !failure_.empty()) return;
  if (!line_.empty()) {
    std::string line = std::move(line_);
    line_.clear();
    take_line(line);
  }
  // take_line() only collects a data line, so the event it completes must still be dispatched.
  if (has_data_) dispatch();
}

void CompletionStream::take_line(std::string_view line) {
  if (line.empty()) {
    if (has_data_) dispatch();
    return;
  }
  if (line.front() == ':') return;  // a comment: keep-alive
  const auto colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  if (field != "data") return;
  // A line without a colon is a field name with an empty value.
  std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
  // Just one space belongs to the syntax; further ones are data.
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  // has_data_ decides, not the length of data_: an empty data line followed by "x" gives "\nx".
  if (has_data_) data_ += '\n';
  data_.append(value);
  has_data_ = true;
  if (data_.size() > max_event_bytes_)
    fail("an event of the stream exceeds " + std::to_string(max_event_bytes_) + " bytes");
}

// The event's state is cleared before parsing, so the next event starts empty whichever way this
// returns.
void CompletionStream::dispatch() {
  std::string data = std::move(data_);
  data_.clear();
  has_data_ = false;
  std::string_view text = data;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // The end marker is not JSON, so it has to be caught before the parser sees it.
  if (text == "[DONE]") {
    done_ = true;
    return;
  }
  json value;
  try {
    value = parse_json_limited(text);
  } catch (const JsonTooDeep& e) {
    fail(std::string("a chunk of the stream is not usable: ") + e.what());
    return;
  } catch (const json::exception& e) {
    fail(std::string("a chunk of the stream is not valid JSON: ") + e.what());
    return;
  }
  chunk(value);
}

void CompletionStream::chunk(const json& value) {
  if (!value.is_object()) return;
  // A null "error" counts as no error.
  if (auto error = value.find("error"); error != value.end() && !error->is_null()) {
    std::string message;
    if (error->is_string()) message = error->get<std::string>();
    else if (error->is_object() && error->contains("message") && (*error)["message"].is_string())
      message = (*error)["message"].get<std::string>();
    else message = error->dump();
    service_error_ = true;
    fail("The service reported an error during the stream: " + message);
    return;
  }
  // Read before the choices, since a chunk may carry usage without any. A later object replaces an
  // earlier one; nothing is added up.
  if (auto usage = value.find("usage"); usage != value.end() && usage->is_object()) usage_ = *usage;
  auto choices = value.find("choices");
  if (choices == value.end() || !choices->is_array()) return;
  for (const auto& choice : *choices) {
    if (!choice.is_object()) continue;
    // Only the first choice is read; a chunk without an index speaks of it.
    if (auto index = choice.find("index"); index != choice.end() && index->is_number() && index->get<double>() != 0)
      continue;
    // Views a string inside the parsed chunk, which is gone once dispatch() returns; content_
    // takes its own copy.
    std::string_view piece;
    std::size_t reasoning = 0;
    if (auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
      if (auto c = delta->find("content"); c != delta->end() && c->is_string()) piece = c->get_ref<const std::string&>();
      for (const char* name : {"reasoning_content", "reasoning"})
        if (auto r = delta->find(name); r != delta->end() && r->is_string()) reasoning += r->get_ref<const std::string&>().size();
      if (auto r = delta->find("role"); r != delta->end() && r->is_string()) role_ = r->get<std::string>();
    }
    if (auto finish = choice.find("finish_reason"); finish != choice.end() && finish->is_string())
      finish_reason_ = finish->get<std::string>();
    // A chunk with only a role or a finish reason does not reach the observer.
    if (!piece.empty() || reasoning) {
      content_.append(piece);
      reasoning_bytes_ += reasoning;
      if (observer_) observer_(StreamDelta{piece, reasoning});
    }
  }
}

StreamedReply CompletionStream::result() const {
  StreamedReply out;
  json choice = json::object();
  choice["index"] = 0;
  choice["message"] = json{{"role", role_}, {"content", content_}};
  choice["finish_reason"] = finish_reason_.empty() ? json(nullptr) : json(finish_reason_);
  out.reply = json::object();
  out.reply["object"] = "chat.completion";
  out.reply["choices"] = json::array({std::move(choice)});
  if (!usage_.is_null()) out.reply["usage"] = usage_;
  // A finish reason is enough without the end marker, but a failure after it still makes the reply
  // incomplete.
  out.complete = failure_.empty() && (done_ || !finish_reason_.empty());
  if (!out.complete) out.cut_reason = failure_.empty() ? "the stream ended before the reply was complete" : failure_;
  out.content_bytes = content_.size();
  out.reasoning_bytes = reasoning_bytes_;
  return out;
}

}  // namespace vintrel

namespace vintrel {

namespace {
// Encodes one 16-bit unit: 0xE9 gives 0xC3 0xA9, and 0x20AC gives 0xE2 0x82 0xAC. Larger codes
// cannot arrive, as feed() collects four hex digits.
void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code >= 0xD800 && code <= 0xDFFF) {
    out += '?';  // half of a pair: not worth joining for a progress line
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}
}  // namespace

void ReplyFileTracker::end_string() {
  in_string_ = false;
  if (!string_is_key_) return;
  const std::size_t depth = depth_;
  if (depth == 0 || depth > 2) return;  // only the top two levels name files
  // A new top-level key drops the second-level key before it. In {"files": {"a.txt": the first key
  // fills keys_[0], the second keys_[1], which then becomes current_.
  keys_.resize(depth);
  keys_[depth - 1] = std::move(key_);
  key_.clear();
  if (depth == 2 && keys_[0] == "files") current_ = keys_[1];
}

void ReplyFileTracker::feed(std::string_view text) {
  for (const char c : text) {
    if (in_string_) {
      if (unicode_left_ > 0) {
        const char lc = static_cast<char>(c | 0x20);
        const unsigned digit = c >= '0' && c <= '9' ? static_cast<unsigned>(c - '0')
                               : lc >= 'a' && lc <= 'f' ? static_cast<unsigned>(lc - 'a' + 10)
                                                         : 0;
        code_ = code_ * 16 + digit;
        if (--unicode_left_ == 0 && string_is_key_ && key_.size() < MAX_KEY) append_utf8(key_, code_);
        continue;
      }
      if (escape_) {
        escape_ = false;
        if (c == 'u') {
          unicode_left_ = 4;
          code_ = 0;
          continue;
        }
        if (string_is_key_ && key_.size() < MAX_KEY) key_ += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        continue;
      }
      if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        end_string();
      } else if (string_is_key_ && key_.size() < MAX_KEY) {
        key_ += c;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        // Decided at the opening quote. Other strings are still scanned for their end, so that
        // brackets inside them are not counted, but their text is not stored.
        string_is_key_ = depth_ >= 1 && depth_ <= 2 && stack_.back() == '{' && expect_key_;
        key_.clear();
        break;
      case '{':
      case '[':
        // Only the kinds of the first levels are kept; deeper ones are counted.
        if (depth_ < MAX_KINDS) stack_.push_back(c);
        ++depth_;
        expect_key_ = c == '{';
        break;
      case '}':
      case ']':
        // Mirrors the push: closing level 65 only lowers depth_, closing level 64 also pops. A
        // stray closing bracket at depth 0 is ignored.
        if (depth_ > 0 && depth_-- <= MAX_KINDS) stack_.pop_back();
        expect_key_ = false;
        break;
      case ',':
        // After a comma an object goes on with a key, an array with a value.
        expect_key_ = depth_ >= 1 && depth_ <= MAX_KINDS && stack_.back() == '{';
        break;
      case ':':
        expect_key_ = false;
        break;
      default:
        break;
    }
  }
}

}  // namespace vintrel
