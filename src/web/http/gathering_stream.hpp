// The transport under the command channel's WebSocket: a TCP stream whose
// writes are gathered and sent in as few system calls as possible.
//
// A program that prints fast makes the channel send many short messages; one
// socket write per message would cost more than everything else the server
// does for a line. Every write of the WebSocket stream (data frames, and the
// control frames Beast sends on its own, such as a pong or a close) is
// appended to one buffer and completes at once; the buffer goes out in one
// write. While the channel's writer is gathering a batch of messages
// (gather()), nothing is sent until its flush(); otherwise a write starts
// sending by itself. Frames stay whole and in the order they were written,
// because every byte takes the same path. Memory is bounded by the caller: the
// channel writer flushes each batch and waits for it before taking the next.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <memory>
#include <string>
#include <utility>

#include "web/http/http_messages.hpp"

namespace vintrel {

class GatheringStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  explicit GatheringStream(beast::tcp_stream stream) : s_(std::make_shared<State>(std::move(stream))) {}

  executor_type get_executor() noexcept { return s_->stream.get_executor(); }
  next_layer_type& next_layer() noexcept { return s_->stream; }
  const next_layer_type& next_layer() const noexcept { return s_->stream; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return s_->stream.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<State> s, const ConstBuffers& b) {
          beast::error_code ec = s->error;
          std::size_t n = 0;
          if (!ec) {
            for (const auto piece : beast::buffers_range_ref(b)) {
              s->out.append(static_cast<const char*>(piece.data()), piece.size());
              n += piece.size();
            }
            if (!s->gathering && !s->flushing) start_flush(s);
          }
          auto ex = net::get_associated_executor(handler, s->stream.get_executor());
          net::post(ex, beast::bind_front_handler(std::move(handler), ec, n));
        },
        token, s_, buffers);
  }

  // Writes from now on wait in the buffer until flush().
  void gather() { s_->gathering = true; }

  // Sends everything written so far (and what is written meanwhile) and
  // completes when it has gone out; gives the first write failure, if any.
  net::awaitable<beast::error_code> flush() {
    auto s = s_;
    s->gathering = false;
    if (!s->flushing) co_await run_flush(s);
    while (s->flushing) co_await s->idle.async_wait(use_tuple);
    co_return s->error;
  }

 private:
  struct State {
    explicit State(beast::tcp_stream s) : stream(std::move(s)), idle(stream.get_executor()) {
      idle.expires_at(net::steady_timer::time_point::max());
    }
    beast::tcp_stream stream;
    std::string out;      // written, not yet being sent
    std::string sending;  // being sent
    bool gathering = false;
    bool flushing = false;
    beast::error_code error;  // the first failed send; every later write fails with it
    net::steady_timer idle;   // cancelled whenever a flush ends
  };

  static net::awaitable<void> run_flush(std::shared_ptr<State> s) {
    s->flushing = true;
    while (!s->out.empty() && !s->error) {
      s->sending.swap(s->out);
      auto [ec, n] = co_await net::async_write(s->stream, net::buffer(s->sending),
                                               use_tuple);
      (void)n;
      if (ec) s->error = ec;
      s->sending.clear();
    }
    s->out.clear();
    s->flushing = false;
    s->idle.cancel();
    s->idle.expires_at(net::steady_timer::time_point::max());
  }

  // A write outside a gathered batch (the handshake answer, a control frame)
  // goes out by itself; the state lives as long as the send.
  static void start_flush(const std::shared_ptr<State>& s) {
    s->flushing = true;
    net::co_spawn(s->stream.get_executor(), run_flush(s), net::detached);
  }

  template <class Handler>
  friend void async_teardown(beast::role_type role, GatheringStream& stream, Handler&& handler) {
    // What is still buffered (a close frame) goes out before the connection
    // is shut down.
    auto s = stream.s_;
    net::co_spawn(
        s->stream.get_executor(),
        [s]() -> net::awaitable<void> {
          while (s->flushing) co_await s->idle.async_wait(use_tuple);
        },
        [s, role, h = std::forward<Handler>(handler)](std::exception_ptr) mutable {
          using beast::websocket::async_teardown;
          async_teardown(role, s->stream, std::move(h));
        });
  }

  friend void teardown(beast::role_type role, GatheringStream& stream, beast::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, stream.s_->stream, ec);
  }

  std::shared_ptr<State> s_;
};

}  // namespace vintrel
