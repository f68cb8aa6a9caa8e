#include "web/channel/channel.hpp"

#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <iostream>
#include <memory>

#include "workspace/project_manager.hpp"
#include "web/channel/commands.hpp"
#include "web/http/gathering_stream.hpp"
#include "web/http/socket_io.hpp"

namespace vintrel {

namespace {
constexpr std::size_t MAX_MESSAGE_BYTES = 16 * 1024 * 1024;
// Messages, and their bytes, that may wait in a connection's queue before
// senders wait too.
constexpr std::size_t MAX_UNWAITED_MESSAGES = 256;
constexpr std::size_t MAX_UNWAITED_BYTES = 1024 * 1024;
// Bytes of messages gathered into one socket write at most.
constexpr std::size_t MAX_BATCH_BYTES = 256 * 1024;
// Messages read ahead of the command being handled, before reading waits.
constexpr std::size_t MAX_WAITING_COMMANDS = 256;
// A batch not written within this time means a client that no longer reads
// (a half-open connection, a frozen page): the connection is closed, so it
// cannot hold a run for ever.
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(60);

// One connection: a reader that handles commands one after another, and a
// single writer fed by a queue, because a WebSocket stream allows only one
// write at a time while the two output readers of a running program (and the
// operation itself) all send on it.
class ChannelSession : public std::enable_shared_from_this<ChannelSession> {
 public:
  ChannelSession(beast::tcp_stream stream, ProjectManager& manager)
      : ws_(std::move(stream)),
        manager_(manager),
        wake_(ws_.get_executor()),
        sent_(ws_.get_executor()),
        write_deadline_(ws_.get_executor()),
        work_(ws_.get_executor()),
        taken_(ws_.get_executor()) {
    wake_.expires_at(net::steady_timer::time_point::max());
    sent_.expires_at(net::steady_timer::time_point::max());
    work_.expires_at(net::steady_timer::time_point::max());
    taken_.expires_at(net::steady_timer::time_point::max());
    static std::uint64_t connections = 0;
    scope_.viewer = ++connections;
  }

  void close_now() {
    closed_ = true;
    reading_done_ = true;
    inbox_.clear();
    scope_.attachments.clear();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    wake_.cancel();
    sent_.cancel();
    work_.cancel();
    taken_.cancel();
  }

  net::awaitable<void> run(Request req) {
    beast::get_lowest_layer(ws_).expires_never();
    auto opts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    opts.idle_timeout = websocket::stream_base::none();  // a command may keep a client silent for hours
    ws_.set_option(opts);
    ws_.read_message_max(MAX_MESSAGE_BYTES);
    auto [ec] = co_await ws_.async_accept(req, token);
    if (ec) co_return;
    ws_.text(true);

    auto self = shared_from_this();
    net::co_spawn(ws_.get_executor(), [self]() { return self->writer(); }, [](std::exception_ptr) {});
    // A refused message leaves the closing to the dispatcher, after the
    // commands before it.
    if (!co_await read_loop()) finish();
  }

  // The progress function of this connection: hands the message to the
  // connection's writer queue. Messages go out in the order they were handed
  // over. The caller waits for the write only while the queue is long, so a
  // fast producer (a program printing many lines) is not held up message by
  // message, yet a slow client cannot make the queue grow without bound: a
  // run then stops reading its program's output until the client catches up.
  // It never fails; a gone client is ignored.
  net::awaitable<void> log_to_ws(std::string message) {
    if (closed_) co_return;
    queued_bytes_ += message.size();
    queue_.push_back(std::move(message));
    const std::uint64_t number = ++handed_over_;
    if (writer_idle_) wake_.cancel();
    while (!closed_ && written_ < number &&
           (queue_.size() > MAX_UNWAITED_MESSAGES || queued_bytes_ > MAX_UNWAITED_BYTES))
      co_await sent_.async_wait(token);
  }

