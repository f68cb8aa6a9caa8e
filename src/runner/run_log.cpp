#include "runner/run_log.hpp"

#include "base/platform.hpp"

namespace vintrel {

void RunLog::append(std::string_view lines) {
  buffer_.append(lines);
  while (buffer_.size() - head_ > limit_) {
    const std::size_t end = buffer_.find('\n', head_);
    head_ = end == std::string::npos ? buffer_.size() : end + 1;
    ++dropped_;
  }
  // Move the kept text to the front once the let-go part is as large as the
  // limit: each byte is moved about once, and the buffer stays within a few
  // times the limit.
  if (head_ > 0 && head_ >= limit_) {
    buffer_.erase(0, head_);
    head_ = 0;
  }
}

void RunLog::clear() {
  std::string().swap(buffer_);
  head_ = 0;
  dropped_ = 0;
}

std::string RunLog::text() const {
  if (dropped_ == 0) return std::string(kept());
  std::string out = lines_not_shown_notice(dropped_);
  out += '\n';
  out.append(kept());
  return out;
}

std::string lines_not_shown_notice(std::size_t n) {
  return "⚠️ " + std::to_string(n) + " earlier lines not shown";
}

std::string exit_message(int code) { return "⏹️ Process exited with code " + exit_code_text(code); }

std::string exit_log_line(int code) { return "Exit code: " + exit_code_text(code) + "\n"; }

}  // namespace vintrel
