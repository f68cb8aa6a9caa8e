#include "support/chat_server.hpp"
#include "support/model_stand_in.hpp"

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace vintrel::test {
namespace {
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

json ChatAnswer::default_usage() {
  return json{{"prompt_tokens", 1200}, {"completion_tokens", 3400}, {"total_tokens", 4600}};
}

ChatAnswer ChatAnswer::completion_text(const std::string& content, const json& usage) {
  json reply = json::object();
  reply["id"] = "chatcmpl-test";
  reply["object"] = "chat.completion";
  reply["created"] = 1700000000;
  reply["model"] = "test-model";
  reply["choices"] = json::array({json{{"index", 0},
                                       {"message", json{{"role", "assistant"}, {"content", content}}},
                                       {"finish_reason", "stop"}}});
  if (!usage.is_null()) reply["usage"] = usage;
  return raw(200, reply.dump());
}

ChatAnswer ChatAnswer::completion_json(const json& content, const json& usage) {
  return completion_text(content.dump(), usage);
}

ChatAnswer ChatAnswer::error(int status, const std::string& message, const std::string& type) {
  json body = {{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}}}};
  return raw(status, body.dump());
}

ChatAnswer ChatAnswer::malformed(const std::string& body) { return raw(200, body); }

ChatAnswer ChatAnswer::raw(int status, const std::string& body, const std::string& content_type) {
  ChatAnswer a;
  a.status = status;
  a.body = body;
  a.headers.emplace_back("Content-Type", content_type);
  return a;
}

ChatAnswer ChatAnswer::dropped() {
  ChatAnswer a;
  a.drop = true;
  return a;
}

struct ChatServer::Impl {
  net::io_context ioc{1};
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<ChatAnswer> queue;
  ChatAnswer fallback = ChatAnswer::completion_json(
      json{{"project_name", "demo"}, {"files", json::object()}, {"requirements", json::array()}});
  std::vector<RecordedRequest> records;
  unsigned short tunnel_port = 0;

  void record(RecordedRequest r) {
    {
      std::lock_guard lock(mutex);
      records.push_back(std::move(r));
    }
    changed.notify_all();
  }

  bool like_a_model = false;