 private:
  // Waits until every message handed over so far has been written (or the
  // connection has failed).
  net::awaitable<void> all_written() {
    const std::uint64_t last = handed_over_;
    while (!closed_ && written_ < last) co_await sent_.async_wait(token);
  }

  // The one writer of the connection: takes every queued message (up to a
  // batch size), lets the WebSocket frame each one, and sends the frames in
  // one socket write. The messages and their order are exactly those handed
  // over.
  net::awaitable<void> writer() {
    auto self = shared_from_this();
    while (!closed_) {
      if (queue_.empty()) {
        writer_idle_ = true;
        co_await wake_.async_wait(token);
        writer_idle_ = false;
        wake_.expires_at(net::steady_timer::time_point::max());
        continue;
      }
      ws_.next_layer().gather();
      write_deadline_.expires_after(WRITE_TIMEOUT);
      std::weak_ptr<ChannelSession> weak = self;
      write_deadline_.async_wait([weak](const beast::error_code& ec) {
        if (ec) return;  // cancelled: the batch was written
        if (auto session = weak.lock()) {
          std::cout << "WebSocket client does not read: connection closed after "
                    << std::chrono::duration_cast<std::chrono::seconds>(WRITE_TIMEOUT).count() << " s" << std::endl;
          session->close_now();
        }
      });
      beast::error_code failed;
      std::size_t bytes = 0;
      std::uint64_t count = 0;
      while (!queue_.empty() && bytes < MAX_BATCH_BYTES && !failed) {
        std::string message = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= message.size();
        bytes += message.size();
        ++count;
        auto [ec, n] = co_await ws_.async_write(net::buffer(message), token);
        failed = ec;
      }
      const beast::error_code flushed = co_await ws_.next_layer().flush();
      write_deadline_.cancel();
      if (!failed) failed = flushed;
      written_ += count;
      if (failed) closed_ = true;
      sent_.cancel();
      sent_.expires_at(net::steady_timer::time_point::max());
    }
    // Whoever still waits for a write is let go; their messages are lost with
    // the client.
    queue_.clear();
    queued_bytes_ = 0;
    written_ = handed_over_;
    sent_.cancel();
    writer_done_ = true;
  }

  // Reads the client's messages into the inbox, in order, while the
  // dispatcher works through them; so typed input reaches a running program
  // although the run holds the connection. A message that is not a JSON
  // object ends the reading; the dispatcher closes the connection when it
  // comes to it.
  // True when reading ended at a refused message.
  net::awaitable<bool> read_loop() {
    beast::flat_buffer buffer;
    bool refused = false;
    auto self = shared_from_this();
    net::co_spawn(ws_.get_executor(), [self]() { return self->dispatcher(); }, [](std::exception_ptr) {});
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws_.async_read(buffer, token);
      if (ec) {
        if (!is_client_gone(ec)) std::cout << "WebSocket Loop Error: " << ec.message() << std::endl;
        break;
      }
      ParsedMessage parsed = parse_channel_message(beast::buffers_to_string(buffer.data()), ws_.got_text());
      refused = parsed.error.has_value();
      inbox_.push_back(std::move(parsed));
      work_.cancel();
      if (refused) break;
      // A client that sends commands faster than they are handled waits
      // (as it did when commands were read one at a time).
      while (!closed_ && inbox_.size() >= MAX_WAITING_COMMANDS) co_await taken_.async_wait(token);
    }
    reading_done_ = true;
    work_.cancel();
    co_return refused;
  }

