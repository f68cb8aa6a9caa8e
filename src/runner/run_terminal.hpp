// A run's terminal: what a client that asked for a terminal (the page always
// does) gets beyond the written run log.
//
// Output as printed. The program's output travels as it was written, a read
// at a time: indentation, blank lines, carriage returns and an unfinished
// line (a prompt) included, in messages that open with a label saying the
// stream. Such a message may hold many lines, or part of one; it is never
// joined with or split into "[OUT] "/"[ERR] " lines.
//   "[TERM:OUT] {text}"  standard output, as written
//   "[TERM:ERR] {text}"  standard error, as written
//   "[TERM:IN] {text}"   input that a viewer typed, for the other viewers
// The run log and the project log keep their trimmed line form meanwhile.
// ScreenLog keeps the newest part of these messages for a viewer that attaches
// later (a reloaded page), so it sees what the others saw.
//
// Input. The program's standard input is a pipe. Typed lines and the end of
// input queue up here and reach the program in the order in which they were
// handed over, each line whole, through one writer. An interrupt acts at
// once, as a terminal's Ctrl+C does: input still waiting is dropped and the
// program's group gets SIGINT.
#pragma once
#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/vocabulary.hpp"

namespace vintrel {

class ChildProcess;

inline constexpr std::string_view TERM_OUT = "[TERM:OUT] ";
inline constexpr std::string_view TERM_ERR = "[TERM:ERR] ";
inline constexpr std::string_view TERM_IN = "[TERM:IN] ";

// Whether a message carries a program's output as printed (not typed input).
bool is_terminal_output(std::string_view message);

// The newest as-printed messages of a run, at most a fixed number of bytes.
class ScreenLog {
 public:
  static constexpr std::size_t DEFAULT_LIMIT = 1024 * 1024;
  // Bytes of text one replayed message carries at most.
  static constexpr std::size_t REPLAY_MESSAGE_BYTES = 64 * 1024;

  explicit ScreenLog(std::size_t limit = DEFAULT_LIMIT) : limit_(limit) {}

  // Appends one labelled message; the oldest go when the limit is passed (a
  // single message longer than the limit keeps its end).
  void append(std::string message);
  void clear();

  // The messages to send a viewer that attaches now, oldest first: when
  // something was let go, a notice first; neighbouring messages of one label
  // joined (up to REPLAY_MESSAGE_BYTES of text each).
  std::vector<std::string> replay() const;
  std::size_t bytes() const { return bytes_; }
  bool dropped() const { return dropped_; }

 private:
  std::size_t limit_;
  std::deque<std::string> messages_;
  std::size_t bytes_ = 0;
  bool dropped_ = false;
};

// "… earlier output not shown here"
std::string earlier_output_notice();

// Turns the bytes of one read into the text of an as-printed message: decoded
// as UTF-8 (U+FFFD for bad bytes), except for an unfinished UTF-8 sequence at
// the end, which waits for the next read (or the end of the stream).
class Utf8Chunker {
 public:
  std::string take(std::string_view bytes);
  // What is left at the end of the stream.
  std::string finish();

 private:
  std::string held_;
};

// Splits the bytes of successive reads into lines for the written run log:
// a line ends at a line feed; a line longer than `max_line` comes in pieces;
// finish() gives the last bytes without a line feed.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}
  std::vector<std::string> take(std::string_view bytes);
  std::vector<std::string> finish();

 private:
  std::size_t max_line_;
  std::string held_;
};

class RunTerminal : public std::enable_shared_from_this<RunTerminal> {
 public:
  // Bytes of typed input that may wait for a program that does not read.
  static constexpr std::size_t MAX_WAITING_INPUT = 1024 * 1024;

  enum class Answer {
    accepted,     // queued for the program, in order
    ended,        // the program has ended (or never started)
    input_ended,  // the input was ended before (Ctrl+D)
    full,         // too much input waits for a program that does not read it
    unavailable,  // an interrupt on a system that has none to offer
  };
  // The progress line that tells the user why input was not taken.
  static std::string explain(Answer answer);

  explicit RunTerminal(net::any_io_executor executor);
  ~RunTerminal();

  // The run's program has started: what was queued meanwhile goes to it.
  void bind(std::shared_ptr<ChildProcess> child);
  // The run is over (also a run that never started its program): input from
  // now on is answered with Answer::ended.
  void finish();
  bool finished() const { return finished_; }

  Answer input(std::string text);
  Answer end_input();
  Answer interrupt();

  // The as-printed copy of this run, replayed to viewers that attach.
  ScreenLog& screen() { return screen_; }

  // Shows a typed line to the run's viewers other than `origin` and keeps it
  // in the copy; set by the run while it lasts.
  std::function<net::awaitable<void>(std::string message, std::uint64_t origin)> echo;

 private:
  struct Item {
    enum Kind { text, end } kind;
    std::string bytes;
  };
  Answer queue(Item item);
  void start_writer();
  static net::awaitable<void> write_all(std::shared_ptr<RunTerminal> self);

  net::any_io_executor executor_;
  std::shared_ptr<ChildProcess> child_;
  std::deque<Item> items_;
  std::size_t waiting_bytes_ = 0;
  bool writing_ = false;
  bool input_ended_ = false;
  bool broken_ = false;  // the program no longer takes input
  bool finished_ = false;
  ScreenLog screen_;
};

}  // namespace vintrel