  ChatAnswer next_answer(const std::string& request_body) {
    std::lock_guard lock(mutex);
    if (queue.empty() && like_a_model) {
      try {
        ModelReply reply = model_reply(json::parse(request_body));
        return ChatAnswer::completion_json(reply.content, reply.usage);
      } catch (const std::exception& e) {
        return ChatAnswer::error(400, std::string("unreadable request: ") + e.what());
      }
    }
    if (queue.empty()) return fallback;
    ChatAnswer a = std::move(queue.front());
    queue.pop_front();
    return a;
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      net::co_spawn(ioc, serve(std::move(socket)), net::detached);
    }
  }

  net::awaitable<void> serve(tcp::socket socket) {
    if (!tls) {
      beast::tcp_stream stream(std::move(socket));
      std::string no_server_name;
      co_await session(stream, no_server_name);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    beast::get_lowest_layer(stream).expires_never();
    const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    std::string server_name;
    if (sni) server_name = sni;
    co_await session(stream, server_name);
  }

  template <class Stream>
  net::awaitable<void> session(Stream& stream, const std::string& sni) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      (void)n;
      if (ec) co_return;
      auto& req = parser.get();
      RecordedRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& field : req) r.headers[lower(std::string(field.name_string()))] = std::string(field.value());
      r.body = req.body();
      const std::string request_body = r.body;
      r.sni = sni;
      const bool keep_alive = req.keep_alive();
      const bool is_connect = req.method() == http::verb::connect;
      record(std::move(r));

      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        if (is_connect) {
          co_await tunnel(stream, buffer);
          co_return;
        }
      }

      ChatAnswer answer = next_answer(request_body);
      if (answer.delay.count() > 0) {
        net::steady_timer timer(co_await net::this_coro::executor, answer.delay);
        co_await timer.async_wait(use_tuple);
      }
      if (answer.drop) {
        beast::error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream).close();
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
      bool has_type = false;
      for (const auto& [name, value] : answer.headers) {
        if (lower(name) == "content-type") has_type = true;
        res.insert(name, value);
      }
      if (!has_type) res.set(http::field::content_type, "application/json");
      res.body() = answer.body;
      res.keep_alive(keep_alive);
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
      (void)wn;
      if (wec || !keep_alive) {
        beast::error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  // CONNECT: answer 200 and copy bytes both ways between the client and
  // 127.0.0.1:tunnel_port until either side closes.
  net::awaitable<void> tunnel(beast::tcp_stream& client, beast::flat_buffer& buffer) {
    unsigned short target_port;
    {
      std::lock_guard lock(mutex);
      target_port = tunnel_port;
    }
    auto ex = co_await net::this_coro::executor;
    tcp::socket upstream(ex);
    boost::system::error_code cec = net::error::connection_refused;
    if (target_port != 0)
      std::tie(cec) = co_await upstream.async_connect(
          tcp::endpoint(net::ip::make_address("127.0.0.1"), target_port), use_tuple);
    if (cec) {
      static const std::string refused = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      co_await net::async_write(client.socket(), net::buffer(refused), use_tuple);
      co_return;
    }
    static const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [wec, wn] = co_await net::async_write(client.socket(), net::buffer(ok), use_tuple);
    (void)wn;
    if (wec) co_return;
    if (buffer.size() > 0) co_await net::async_write(upstream, buffer.data(), use_tuple);
    auto shared_up = std::make_shared<tcp::socket>(std::move(upstream));
    auto shared_down = std::make_shared<tcp::socket>(std::move(client.socket()));
    net::co_spawn(ex, pipe(shared_up, shared_down), net::detached);
    co_await pipe(shared_down, shared_up);
  }

  static net::awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> data;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(net::buffer(data), use_tuple);
      if (n > 0) {
        auto [wec, wn] = co_await net::async_write(*to, net::buffer(data.data(), n), use_tuple);
        (void)wn;
        if (wec) break;
      }
      if (ec) break;
    }
    beast::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  void start() {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    net::co_spawn(ioc, accept_loop(), net::detached);
    thread = std::thread([this] { ioc.run(); });
  }
};

ChatServer::ChatServer() : impl_(std::make_unique<Impl>()) { impl_->start(); }

ChatServer::ChatServer(TlsOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->tls.emplace(ssl::context::tls_server);
  impl_->tls->use_certificate_chain_file(options.cert_file);
  impl_->tls->use_private_key_file(options.key_file, ssl::context::pem);
  impl_->start();
}

ChatServer::~ChatServer() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

unsigned short ChatServer::port() const { return impl_->port; }

std::string ChatServer::base_url(const std::string& path, const std::string& host) const {
  return std::string(impl_->tls ? "https://" : "http://") + host + ":" + std::to_string(impl_->port) + path;
}

void ChatServer::push(ChatAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(answer));
}

void ChatServer::behave_like_model(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->like_a_model = on;
}

void ChatServer::set_default(ChatAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(answer);
}

void ChatServer::tunnel_to(unsigned short port) {
  std::lock_guard lock(impl_->mutex);
  impl_->tunnel_port = port;
}

std::vector<RecordedRequest> ChatServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::size_t ChatServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records.size();
}

bool ChatServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->records.size() >= n; });
}

void ChatServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
}

ChatServer::TlsOptions make_self_signed_certificate(const std::string& dir, const std::string& stem,
                                                   const std::vector<std::string>& names) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  const std::string cert = (fs::path(dir) / (stem + ".crt")).string();
  const std::string key = (fs::path(dir) / (stem + ".key")).string();
  std::string san;
  for (const auto& name : names) {
    boost::system::error_code ec;
    net::ip::make_address(name, ec);
    san += (san.empty() ? "" : ",") + std::string(ec ? "DNS:" : "IP:") + name;
  }
  const std::string cn = names.empty() ? "vintrel-test" : names.front();
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                          " -subj '/CN=" + cn + "' -addext 'subjectAltName=" + san + "'" +
                          " -addext 'basicConstraints=critical,CA:TRUE'" +
                          " -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate: " + cmd);
  return {cert, key};
}

}  // namespace vintrel::test
