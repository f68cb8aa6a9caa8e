#include "support/http_client.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>

namespace vintrel::test {
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {
// Runs the io_context until the operation finishes or the timeout passes.
void run_for(net::io_context& ioc, std::chrono::milliseconds timeout, const char* what) {
  // run_for returns early when no work is left, which marks the context as stopped. If it is not
  // stopped afterwards, an operation was still pending when the time ran out.
  ioc.restart();
  ioc.run_for(timeout);
  if (!ioc.stopped()) {
    ioc.stop();
    throw std::runtime_error(std::string("timed out: ") + what);
  }
}
}  // namespace

HttpResponse http_request(unsigned short port, const std::string& method, const std::string& target,
                          const std::string& body, const Headers& headers) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  stream.socket().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) throw std::runtime_error("connect failed: " + ec.message());

  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  bool has_host = false, has_type = false;
  for (const auto& [k, v] : headers) {
    // Header names are case-insensitive, so "HOST" from the caller also suppresses the default.
    if (beast::iequals(k, "host")) has_host = true;
    if (beast::iequals(k, "content-type")) has_type = true;
    req.set(k, v);
  }
  if (!has_host) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!body.empty() && !has_type) req.set(http::field::content_type, "application/json");
  // Set after the caller's headers, so it overrides any Connection value given there.
  req.set(http::field::connection, "close");
  req.body() = body;
  // An empty POST or PUT still needs this call, which gives it Content-Length: 0.
  if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();

  HttpResponse out;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(1024 * 1024);
  beast::error_code wec, rec;
  // The read starts only once the write has succeeded. The callbacks refer to locals, which is
  // fine because this function stays in run_for until they finish or it throws.
  http::async_write(stream, req, [&](beast::error_code e, std::size_t) {
    wec = e;
    if (e) return;
    http::async_read(stream, buffer, parser, [&](beast::error_code e2, std::size_t) { rec = e2; });
  });
  run_for(ioc, std::chrono::seconds(120), target.c_str());
  if (wec) throw std::runtime_error("write failed: " + wec.message());
  if (rec) throw std::runtime_error("read failed: " + rec.message());
  auto& res = parser.get();
  out.status = res.result_int();
  for (const auto& field : res) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(field.value());
  }
  out.body = std::move(res.body());
  return out;
}

// Reads until the connection ends or the time is up, and neither case throws: the caller gets the
// bytes received so far, possibly none. A server that keeps the connection open therefore costs
// the full timeout.
std::string raw_request(unsigned short port, const std::string& bytes, int timeout_ms) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) throw std::runtime_error("connect failed: " + ec.message());
  std::string answer;
  std::array<char, 65536> buf{};
  std::function<void()> read_more = [&] {
    socket.async_read_some(net::buffer(buf), [&](beast::error_code e, std::size_t n) {
      // Appended before the error check so that bytes delivered with the final read are kept.
      answer.append(buf.data(), n);
      if (!e) read_more();
    });
  };
  net::async_write(socket, net::buffer(bytes), [&](beast::error_code e, std::size_t) {
    if (!e) read_more();
  });
  ioc.run_for(std::chrono::milliseconds(timeout_ms));
  return answer;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: bytes C3 A9 give
// "%C3%A9", and a space gives "%20". The unsigned type keeps c >> 4 within 0 to 15.
std::string url_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace vintrel::test
