/*
 * Carries a program's output as printed, and the input typed to it. Utf8Chunker turns output bytes
 * into valid UTF-8 text and LineSplitter into lines, each holding an unfinished tail until its
 * next take or finish. ScreenLog keeps the newest messages within a byte limit and replays them
 * merged. RunTerminal queues input, which may come before bind supplies the program, and one
 * writer coroutine at a time passes it on in order; finish drops what still waits.
 */
#include "runner/run_terminal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>

#include "process/child_process.hpp"
#include "base/text.hpp"

namespace vintrel {

namespace {

// Length of the longest prefix of `bytes` that does not end inside a UTF-8
// sequence (a sequence that cannot be finished counts as ended: it is
// replaced, not held).
std::size_t complete_prefix(std::string_view bytes) {
  const std::size_t n = bytes.size();
  // Three bytes back are enough, as the longest sequence has four. After E2 82 the lead is found
  // at back = 2 and wants 3, so both bytes are held.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t want = 1;
    if ((c & 0xE0) == 0xC0) want = 2;
    else if ((c & 0xF0) == 0xE0) want = 3;
    else if ((c & 0xF8) == 0xF0) want = 4;
    return want > back ? n - back : n;
  }
  return n;
}

std::string_view label_of(std::string_view message) {
  for (std::string_view label : {TERM_OUT, TERM_ERR, TERM_IN})
    if (message.starts_with(label)) return label;
  return {};
}

}  // namespace

// Typed input (TERM_IN) does not count, so a viewer's full queue does not skip it.
bool is_terminal_output(std::string_view message) {
  return message.starts_with(TERM_OUT) || message.starts_with(TERM_ERR);
}

std::string earlier_output_notice() { return "… earlier output not shown here"; }

// ---- ScreenLog ----------------------------------------------------------------

void ScreenLog::append(std::string message) {
  if (message.size() > limit_) {
    // Its end, after its label, cut where a UTF-8 sequence starts.
    const std::string_view label = label_of(message);
    // With a limit of 100, a 10-byte label and a 250-byte message, from is 160 and the last 90
    // bytes stay. The message exceeds the limit, so from lies past the label and the label is not
    // kept twice.
    std::size_t from = message.size() - (limit_ - label.size());
    while (from < message.size() && (static_cast<unsigned char>(message[from]) & 0xC0) == 0x80) ++from;
    message = std::string(label) + message.substr(from);
    dropped_ = true;
  }
  bytes_ += message.size();
  messages_.push_back(std::move(message));
  while (bytes_ > limit_ && messages_.size() > 1) {
    bytes_ -= messages_.front().size();
    messages_.pop_front();
    dropped_ = true;
  }
}

void ScreenLog::clear() {
  messages_.clear();
  messages_.shrink_to_fit();
  bytes_ = 0;
  dropped_ = false;
}

std::vector<std::string> ScreenLog::replay() const {
  std::vector<std::string> out;
  if (dropped_) out.push_back(earlier_output_notice());
  std::string_view open_label;  // label of out.back() when it may take more text
  for (const auto& message : messages_) {
    const std::string_view label = label_of(message);
    const std::string_view text = std::string_view(message).substr(label.size());
    // Unlabelled messages are not merged, nor is text added to the notice, since open_label is
    // still empty after it. A single message above the bound goes out whole.
    if (!label.empty() && label == open_label && out.back().size() + text.size() <= REPLAY_MESSAGE_BYTES + label.size()) {
      out.back().append(text);
      continue;
    }
    out.push_back(message);
    open_label = label;
  }
  return out;
}

// ---- Utf8Chunker / LineSplitter --------------------------------------------------

std::string Utf8Chunker::take(std::string_view bytes) {
  held_.append(bytes);
  const std::size_t cut = complete_prefix(held_);
  std::string text = utf8_replace_invalid(std::string_view(held_).substr(0, cut));
  held_.erase(0, cut);
  return text;
}

// No more bytes will come, so an unfinished sequence is replaced instead of held.
std::string Utf8Chunker::finish() {
  std::string text = utf8_replace_invalid(held_);
  held_.clear();
  return text;
}

std::vector<std::string> LineSplitter::take(std::string_view bytes) {
  held_.append(bytes);
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (;;) {
    const std::size_t nl = held_.find('\n', at);
    const std::size_t line_end = nl == std::string::npos ? held_.size() : nl;
    // With max_line_ 4, "abcdefghij\nk" gives "abcd", "efgh" and "ij", and "k" is held. A line of
    // exactly max_line_ bytes is not cut.
    if (line_end - at > max_line_) {
      // A piece of a long line, cut before a UTF-8 sequence rather than inside it.
      std::size_t cut = complete_prefix(std::string_view(held_).substr(at, max_line_));
      // A max_line_ shorter than the sequence here gives 0; without this, at would stand still and
      // the loop would not end.
      if (cut == 0) cut = max_line_;
      lines.push_back(held_.substr(at, cut));
      at += cut;
      continue;
    }
    if (nl == std::string::npos) break;
    lines.push_back(held_.substr(at, nl - at));
    at = nl + 1;
  }
  held_.erase(0, at);
  return lines;
}

