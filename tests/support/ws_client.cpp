/*
 * Gives tests blocking calls over an asynchronous Beast WebSocket stream. The constructor does the
 * handshake on the caller's thread, then starts a background thread that runs the io_context and
 * from then on performs the stream's reads, writes and close. Incoming messages go into a queue
 * guarded by a mutex, where recv and the calls built on it wait for them; sends are posted to the
 * background thread and waited for. close has to stop and join that thread before the shared state
 * is destroyed.
 */
#include "support/ws_client.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vintrel::test {
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {
// Connects and performs the handshake; `res` receives the server's answer.
void handshake(websocket::stream<beast::tcp_stream>& ws, unsigned short port, const Headers& headers,
               const std::string& target, websocket::response_type& res) {
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  std::string host = "127.0.0.1:" + std::to_string(port);
  // Host is taken out because handshake() receives it as an argument of its own; the other headers
  // are added by the decorator.
  Headers extra;
  for (const auto& h : headers) {
    if (beast::iequals(h.first, "host"))
      host = h.second;
    else
      extra.push_back(h);
  }
  // The stream stores the decorator, so it holds its own copy of the headers. set replaces a field
  // of the same name, so of a repeated header the last value is sent.
  ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
    for (const auto& [k, v] : extra) req.set(k, v);
  }));
  ws.next_layer().expires_after(std::chrono::seconds(30));
  ws.handshake(res, host, target);
  // Later reads may wait as long as a test is quiet; a deadline left in place would end them.
  ws.next_layer().expires_never();
}
}  // namespace

// The mutex guards messages and is_closed. Once the thread runs, ws and buffer are used on that
// thread alone. ioc stands before ws because the stream is built on it and must be destroyed
// first.
struct WsClient::Impl {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> messages;
  bool is_closed = false;

  void read_next() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(m);
      // Any error ends the chain of reads, an ordinary close included. Messages already queued
      // stay available to recv.
      if (ec) {
        is_closed = true;
        cv.notify_all();
        return;
      }
      messages.push_back(beast::buffers_to_string(buffer.data()));
      // async_read appends to the buffer, so without this the next message would arrive with the
      // previous one in front of it.
      buffer.consume(buffer.size());
      cv.notify_all();
      // Starting the next read with the lock held cannot deadlock, since async_read never runs its
      // handler from within the call.
      read_next();
    });
  }

  // The stream is not thread-safe, so the write is posted to the io thread. Promise and payload
  // are shared with the handlers because after a timeout this function has left while the write
  // may still be pending.
  void write(const std::string& data, bool text) {
    auto promise = std::make_shared<std::promise<beast::error_code>>();
    auto future = promise->get_future();
    auto payload = std::make_shared<std::string>(data);
    net::post(ioc, [this, promise, payload, text] {
      ws.text(text);
      ws.async_write(net::buffer(*payload), [promise, payload](beast::error_code ec, std::size_t) {
        promise->set_value(ec);
      });
    });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      throw std::runtime_error("WebSocket send timed out");
    if (auto ec = future.get()) throw std::runtime_error("WebSocket send failed: " + ec.message());
  }
};

WsClient::WsClient(unsigned short port, const Headers& headers, const std::string& target)
    : impl_(std::make_unique<Impl>()) {
  websocket::response_type res;
  handshake(impl_->ws, port, headers, target, res);
  // Zero lifts Beast's limit on the size of a message.
  impl_->ws.read_message_max(0);
  // The first read must be pending before the thread starts, because run() returns at once when
  // there is no work.
  impl_->read_next();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

WsClient::~WsClient() {
  close();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void WsClient::send(const std::string& text) { impl_->write(text, true); }
void WsClient::send_binary(const std::string& bytes) { impl_->write(bytes, false); }

std::optional<std::string> WsClient::recv(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->m);
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->messages.empty() || impl_->is_closed; });
  // Queued messages are handed out even after the connection has closed; nullopt comes only with
  // an empty queue.
  if (impl_->messages.empty()) return std::nullopt;
  std::string m = std::move(impl_->messages.front());
  impl_->messages.pop_front();
  return m;
}

std::vector<std::string> WsClient::recv_until(const std::string& marker, std::chrono::milliseconds timeout) {
  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One deadline covers all messages. After it has passed the wait is clamped to zero, so
    // messages already queued are still taken.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto m = recv(std::max(left, std::chrono::milliseconds(0)));
    if (!m) {
      std::string all;
      for (const auto& g : got) all += "  " + g + "\n";
      throw std::runtime_error((closed() ? "connection closed" : "timed out") + std::string(" waiting for ") +
                               marker + "; received:\n" + all);
    }
    got.push_back(*m);
    if (*m == marker) return got;
  }
}

std::vector<std::string> WsClient::drain(std::chrono::milliseconds quiet) {
  std::vector<std::string> got;
  while (auto m = recv(quiet)) got.push_back(*m);
  return got;
}

bool WsClient::closed() const {
  std::lock_guard lock(impl_->m);
  // Stays false while unread messages remain, so a caller that stops on closed() does not lose the
  // last ones.
  return impl_->is_closed && impl_->messages.empty();
}

void WsClient::close() {
  // Makes a second call harmless, as when the destructor runs after an explicit close.
  if (!impl_ || !impl_->thread.joinable()) return;
  net::post(impl_->ioc, [this] {
    if (!impl_->ws.is_open()) {
      impl_->ioc.stop();
      return;
    }
    impl_->ws.async_close(websocket::close_code::normal, [this](beast::error_code) {
      beast::error_code ec;
      impl_->ws.next_layer().socket().close(ec);
    });
  });
  // Give the close handshake a moment, then stop regardless.
  std::unique_lock lock(impl_->m);
  impl_->cv.wait_for(lock, std::chrono::seconds(2), [&] { return impl_->is_closed; });
  // The read handler needs this mutex, so holding it across join() could deadlock.
  lock.unlock();
  // Makes run() return even with operations still pending, so the join does not depend on the
  // server's answer.
  impl_->ioc.stop();
  impl_->thread.join();
}

// Works on the calling thread with synchronous calls, so the io_context is never run.
int ws_handshake_status(unsigned short port, const Headers& headers, const std::string& target) {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  websocket::response_type res;
  try {
    handshake(ws, port, headers, target, res);
  } catch (const std::exception&) {
    if (res.result_int() == 0) throw;
  }
  return res.result_int();
}

}  // namespace vintrel::test
