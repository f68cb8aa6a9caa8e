/*
 * Splits the bytes buffered from a child's output pipes into lines and runs children to their end
 * on top of that. A pipe reader appends bytes at the end of its buffer, and next_line() hands them
 * out from the front until it needs another read. The forwarding functions run one loop per
 * stream, both on the same child, and pass on what each read yields. The functions that start a
 * child drain both streams before they wait for its exit.
 */
#include "process/pipe_lines.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <stdexcept>

#include "process/child_process.hpp"

namespace vintrel {

namespace child_output {

std::size_t utf8_safe_cut(const char* p, std::size_t n) {
  if (n == 0) return 0;
  std::size_t i = n - 1;
  // Walk back over at most three continuation bytes to the sequence's lead.
  while (i > 0 && n - i < 4 && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) --i;
  const auto lead = static_cast<unsigned char>(p[i]);
  std::size_t want = 1;
  if ((lead & 0xE0) == 0xC0) want = 2;
  else if ((lead & 0xF0) == 0xE0) want = 3;
  else if ((lead & 0xF8) == 0xF0) want = 4;
  // With "abc" and then E2 82 (n = 5), i stops at 3, three bytes are wanted and 3 + 3 > 5, so the
  // cut is 3. At i == 0 the split is accepted, since a cut of 0 would never advance.
  if (want > 1 && i + want > n && i > 0) return i;  // the sequence would be split
  return n;
}

void LineBuffer::compact() {
  if (begin == 0) return;
  std::memmove(buf.data(), buf.data() + begin, end - begin);
  end -= begin;
  scan -= begin;
  begin = 0;
}

std::string LineBuffer::take(std::size_t n, std::size_t skip) {
  std::string line(buf.data() + begin, n);
  begin += n + skip;
  // After a cut piece, scan may already lie past begin; keeping the larger value avoids searching
  // those bytes again.
  scan = std::max(scan, begin);
  return line;
}

std::optional<std::string> LineBuffer::next_line() {
  const char* data = buf.data();
  // A whole line is at most max_line bytes and its line feed.
  const std::size_t limit = std::min(end, begin + max_line + 1);
  if (scan < limit) {
    if (auto* nl = static_cast<const char*>(std::memchr(data + scan, '\n', limit - scan))) {
      return take(static_cast<std::size_t>(nl - data) - begin, 1);
    }
    scan = limit;
  }
  const std::size_t pending = end - begin;
  // With max_line 4, "abcd\n" was already returned whole above, while "abcde" gives "abcd" and
  // leaves "e" pending.
  if (pending > max_line) return take(utf8_safe_cut(data + begin, max_line), 0);
  if (eof && pending > 0) return take(pending, 0);
  return std::nullopt;
}

BusyGuard::BusyGuard(bool& flag) : flag_(flag) {
  // Throwing here means the destructor does not run, so the first reader's flag stays set.
  if (flag_) throw std::logic_error("a child's output stream has only one reader at a time");
  flag_ = true;
}

}  // namespace child_output

// ---- conveniences -----------------------------------------------------------

namespace {
net::awaitable<void> pump_lines(ChildProcess& child, OutputStream stream, const LineHandler& on_line) {
  while (auto line = co_await child.read_line(stream)) co_await on_line(stream, std::move(*line));
}
net::awaitable<void> pump_batches(ChildProcess& child, OutputStream stream, const BatchHandler& on_batch) {
  while (auto lines = co_await child.read_lines(stream)) co_await on_batch(stream, std::move(*lines));
}
}  // namespace

net::awaitable<void> forward_line_batches(ChildProcess& child, BatchHandler on_batch) {
  using namespace net::experimental::awaitable_operators;
  // Both loops refer to the handler held in this coroutine's frame. If one throws, the other is
  // cancelled.
  co_await (pump_batches(child, OutputStream::out, on_batch) && pump_batches(child, OutputStream::err, on_batch));
}

net::awaitable<void> forward_lines(ChildProcess& child, LineHandler on_line) {
  using namespace net::experimental::awaitable_operators;
  co_await (pump_lines(child, OutputStream::out, on_line) && pump_lines(child, OutputStream::err, on_line));
}

net::awaitable<ProcessResult> run_and_collect(std::vector<std::string> argv, ProcessOptions options) {
  using namespace net::experimental::awaitable_operators;
  auto child = ChildProcess::start(co_await net::this_coro::executor, std::move(argv), std::move(options));
  // Reading one stream after the other could stall a child that blocks on the full pipe of the
  // unread one.
  auto [out, err] = co_await (child->read_all(OutputStream::out) && child->read_all(OutputStream::err));
  int code = co_await child->wait();
  co_return ProcessResult{code, std::move(out), std::move(err)};
}

net::awaitable<int> run_forwarding_lines(std::vector<std::string> argv, ProcessOptions options,
                                         LineHandler on_line) {
  auto child = ChildProcess::start(co_await net::this_coro::executor, std::move(argv), std::move(options));
  // The local shared_ptr keeps the child alive while both loops use the reference.
  co_await forward_lines(*child, std::move(on_line));
  co_return co_await child->wait();
}

}  // namespace vintrel
