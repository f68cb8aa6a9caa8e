#include "web/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <iostream>
#include <map>
#include <cstdio>
#include <cctype>

#include "base/text.hpp"
#include "workspace/project_manager.hpp"
#include "settings/embedded_assets.hpp"
#include "base/open_file_limit.hpp"
#include "files/file_probe.hpp"
#include "base/platform.hpp"
#include "web/channel/channel.hpp"
#include "web/channel/commands.hpp"
#include "web/http/guard.hpp"
#include "web/http/static_files.hpp"
#include "web/http/socket_io.hpp"

namespace vintrel {

namespace {
constexpr std::uint32_t HEADER_LIMIT = 16 * 1024;
constexpr std::uint64_t BODY_LIMIT = 16 * 1024 * 1024;
// A request (headers and body) must arrive within REQUEST_TIMEOUT of its
// first byte, or of the connection's start for the first request; a kept-alive
// connection may wait IDLE_TIMEOUT for its next request; an answer must be
// taken within WRITE_TIMEOUT. A slow or silent client so holds a connection
// slot for a short while only. The command channel sets its own timeouts.
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(30);
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(60);
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(60);
// Out of descriptors, accepting pauses for a while that grows to the maximum.
constexpr auto ACCEPT_PAUSE_FIRST = std::chrono::milliseconds(50);
constexpr auto ACCEPT_PAUSE_MAX = std::chrono::seconds(1);
constexpr std::size_t MAX_CONNECTIONS = 4096;

// Connections may use most of the descriptors; a quarter (at least 32) stays
// free for files, the pipes of running programs and the model connection.
std::size_t connection_cap(std::uint64_t open_file_limit) {
  const std::uint64_t reserve = std::max<std::uint64_t>(32, open_file_limit / 4);
  if (open_file_limit < reserve + 16) return 16;
  return static_cast<std::size_t>(std::min<std::uint64_t>(MAX_CONNECTIONS, open_file_limit - reserve));
}

bool is_out_of_resources(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == beast::error_code(ENFILE, beast::system_category()) ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory;
}

bool is_quiet_error(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::operation_aborted || ec == net::error::broken_pipe || ec == beast::error::timeout ||
         ec == net::error::bad_descriptor || ec == http::error::partial_message;
}

std::string_view path_of(std::string_view target) {
  const auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

// Closing a socket that still holds unread request bytes makes the system
// reset the connection, and the client may lose the answer just sent. So
// stop sending, read what is left for a moment, then close.
net::awaitable<void> lingering_close(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16 * 1024> sink{};
  for (std::size_t total = 0; total < 4 * 1024 * 1024;) {
    auto [rec, n] = co_await stream.async_read_some(net::buffer(sink), token);
    if (rec) break;
    total += n;
  }
  stream.socket().close(ec);
}

// Whether the request accepts a gzip body ("gzip" in Accept-Encoding, not
// with q=0).
bool accepts_gzip(const Request& req) {
  const auto it = req.find(http::field::accept_encoding);
  if (it == req.end()) return false;
  const std::string value = ascii_lower(it->value());
  const auto at = value.find("gzip");
  if (at == std::string::npos) return false;
  const auto end = value.find(',', at);
  const std::string part = value.substr(at, end == std::string::npos ? std::string::npos : end - at);
  return part.find("q=0") == std::string::npos || part.find("q=0.") != std::string::npos;
}

// Whether If-None-Match names `etag` (or "*").
bool not_modified(const Request& req, const std::string& etag) {
  const auto it = req.find(http::field::if_none_match);
  if (it == req.end()) return false;
  const std::string_view value = it->value();
  return value.find(etag) != std::string_view::npos || value == "*";
}

// The answer for a static asset: the gzip copy when there is one and the
// client takes it, an entity tag for revalidation (the script's name does not
// change between versions, so it is revalidated on every load: "no-cache"),
// and 304 when the client already holds this version.
template <class MakeBody>
Response asset_response(const Request& req, const std::filesystem::path& shown, const std::string& etag, bool gzipped,
                        MakeBody make) {
  const std::string tag = "\"" + etag + (gzipped ? "-gz" : "") + "\"";
  if (not_modified(req, tag)) {
    http::response<http::empty_body> res{http::status::not_modified, req.version()};
    res.set(http::field::etag, tag);
    res.set(http::field::cache_control, "no-cache");
    res.set(http::field::vary, "Accept-Encoding");
    res.keep_alive(req.keep_alive());
    return res;
  }
  auto res = make();
  res.set(http::field::content_type, media_type_for(shown));
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::etag, tag);
  res.set(http::field::cache_control, "no-cache");
  res.set(http::field::vary, "Accept-Encoding");
  if (gzipped) res.set(http::field::content_encoding, "gzip");
  res.keep_alive(req.keep_alive());
  return res;
}

Response serve_embedded(const Request& req, std::string_view rest) {
  const auto rel = resolve_static_path("static", rest);
  if (!rel) return error_response(req, http::status::not_found, "Not Found");
  const std::string name = rel->generic_string();
  const auto bytes = embedded_asset(name);
  if (!bytes) return error_response(req, http::status::not_found, "Not Found");
  const auto gz = accepts_gzip(req) ? embedded_asset(name + ".gz") : std::nullopt;
  const std::string_view body = gz ? *gz : *bytes;
  // The assets never change while the program runs: one tag each, made once.
  static std::map<std::string, std::string, std::less<>> tags;
  auto tag = tags.find(name);
  if (tag == tags.end()) tag = tags.emplace(name, sha256_hex(*bytes).substr(0, 20)).first;
  return asset_response(req, *rel, tag->second, gz.has_value(), [&] {
    http::response<http::span_body<const char>> res{std::piecewise_construct,
                                                    std::make_tuple(body.data(), body.size()),
                                                    std::make_tuple(http::status::ok, req.version())};
    res.content_length(body.size());
    return res;
  });
}

Response serve_static(const App& app, const Request& req, std::string_view rest) {
  if (app.assets_in_memory) return serve_embedded(req, rest);
  auto file = resolve_static_path(app.static_dir, rest);
  std::error_code fec;
  if (!file || !std::filesystem::is_regular_file(*file, fec))
    return error_response(req, http::status::not_found, "Not Found");
  std::filesystem::path sent = *file;
  bool gzipped = false;
  if (accepts_gzip(req)) {
    std::filesystem::path gz = *file;
    gz += ".gz";
    if (std::filesystem::is_regular_file(gz, fec)) {
      sent = gz;
      gzipped = true;
    }
  }
  // The tag follows the file's size and modification time: a new build
  // writes a new file.
  const auto size = std::filesystem::file_size(*file, fec);
  const auto mtime = std::filesystem::last_write_time(*file, fec).time_since_epoch().count();
  char etag[64];
  std::snprintf(etag, sizeof etag, "%llx-%llx", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(mtime));
  http::file_body::value_type body;
  beast::error_code ec;
  // Beast takes the path as UTF-8 (and widens it itself on Windows).
  body.open(path_to_utf8(sent).c_str(), beast::file_mode::scan, ec);
  if (ec) return error_response(req, http::status::not_found, "Not Found");
  const auto length = body.size();
  return asset_response(req, *file, etag, gzipped, [&] {
    http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(body)),
                                        std::make_tuple(http::status::ok, req.version())};
    res.content_length(length);
    return res;
  });
}
}  // namespace