  // Works through the inbox in order: commands one after another (the next
  // starts when the one before has ended), except the immediate ones (typed
  // input), which are handled as soon as everything before them has started.
  net::awaitable<void> dispatcher() {
    auto self = shared_from_this();
    LogFn log = [self](std::string m) -> net::awaitable<void> { return self->log_to_ws(std::move(m)); };
    for (;;) {
      if (inbox_.empty()) {
        // Nothing more will come; a running command ends on its own.
        if (reading_done_) co_return;
        co_await wait_for_work();
        continue;
      }
      ParsedMessage& front = inbox_.front();
      if (front.error) {
        if (busy_) {
          co_await wait_for_work();
          continue;
        }
        std::cout << "WebSocket Loop Error: " << *front.error << std::endl;
        inbox_.clear();
        co_await close_gracefully();
        finish();
        co_return;
      }
      if (is_immediate_command(front.message)) {
        json message = std::move(front.message);
        take_front();
        co_await handle_command(manager_, message, log, scope_);
        continue;
      }
      if (busy_) {
        co_await wait_for_work();
        continue;
      }
      json message = std::move(front.message);
      take_front();
      busy_ = true;
      // Runs beside the dispatcher. Its synchronous start (a run hands over
      // its terminal there) is done before the dispatcher looks at the next
      // message, since the wake-up below is only handled after it.
      net::co_spawn(
          ws_.get_executor(), [self, message = std::move(message), log]() { return self->run_command(message, log); },
          [self](std::exception_ptr) {
            self->busy_ = false;
            self->work_.cancel();
          });
      co_await wait_for_work();
    }
  }

  net::awaitable<void> run_command(json message, LogFn log) {
    work_.cancel();
    co_await handle_command(manager_, message, log, scope_);
  }

  net::awaitable<void> wait_for_work() {
    co_await work_.async_wait(token);
    work_.expires_at(net::steady_timer::time_point::max());
  }

  void take_front() {
    inbox_.pop_front();
    taken_.cancel();
    taken_.expires_at(net::steady_timer::time_point::max());
  }

  static bool is_client_gone(const beast::error_code& ec) {
    return ec == websocket::error::closed || ec == net::error::eof || ec == net::error::connection_reset ||
           ec == net::error::operation_aborted || ec == net::error::broken_pipe || ec == beast::error::timeout ||
           ec == net::error::bad_descriptor || ec == net::error::not_connected;
  }

  net::awaitable<void> close_gracefully() {
    // Let queued messages of earlier commands go out first, then close the
    // WebSocket properly.
    co_await all_written();
    closed_ = true;
    wake_.cancel();
    auto [ec] = co_await ws_.async_close(websocket::close_code::policy_error, token);
    (void)ec;
  }

  void finish() {
    closed_ = true;
    // Leave the runs this connection attached to; they go on without it.
    scope_.attachments.clear();
    wake_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  websocket::stream<GatheringStream> ws_;
  ProjectManager& manager_;
  net::steady_timer wake_;  // wakes the writer when a message is queued
  net::steady_timer sent_;  // cancelled whenever the writer has written a batch
  net::steady_timer write_deadline_;  // closes the connection when a batch takes too long
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t handed_over_ = 0;  // messages handed to log_to_ws so far
  std::uint64_t written_ = 0;      // of those, written (or given up) so far
  net::steady_timer work_;   // wakes the dispatcher: a message came, or a command ended
  net::steady_timer taken_;  // cancelled whenever the dispatcher takes a message
  std::deque<ParsedMessage> inbox_;  // messages read and not yet handled
  bool reading_done_ = false;
  bool busy_ = false;  // a command (not an immediate one) is running
  ConnectionScope scope_;
  bool closed_ = false;
  bool writer_done_ = false;
  bool writer_idle_ = false;  // the writer waits for a message
};
}  // namespace

net::awaitable<void> run_command_channel(beast::tcp_stream stream, Request req, ProjectManager& manager,
                                         std::function<void(std::function<void()>)> on_close_ready) {
  auto session = std::make_shared<ChannelSession>(std::move(stream), manager);
  std::weak_ptr<ChannelSession> weak = session;
  on_close_ready([weak] {
    if (auto s = weak.lock()) s->close_now();
  });
  co_await session->run(std::move(req));
}

}  // namespace vintrel