// Gives the last line when the output did not end with a line feed, otherwise nothing.
std::vector<std::string> LineSplitter::finish() {
  std::vector<std::string> lines;
  if (!held_.empty()) lines.push_back(std::move(held_));
  held_.clear();
  return lines;
}

// ---- RunTerminal ------------------------------------------------------------------

std::string RunTerminal::explain(Answer answer) {
  switch (answer) {
    case Answer::accepted:
      return {};
    case Answer::ended:
      return "⚠️ Input not sent: the program is not running any more.";
    case Answer::input_ended:
      return "⚠️ Input not sent: the program's input was ended (Ctrl+D). Run it again to type more.";
    case Answer::full:
      return "⚠️ Input not sent: the program is not reading its input, and 1 MiB of it is already waiting.";
    case Answer::unavailable:
      return "⚠️ Ctrl+C cannot interrupt a program on Windows (a program started on its own has it switched "
             "off there). Use Stop to end it.";
  }
  return {};
}

RunTerminal::RunTerminal(net::any_io_executor executor) : executor_(std::move(executor)) {}

RunTerminal::~RunTerminal() = default;

void RunTerminal::bind(std::shared_ptr<ChildProcess> child) {
  child_ = std::move(child);
  // Input queued before there was a program could not start the writer, so it is started here.
  start_writer();
}

void RunTerminal::finish() {
  finished_ = true;
  items_.clear();
  waiting_bytes_ = 0;
  echo = nullptr;
  // What the program left running in its group reads end of file.
  if (child_) child_->close_input();
  child_.reset();
}

RunTerminal::Answer RunTerminal::queue(Item item) {
  if (finished_ || broken_) return Answer::ended;
  if (input_ended_) return Answer::input_ended;
  // Reaching the bound exactly is allowed. An end item has no bytes, so it is accepted even then.
  if (waiting_bytes_ + item.bytes.size() > MAX_WAITING_INPUT) return Answer::full;
  // Set on queueing, not on writing, so no text can land behind the end.
  if (item.kind == Item::end) input_ended_ = true;
  waiting_bytes_ += item.bytes.size();
  items_.push_back(std::move(item));
  start_writer();
  return Answer::accepted;
}

RunTerminal::Answer RunTerminal::input(std::string text) {
  if (text.empty()) return finished_ || broken_ ? Answer::ended : input_ended_ ? Answer::input_ended : Answer::accepted;
  return queue(Item{Item::text, std::move(text)});
}

RunTerminal::Answer RunTerminal::end_input() { return queue(Item{Item::end, {}}); }

RunTerminal::Answer RunTerminal::interrupt() {
  if (!ChildProcess::interrupt_available()) return Answer::unavailable;
  // broken_ is not tested: a program that closed its input may still be interrupted.
  if (finished_ || !child_) return Answer::ended;
  // As a terminal does: what was typed ahead and not yet written is dropped
  // (an end of input that waits stays due).
  std::erase_if(items_, [](const Item& i) { return i.kind == Item::text; });
  // Zero is exact: end items have no bytes, and write_all has already subtracted the item it is
  // writing.
  waiting_bytes_ = 0;
  return child_->interrupt() ? Answer::accepted : Answer::ended;
}

void RunTerminal::start_writer() {
  if (writing_ || !child_ || items_.empty()) return;
  // Set before the coroutine runs, so input queued meanwhile does not start a second writer and
  // lose its order.
  writing_ = true;
  net::co_spawn(executor_, write_all(shared_from_this()), net::detached);
}

net::awaitable<void> RunTerminal::write_all(std::shared_ptr<RunTerminal> self) {
  while (!self->items_.empty() && !self->finished_) {
    Item item = std::move(self->items_.front());
    self->items_.pop_front();
    self->waiting_bytes_ -= item.bytes.size();
    if (item.kind == Item::end) {
      self->child_->close_input();
      continue;
    }
    try {
      // Named first: GCC 12 and temporaries in a co_await expression.
      net::awaitable<void> write = self->child_->write_input(std::move(item.bytes));
      co_await std::move(write);
    } catch (const std::exception&) {
      // The program closed its input or ended: nothing more can reach it.
      self->broken_ = true;
      // A waiting end is dropped too; finish closes the input later.
      self->items_.clear();
      self->waiting_bytes_ = 0;
    }
  }
  // No co_await lies between the last loop test and this line, so input queued during a write is
  // picked up by the loop and later input starts a new writer.
  self->writing_ = false;
}

}  // namespace vintrel
