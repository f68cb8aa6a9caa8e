// The output of a project's latest run as kept in memory: the newest part of
// the run log, at most a fixed number of bytes, and the count of earlier lines
// that were let go to stay within it. A program that prints without end would
// otherwise grow the server's memory without end.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vintrel {

class RunLog {
 public:
  // Bytes of run-log text kept per project.
  static constexpr std::size_t DEFAULT_LIMIT = 1024 * 1024;

  explicit RunLog(std::size_t limit = DEFAULT_LIMIT) : limit_(limit) {}

  // Appends whole lines (each ending with a line feed). When the kept text
  // passes the limit, the oldest lines go first.
  void append(std::string_view lines);
  // Empties the log and gives its memory back.
  void clear();

  // The kept lines, oldest first.
  std::string_view kept() const { return std::string_view(buffer_).substr(head_); }
  // How many lines were let go since the last clear().
  std::size_t dropped_lines() const { return dropped_; }
  // The log as the last-run-log route shows it: when lines were let go, first
  // the line "⚠️ {n} earlier lines not shown", then the kept lines.
  std::string text() const;

 private:
  std::size_t limit_;
  std::string buffer_;    // kept text starts at head_; bytes before it are let go
  std::size_t head_ = 0;
  std::size_t dropped_ = 0;
};

// "⚠️ {n} earlier lines not shown"
std::string lines_not_shown_notice(std::size_t n);

// The end of a run, as every run of a program says it (an ordinary run and
// the fix loop's trial runs): "⏹️ Process exited with code {code}" to the
// client, and "Exit code: {code}\n" in the run log, the code in the system's
// own form (base/platform.hpp).
std::string exit_message(int code);
std::string exit_log_line(int code);

}  // namespace vintrel
