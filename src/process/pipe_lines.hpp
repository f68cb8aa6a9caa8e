// The line buffer behind each output pipe of a child and the reads through
// it, used by child_process.cpp; each system's pipe reader
// (child_process_system.hpp) derives from LineBuffer.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vintrel::child_output {

namespace net = boost::asio;

// The most one read of a pipe takes.
constexpr std::size_t READ_CHUNK = 64 * 1024;

// Length of the longest prefix of p[0..n) that does not end inside a UTF-8
// sequence; n itself when there is nothing to hold back.
std::size_t utf8_safe_cut(const char* p, std::size_t n);

// The buffer of one output pipe. It never holds more than one unfinished line
// (at most max_line bytes) plus one read's worth of data. A system's pipe
// reader derives from it and adds `net::awaitable<void> fill()`, which makes
// room (compact), reads once into the free space, and sets eof at end of file.
struct LineBuffer {
  explicit LineBuffer(std::size_t max) : max_line(std::max<std::size_t>(max, 1)), buf(max_line + READ_CHUNK) {}
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  std::size_t max_line;
  std::vector<char> buf;
  std::size_t begin = 0;  // first byte not yet delivered
  std::size_t scan = 0;   // bytes before this index are known to hold no line feed
  std::size_t end = 0;    // one past the last byte read
  bool eof = false;
  bool busy = false;      // a reader is at work on this stream

  // Moves the bytes not yet delivered to the front of the buffer.
  void compact();
  // The next n bytes as a line, then skips `skip` more (its line feed).
  std::string take(std::size_t n, std::size_t skip);
  // The next line that the buffer already holds, without reading: a line up
  // to its line feed, a piece of max_line bytes of a longer one, or at end of
  // file the last bytes without a line feed. nullopt when a read is needed
  // first (or at end of file, when nothing is left).
  std::optional<std::string> next_line();
};

// Marks a stream as read for as long as it lives: a second reader at the same
// time is a fault of the caller.
struct BusyGuard {
  explicit BusyGuard(bool& flag);
  ~BusyGuard() { flag_ = false; }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  bool& flag_;
};

// The reads of ChildProcess through a system's pipe reader. The caller keeps
// the reader alive until the read is done.
template <class Reader>
net::awaitable<std::optional<std::string>> read_line_from(Reader& r) {
  BusyGuard busy(r.busy);
  for (;;) {
    if (auto line = r.next_line()) co_return line;
    if (r.eof) co_return std::nullopt;
    co_await r.fill();
  }
}

template <class Reader>
net::awaitable<std::optional<std::vector<std::string>>> read_lines_from(Reader& r) {
  BusyGuard busy(r.busy);
  std::vector<std::string> lines;
  for (;;) {
    while (auto line = r.next_line()) lines.push_back(std::move(*line));
    if (!lines.empty()) co_return lines;
    if (r.eof) co_return std::nullopt;
    co_await r.fill();
  }
}

// The bytes that one read brought, whole and unchanged (line feeds and
// carriage returns included); what the buffer already held comes first.
template <class Reader>
net::awaitable<std::optional<std::string>> read_some_from(Reader& r) {
  BusyGuard busy(r.busy);
  if (r.begin == r.end && !r.eof) co_await r.fill();
  if (r.begin == r.end) co_return std::nullopt;
  std::string bytes(r.buf.data() + r.begin, r.end - r.begin);
  r.begin = r.scan = r.end = 0;
  co_return bytes;
}

template <class Reader>
net::awaitable<std::string> read_all_from(Reader& r) {
  BusyGuard busy(r.busy);
  std::string all(r.buf.data() + r.begin, r.end - r.begin);
  r.begin = r.scan = r.end = 0;
  while (!r.eof) {
    co_await r.fill();
    all.append(r.buf.data(), r.end);
    r.end = r.scan = 0;
  }
  co_return all;
}

}  // namespace vintrel::child_output
