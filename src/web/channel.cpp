#include "web/channel.hpp"

#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <iostream>
#include <memory>

#include "agent/core.hpp"
#include "web/commands.hpp"

namespace vintrel {
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using token_t = net::as_tuple_t<net::use_awaitable_t<>>;
constexpr token_t token{};

namespace {
constexpr std::size_t MAX_MESSAGE_BYTES = 16 * 1024 * 1024;
// Messages that may wait in a connection's queue before senders wait too.
constexpr std::size_t MAX_UNWAITED_MESSAGES = 256;

// One connection: a reader that handles commands one after another, and a
// single writer fed by a queue, because a WebSocket stream allows only one
// write at a time while the two output readers of a running program (and the
// operation itself) all send on it.
class ChannelSession : public std::enable_shared_from_this<ChannelSession> {
 public:
  ChannelSession(beast::tcp_stream stream, ProjectManager& manager)
      : ws_(std::move(stream)), manager_(manager), wake_(ws_.get_executor()) {
    wake_.expires_at(net::steady_timer::time_point::max());
  }

  void close_now() {
    closed_ = true;
    scope_.attachments.clear();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    wake_.cancel();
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
    co_await read_loop();
    finish();
  }

  // The progress function of this connection: hands the message to the
  // connection's writer queue. Messages go out in the order they were handed
  // over. The caller waits for the write only while the queue is long, so a
  // fast producer (a program printing many lines) is not held up message by
  // message, yet a slow client cannot make the queue grow without bound.
  // It never fails; a gone client is ignored.
  net::awaitable<void> log_to_ws(std::string message) {
    if (closed_) co_return;
    auto item = std::make_shared<Pending>(ws_.get_executor(), std::move(message));
    queue_.push_back(item);
    wake_.cancel();
    if (queue_.size() > MAX_UNWAITED_MESSAGES && !item->finished) co_await item->done.async_wait(token);
  }

 private:
  struct Pending {
    Pending(const net::any_io_executor& ex, std::string m) : message(std::move(m)), done(ex) {
      done.expires_at(net::steady_timer::time_point::max());
    }
    std::string message;
    net::steady_timer done;
    bool finished = false;
  };

  static void complete(Pending& p) {
    p.finished = true;
    p.done.cancel();
  }

  net::awaitable<void> writer() {
    auto self = shared_from_this();
    while (!closed_) {
      if (queue_.empty()) {
        co_await wake_.async_wait(token);
        wake_.expires_at(net::steady_timer::time_point::max());
        continue;
      }
      auto item = queue_.front();
      auto [ec, n] = co_await ws_.async_write(net::buffer(item->message), token);
      queue_.pop_front();
      complete(*item);
      if (ec) closed_ = true;
    }
    while (!queue_.empty()) {
      complete(*queue_.front());
      queue_.pop_front();
    }
    writer_done_ = true;
  }

  net::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    auto self = shared_from_this();
    LogFn log = [self](std::string m) -> net::awaitable<void> { return self->log_to_ws(std::move(m)); };
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws_.async_read(buffer, token);
      if (ec) {
        if (!is_client_gone(ec)) std::cout << "WebSocket Loop Error: " << ec.message() << std::endl;
        co_return;
      }
      const ParsedMessage parsed = parse_channel_message(beast::buffers_to_string(buffer.data()), ws_.got_text());
      if (parsed.error) {
        std::cout << "WebSocket Loop Error: " << *parsed.error << std::endl;
        co_await close_gracefully();
        co_return;
      }
      co_await handle_command(manager_, parsed.message, log, scope_);
    }
  }

  static bool is_client_gone(const beast::error_code& ec) {
    return ec == websocket::error::closed || ec == net::error::eof || ec == net::error::connection_reset ||
           ec == net::error::operation_aborted || ec == net::error::broken_pipe || ec == beast::error::timeout ||
           ec == net::error::bad_descriptor;
  }

  net::awaitable<void> close_gracefully() {
    // Let queued messages of earlier commands go out first, then close the
    // WebSocket properly.
    if (!queue_.empty()) {
      auto last = queue_.back();
      if (!last->finished) co_await last->done.async_wait(token);
    }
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

  websocket::stream<beast::tcp_stream> ws_;
  ProjectManager& manager_;
  net::steady_timer wake_;
  std::deque<std::shared_ptr<Pending>> queue_;
  ConnectionScope scope_;
  bool closed_ = false;
  bool writer_done_ = false;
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