Server::Server(net::io_context& ioc, App& app)
    : ioc_(ioc), app_(app), acceptor_(ioc), max_connections_(connection_cap(open_file_limit())) {}

void Server::listen(const std::string& host, unsigned short port) {
  tcp::resolver resolver(ioc_);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) throw std::system_error(ec, "cannot resolve host '" + host + "'");
  std::system_error last(std::make_error_code(std::errc::address_not_available), "no address for '" + host + "'");
  for (const auto& entry : results) {
    tcp::acceptor acceptor(ioc_);
    const tcp::endpoint ep = entry.endpoint();
    acceptor.open(ep.protocol(), ec);
#ifdef _WIN32
    // On Windows SO_REUSEADDR lets a second program bind a port that is in
    // use; SO_EXCLUSIVEADDRUSE makes that bind fail, as it does elsewhere.
    if (!ec)
      acceptor.set_option(net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
#endif
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) {
      acceptor_ = std::move(acceptor);
      return;
    }
    last = std::system_error(ec, "error while attempting to bind on address " + ep.address().to_string() + ":" +
                                     std::to_string(port));
  }
  throw last;
}

void Server::start() {
  net::co_spawn(ioc_, accept_loop(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

std::uint64_t Server::track(std::function<void()> closer) {
  const auto id = next_id_++;
  connections_.emplace(id, std::move(closer));
  return id;
}

void Server::untrack(std::uint64_t id) { connections_.erase(id); }
void Server::untrack_now(std::uint64_t& id) {
  connections_.erase(id);
  id = 0;
}

net::awaitable<void> Server::accept_loop() {
  net::steady_timer pause(ioc_);
  auto pause_for = ACCEPT_PAUSE_FIRST;
  bool out_of_descriptors = false;  // one console line per episode
  bool at_capacity = false;
  while (!stopping_) {
    auto [ec, socket] = co_await acceptor_.async_accept(token);
    if (ec) {
      if (stopping_ || ec == net::error::operation_aborted) co_return;
      if (!is_out_of_resources(ec)) {
        std::cerr << "accept failed: " << ec.message() << std::endl;
        continue;
      }
      // The waiting connection stays queued, so accepting again at once
      // would fail at once: pause until descriptors are likely free again.
      if (!out_of_descriptors)
        std::cerr << "accept failed: " << ec.message() << "; pausing new connections" << std::endl;
      out_of_descriptors = true;
      pause.expires_after(pause_for);
      co_await pause.async_wait(token);
      pause_for = std::min<std::chrono::milliseconds>(pause_for * 2, ACCEPT_PAUSE_MAX);
      continue;
    }
    if (out_of_descriptors) std::cerr << "accepting new connections again" << std::endl;
    out_of_descriptors = false;
    pause_for = ACCEPT_PAUSE_FIRST;
    if (active_sessions_ >= max_connections_) {
      // Closed at once rather than left queued, so the queue cannot fill
      // with connections that would each wait for a slot.
      if (!at_capacity)
        std::cerr << "too many connections (" << active_sessions_ << "): closing new ones until some end"
                  << std::endl;
      at_capacity = true;
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    at_capacity = false;
    ++active_sessions_;
    net::co_spawn(ioc_, session(std::move(socket)), [this](std::exception_ptr e) {
      --active_sessions_;
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::cerr << "connection failed: " << ex.what() << std::endl;
      }
    });
  }
}

net::awaitable<void> Server::session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // The connection's closer is replaced by the channel's own once the
  // connection becomes a WebSocket; the guard untracks whichever is current.
  std::uint64_t current_id = track([&stream] {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  });
  struct Untrack {
    Server* s;
    std::uint64_t& id;
    ~Untrack() { s->untrack(id); }
  } untrack{this, current_id};

  for (bool first = true;; first = false) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(BODY_LIMIT);
    if (!first && buffer.size() == 0) {
      // Between requests: wait for the next one's first bytes.
      stream.expires_after(IDLE_TIMEOUT);
      auto [iec, in] = co_await stream.async_read_some(buffer.prepare(HEADER_LIMIT), token);
      if (iec) break;
      buffer.commit(in);
    }
    stream.expires_after(REQUEST_TIMEOUT);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, token);
    if (ec) {
      if (is_quiet_error(ec) || stopping_) break;
      http::status status = http::status::bad_request;
      std::string detail = "Bad request: " + ec.message();
      if (ec == http::error::header_limit) {
        status = http::status::request_header_fields_too_large;
        detail = "Request header fields too large";
      } else if (ec == http::error::body_limit) {
        status = http::status::payload_too_large;
        detail = "Request body too large";
      }
      auto res = make_json_response(11, false, status, json{{"detail", detail}});
      stream.expires_after(std::chrono::seconds(10));
      co_await http::async_write(stream, res, token);
      co_await lingering_close(stream);
      co_return;
    }
    Request req = parser.release();

    const auto host = req[http::field::host];
    if (!host_allowed(app_.info.allowed_hosts, host)) {
      auto res = make_json_response(req.version(), false, http::status::forbidden,
                                    json{{"detail", "Host not allowed"}});
      co_await http::async_write(stream, res, token);
      break;
    }

    const std::string_view path = path_of(req.target());
    if (websocket::is_upgrade(req)) {
      if (path != "/ws/logs") {
        auto res = make_json_response(req.version(), false, http::status::not_found, json{{"detail", "Not Found"}});
        co_await http::async_write(stream, res, token);
        break;
      }
      auto origin = req.find(http::field::origin);
      if (origin != req.end() && !origin_allowed(app_.info.allowed_hosts, origin->value())) {
        auto res = make_json_response(req.version(), false, http::status::forbidden,
                                      json{{"detail", "Origin not allowed"}});
        co_await http::async_write(stream, res, token);
        break;
      }
      untrack_now(current_id);
      co_await run_command_channel(std::move(stream), std::move(req), *app_.manager,
                                   [this, &current_id](std::function<void()> closer) {
                                     current_id = track(std::move(closer));
                                   });
      co_return;
    }

    std::optional<Response> res;
    if (req.method() == http::verb::get && path.starts_with("/static/")) {
      res.emplace(serve_static(app_, req, path.substr(std::string_view("/static/").size())));
    } else {
      try {
        res.emplace(co_await app_.router.dispatch(req, *app_.manager, app_.info));
      } catch (const std::exception& e) {
        std::cerr << describe_exception(e) << std::endl;
        res.emplace(error_response(req, http::status::internal_server_error, "Internal Server Error"));
      }
    }
    const bool keep_alive = res->keep_alive();
    stream.expires_after(WRITE_TIMEOUT);
    auto [wec, wn] = co_await beast::async_write(stream, std::move(*res), token);
    if (wec || !keep_alive || stopping_) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

void Server::shutdown() {
  if (stopping_) return;
  stopping_ = true;
  beast::error_code ec;
  acceptor_.close(ec);
  auto closers = connections_;
  for (auto& [id, close] : closers) close();
  net::co_spawn(ioc_, run_shutdown(), [this](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::cerr << "shutdown: " << ex.what() << std::endl;
      }
    }
    ioc_.stop();
  });
}

net::awaitable<void> Server::run_shutdown() {
  for (auto& hook : hooks_) co_await hook();
}

}  // namespace vintrel
