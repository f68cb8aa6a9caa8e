/*
 * Posts a chat-completions request as JSON over HTTP or HTTPS, directly or through a proxy, and
 * gives the reply back parsed or as a stream. create() and create_stream() turn the body into text
 * and hand it to call(), which repeats attempt() until a 2xx answer, a failure not worth
 * repeating, the retry count or the total deadline ends the loop. attempt() opens a fresh
 * connection, with a tunnel and TLS where needed, and exchange() sends the request and reads the
 * answer. Connection and HTTP failures travel upward as Outcome values and become ChatError in
 * call(). The settings, the TLS context and what was learned about the service live in Impl, which
 * a running request keeps alive.
 */
#include "providers/chat_client.hpp"
#include "providers/url.hpp"
#include "base/text.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <random>
#include <vector>

#include "providers/event_stream.hpp"
#include "base/json_limits.hpp"
#include "base/platform.hpp"
#include "providers/tls_trust.hpp"
#include "providers/key_sealing.hpp"

namespace vintrel {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Limit in bytes (65536) for the header block of an answer, whether it comes from the service or
// from a proxy's CONNECT. Bodies have their own limit, options.max_reply_bytes.
constexpr std::size_t HEADER_LIMIT = 64 * 1024;

// The base URL's own path is kept as a prefix and its query moves behind the added path: path
// "/v1/" with query "a=b" gives "/v1/chat/completions?a=b". Trailing slashes go first, so "/v1"
// and "/v1/" give the same target and "/" gives no double slash.
std::string endpoint_target(const Url& base) {
  std::string path = base.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string target = path + "/chat/completions";
  if (!base.query.empty()) target += "?" + base.query;
  return target;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  const auto addr = net::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// ---------------------------------------------------------------------------
// Proxy settings

struct ProxyEnv {
  // Each value is kept with the name of the variable it came from, so that proxy_for() can tell
  // the user which setting is unusable.
  std::string http_var, http_value;
  std::string https_var, https_value;
  std::string no_proxy;
};

// The lower-case name wins, and a variable that is set but empty counts as unset, so the
// upper-case one is then tried. Two empty strings mean that neither holds a value.
std::pair<std::string, std::string> env_pair(const char* lower_name, const char* upper_name) {
  if (const char* v = std::getenv(lower_name); v && *v) return {lower_name, v};
  if (const char* v = std::getenv(upper_name); v && *v) return {upper_name, v};
  return {};
}

ProxyEnv read_proxy_env() {
  ProxyEnv env;
  std::tie(env.http_var, env.http_value) = env_pair("http_proxy", "HTTP_PROXY");
  std::tie(env.https_var, env.https_value) = env_pair("https_proxy", "HTTPS_PROXY");
  env.no_proxy = env_pair("no_proxy", "NO_PROXY").second;
  return env;
}

// Goes through the comma-separated list and stops at the first entry that covers the target. An
// entry without a port covers every port; an entry with one must equal the target's port as text.
// A plain "example.com" covers "example.com" and "api.example.com" but not "myexample.com",
// because the suffix is compared with its dot.
bool no_proxy_matches(const std::string& no_proxy, const Url& target) {
  size_t start = 0;
  // The last entry sets `end` to the size and `start` one past it, which ends the loop; an empty
  // list gives one empty entry and no match.
  while (start <= no_proxy.size()) {
    size_t end = no_proxy.find(',', start);
    if (end == std::string::npos) end = no_proxy.size();
    std::string entry = ascii_lower(trim_ascii(std::string_view(no_proxy).substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string port;
    if (entry.front() == '[') {  // [v6]:port
      const auto close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
      // The brackets are dropped because target.host is compared without them: "[::1]:8080"
      // becomes "::1" with port "8080".
      entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      // Exactly one colon means "host:port". An entry with more colons and no brackets is a bare
      // IPv6 address and stays whole.
      const auto colon = entry.find(':');
      port = entry.substr(colon + 1);
      entry.resize(colon);
    }
    if (!port.empty() && port != target.port) continue;
    // "*.example.com" becomes ".example.com", so both spellings share the test below, which
    // accepts subdomains and also "example.com" itself.
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.starts_with(".")) {
      if (target.host.ends_with(entry) || target.host == entry.substr(1)) return true;
    } else if (target.host == entry || target.host.ends_with("." + entry)) {
      return true;
    }
  }
  return false;
}

// A proxy chosen for one target, with its credentials already in the form the Proxy-Authorization
// header takes.
struct Proxy {
  Url url;
  std::string authorization;  // "Basic ..." or empty
};

// The proxy for a target, std::nullopt for a direct connection; throws
// ChatError for a proxy setting that cannot be used.
std::optional<Proxy> proxy_for(const ProxyEnv& env, const Url& target) {
  // The variable is chosen by the scheme of the service, not of the proxy: an HTTPS service uses
  // https_proxy even though the proxy itself is spoken to in plain HTTP.
  const std::string& var = target.https ? env.https_var : env.http_var;
  const std::string& value = target.https ? env.https_value : env.http_value;
  // Loopback services are reached directly whatever the variables say, since a proxy on another
  // machine would look for them on itself.
  if (value.empty() || is_loopback_host(target.host) || no_proxy_matches(env.no_proxy, target)) return std::nullopt;
  // A setting without a scheme, such as "proxy.local:3128", is accepted here, unlike a base URL in
  // the constructor.
  auto url = parse_url(value, /*allow_no_scheme=*/true);
  // Only plain-HTTP proxies are spoken to; the tunnel carries TLS end to end.
  if (!url || url->https) throw ChatError("Invalid proxy setting in " + var);
  Proxy proxy{*url, {}};
  if (!url->userinfo.empty()) {
    // Credentials inside a URL are percent-encoded, so a password written "p%40ss" must become
    // "p@ss" before it is encoded again for the header.
    auto creds = percent_decode(url->userinfo);
    if (!creds) throw ChatError("Invalid proxy setting in " + var);
    // Basic credentials are "user:password"; a user name alone gets the colon with an empty
    // password behind it.
    if (creds->find(':') == std::string::npos) *creds += ":";
    proxy.authorization = "Basic " + [&] {
      // Basic authentication uses the standard base64 alphabet, so the "-" and "_" of the URL-safe
      // one are turned into "+" and "/".
      std::string b = fernet::b64_encode(*creds);
      std::replace(b.begin(), b.end(), '-', '+');
      std::replace(b.begin(), b.end(), '_', '/');
      return b;
    }();
  }
  return proxy;
}

// ---------------------------------------------------------------------------
// One attempt

struct Outcome {
  // Transport failure (no complete answer): set when `error` is not empty.
  std::string error;
  // Whether call() may try again. total_timeout overrules it: the deadline covers the whole call,
  // so no time is left for another attempt.
  bool retryable = false;
  bool total_timeout = false;
  // Complete answer.
  int status = 0;
  // Body of an answer that was not an event stream. For a status outside 2xx, call() takes the
  // service's error message from it.
  std::string body;
  // The three retry headers are kept as raw text, empty when absent. named_wait() reads the first
  // two; call() compares should_retry, already in lower case, with "true" and "false".
  std::string retry_after;
  std::string retry_after_ms;
  std::string should_retry;
  // A streamed request whose 2xx answer was an event stream: the stream
  // (complete or cut) is in the caller's CompletionStream, `body` is empty.
  bool streamed = false;
  // Why the transport stopped an event stream early ("" when it did not).
  std::string stream_cut;
};

// `error` must not be empty: call() takes an empty one to mean that a complete answer arrived and
// then looks at the status.
Outcome transport_failure(std::string error, bool retryable) {
  Outcome o;
  o.error = std::move(error);
  o.retryable = retryable;
  return o;
}

// `retryable` stays false and `total_timeout` is set, which makes call() stop at once. A connect
// phase that ran out of its own shorter limit is reported by connect_failure() instead.
Outcome timed_out() {
  Outcome o;
  o.error = "Request timed out.";
  o.total_timeout = true;
  return o;
}

// Tells whether text can stand in a header value. A CR or LF in the key would end the
// Authorization line and begin another, so control characters other than tab are refused. The cast
// to unsigned matters: where char is signed, byte 0xE9 would be negative and would wrongly count
// as below 0x20.
bool header_value_ok(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

}  // namespace

// State behind a ChatClient, held by shared_ptr so that a request can outlive the client object
// that started it. `url` is empty when the base URL was unusable; create() and create_stream()
// test that first, and the methods below them use it unchecked.
struct ChatClient::Impl {
  std::string api_key;
  std::string base_url;
  std::optional<Url> url;
  ChatClientOptions options;
  ProxyEnv proxy_env;
  std::unique_ptr<ssl::context> tls;  // made on the first HTTPS request

  // Builds the context on first use and stores it once it is fully set up: if loading
  // extra_ca_file throws, `tls` stays empty and the next HTTPS request starts over. Later
  // connections share the stored context. The extra file adds to the system's roots and does not
  // replace them.
  ssl::context& tls_context() {
    if (!tls) {
      auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
      use_system_trust_roots(ctx->native_handle());
      if (!options.extra_ca_file.empty()) ctx->load_verify_file(options.extra_ca_file);
      ctx->set_verify_mode(ssl::verify_peer);
      tls = std::move(ctx);
    }
    return *tls;
  }

  // Set once a service has refused "stream_options": later streams do not ask.
  bool stream_options_refused = false;

  net::awaitable<json> create(json body);
  net::awaitable<StreamedReply> create_stream(json body, StreamObserver observer);
  // Sends `payload` with the retry policy; gives the 2xx outcome or throws
  // ChatError. With `sink`, a 2xx event stream is fed to it as it arrives.
  net::awaitable<Outcome> call(const std::string& payload, CompletionStream* sink);
  // One connection from name lookup to answer. `payload` and `sink` are borrowed from the frame of
  // create() or create_stream(), which stays suspended until the call is over.
  net::awaitable<Outcome> attempt(const std::string& payload, Clock::time_point deadline, CompletionStream* sink);
  // A template so that the same code serves a bare TCP stream and a TLS stream; get_lowest_layer()
  // reaches the TCP layer that holds the timer and the socket in both.
  template <class Stream>
  net::awaitable<Outcome> exchange(Stream& stream, const std::string& target, const std::string& payload,
                                   Clock::time_point deadline, const std::string& proxy_authorization,
                                   CompletionStream* sink);
  template <class Stream>
  net::awaitable<Outcome> read_streamed(Stream& stream, Clock::time_point deadline, CompletionStream& sink);
};

namespace {

// A connect-phase failure: a time-out is the total one when the deadline has
// passed, else the per-attempt connect time-out.
Outcome connect_failure(const boost::system::error_code& ec, const std::string& what, Clock::time_point deadline) {
  // The connect phase runs under the earlier of two limits, so the clock tells which one fired. If
  // only the connect limit has passed, a further attempt may still succeed and the failure is
  // retryable.
  if (ec == beast::error::timeout) {
    if (Clock::now() >= deadline) return timed_out();
    return transport_failure("Connection error: " + what + " timed out", true);
  }
  return transport_failure("Connection error: " + what + " failed: " + ec.message(), true);
}

}  // namespace

// Reads the answer to a request that asked for a stream. The header decides the path: a 2xx event
// stream goes to `sink` piece by piece, and any other answer is gathered in `body` as if no stream
// had been asked for. Once an event stream has begun, a broken connection is no longer a failure
// to retry but a cut, noted in `stream_cut`, because the observer may already have seen part of
// the text.
template <class Stream>
net::awaitable<Outcome> ChatClient::Impl::read_streamed(Stream& stream, Clock::time_point deadline,
                                                       CompletionStream& sink) {
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(HEADER_LIMIT);
  parser.body_limit(options.max_reply_bytes);
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  (void)hn;
  if (hec) {
    if (hec == beast::error::timeout) co_return timed_out();
    // A connection closed at this point has given the sink nothing, so the request can be repeated
    // without showing any text twice.
    if (hec == http::error::end_of_stream || hec == http::error::partial_message || hec == net::error::eof ||
        hec == net::error::connection_reset || hec == ssl::error::stream_truncated)
      co_return transport_failure("Connection error: the service closed the connection before a complete answer",
                                  true);
    co_return transport_failure("Connection error: reading the answer failed: " + hec.message(), true);
  }
  auto& res = parser.get();
  Outcome o;
  o.status = static_cast<int>(res.result_int());
  o.retry_after = std::string(res["retry-after"]);
  o.retry_after_ms = std::string(res["retry-after-ms"]);
  o.should_retry = ascii_lower(std::string(res["x-should-retry"]));
  const std::string content_type = ascii_lower(std::string(res[http::field::content_type]));
  o.streamed = o.status >= 200 && o.status < 300 && content_type.starts_with("text/event-stream");

  // The body in pieces as they come: an event stream goes to the sink at
  // once (a token must not wait for a buffer to fill); any other body is
  // kept whole, within the reply cap.
  std::array<char, 16 * 1024> piece;
  std::string cut;
  while (!parser.is_done()) {
    // The parser writes into this buffer and moves both members forward as it does, so they must
    // be set again before each read.
    res.body().data = piece.data();
    res.body().size = piece.size();
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
    (void)n;
    // need_buffer says that `piece` is full, not that anything went wrong; the next round offers
    // the space again.
    if (ec == http::error::need_buffer) ec = {};
    // After the read, `size` holds the space left over: 16384 offered and 16184 left means that
    // 200 bytes arrived. They are used before `ec` is looked at, so data delivered together with
    // an error is not lost.
    const std::size_t got = piece.size() - res.body().size;
    if (got) {
      if (o.streamed) {
        sink.feed(std::string_view(piece.data(), got));
        // The sink has its end marker or has failed, so the rest of the body is of no use and the
        // connection is closed below without reading it.
        if (sink.done() || !sink.failure().empty()) break;
      } else {
        o.body.append(piece.data(), got);
      }
    }
    if (!ec) continue;
    if (ec == ssl::error::stream_truncated && parser.is_done()) break;
    // An aborted operation means that the request was cancelled from this side, so it is neither
    // retried nor reported as a cut stream.
    if (ec == net::error::operation_aborted) co_return transport_failure("Connection error: cancelled", false);
    if (!o.streamed) {
      if (ec == beast::error::timeout) co_return timed_out();
      if (ec == http::error::body_limit)
        co_return transport_failure(
            "The service's reply exceeds " + std::to_string(options.max_reply_bytes) + " bytes", false);
      co_return transport_failure("Connection error: the service closed the connection before a complete answer",
                                  true);
    }
    if (ec == beast::error::timeout)
      cut = "the time limit of the request passed";
    else if (ec == http::error::body_limit)
      cut = "the reply exceeds " + std::to_string(options.max_reply_bytes) + " bytes";
    else
      cut = "the service closed the connection (" + ec.message() + ")";
    break;
  }
  if (o.streamed) {
    // The sink is told that the body ended only when HTTP itself says it is complete. After a cut,
    // it keeps its unfinished state and the reason goes into `stream_cut`.
    if (cut.empty() && parser.is_done()) sink.end_of_body();
    // The stream's own failure, else the transport's reason for a cut.
    if (!cut.empty() && sink.failure().empty() && !sink.done()) o.stream_cut = cut;
  }
  // The answer is already in hand, so errors while closing change nothing. The TCP socket is
  // closed directly, also under TLS, without waiting for the peer's closing message.
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(stream).close();
  co_return o;
}

// Sends the request on a connection that is ready for it and reads the answer, through
// read_streamed() when there is a sink. `target` is a path, or an absolute URL when a plain-HTTP
// proxy is used. `proxy_authorization` is empty on a tunnel, where the proxy got its credentials
// with CONNECT and the service must not see them.
template <class Stream>
net::awaitable<Outcome> ChatClient::Impl::exchange(Stream& stream, const std::string& target,
                                                   const std::string& payload, Clock::time_point deadline,
                                                   const std::string& proxy_authorization, CompletionStream* sink) {
  http::request<http::string_body> req{http::verb::post, target, 11};
  if (!proxy_authorization.empty()) req.set(http::field::proxy_authorization, proxy_authorization);
  // Names the service even when the connection goes to a proxy.
  req.set(http::field::host, url->authority());
  req.set(http::field::user_agent, std::string("Vintrel/") + VERSION);
  req.set(http::field::authorization, "Bearer " + api_key);
  req.set(http::field::content_type, "application/json");
  // JSON is accepted for a stream as well, since errors and services that do not stream answer
  // with a plain JSON body.
  req.set(http::field::accept, sink ? "text/event-stream, application/json" : "application/json");
  // Each attempt has its own connection and closes it afterwards, so there is no idle connection
  // that the service could have dropped meanwhile.
  req.set(http::field::connection, "close");
  req.body() = payload;
  // Sets Content-Length from the body, so it has to follow the assignment of the body.
  req.prepare_payload();

  // Replaces the shorter connect limit set in attempt(): from here on a slow model may use all the
  // time that is left for the call.
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [wec, wn] = co_await http::async_write(stream, req, use_tuple);
  (void)wn;
  if (wec) {
    if (wec == beast::error::timeout) co_return timed_out();
    co_return transport_failure("Connection error: sending the request failed: " + wec.message(), true);
  }
  if (sink) {
    Outcome outcome = co_await read_streamed(stream, deadline, *sink);
    co_return outcome;
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(HEADER_LIMIT);
  parser.body_limit(options.max_reply_bytes);
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, use_tuple);
  (void)rn;
  // Some servers drop the TCP connection without the closing TLS message, which shows as
  // stream_truncated. That is accepted when the parser already holds the whole message; otherwise
  // the answer is incomplete and is treated as a closed connection.
  if (rec && !(rec == ssl::error::stream_truncated && parser.is_done())) {
    if (rec == beast::error::timeout) co_return timed_out();
    // Not retryable: the same request would most likely bring a reply of the same kind, again too
    // large.
    if (rec == http::error::body_limit)
      co_return transport_failure("The service's reply exceeds " + std::to_string(options.max_reply_bytes) + " bytes",
                                  false);
    if (rec == http::error::end_of_stream || rec == http::error::partial_message || rec == net::error::eof ||
        rec == net::error::connection_reset || rec == ssl::error::stream_truncated)
      co_return transport_failure("Connection error: the service closed the connection before a complete answer",
                                  true);
    co_return transport_failure("Connection error: reading the answer failed: " + rec.message(), true);
  }
  auto& res = parser.get();
  Outcome o;
  o.status = static_cast<int>(res.result_int());
  o.body = std::move(res.body());
  o.retry_after = std::string(res["retry-after"]);
  o.retry_after_ms = std::string(res["retry-after-ms"]);
  o.should_retry = ascii_lower(std::string(res["x-should-retry"]));

  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(stream).close();
  co_return o;
}

// Connects to the service or its proxy, adds a tunnel and TLS for HTTPS, and passes the ready
// stream to exchange(). Most failures come back as an Outcome that says whether a retry makes
// sense. An unusable proxy setting is thrown by proxy_for() as ChatError instead and leaves call()
// at once, since repeating would not change it.
net::awaitable<Outcome> ChatClient::Impl::attempt(const std::string& payload, Clock::time_point deadline,
                                                  CompletionStream* sink) {
  auto ex = co_await net::this_coro::executor;
  std::optional<Proxy> proxy = proxy_for(proxy_env, *url);
  // The machine the TCP connection goes to; `*url` remains the service that the request and the
  // certificate are about. The reference may point into `proxy`, which therefore has to stay
  // unchanged.
  const Url& peer = proxy ? proxy->url : *url;

  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(peer.host, peer.port, use_tuple);
  if (rec) co_return transport_failure("Connection error: cannot resolve '" + peer.host + "': " + rec.message(), true);
  // Time spent on the name lookup counts against the whole call.
  if (Clock::now() >= deadline) co_return timed_out();

  // Covers connecting, the proxy's CONNECT and the TLS handshake together. With a connect limit of
  // 10 s and 4 s left of the call, all of them must fit into 4 s.
  const auto connect_deadline = std::min(deadline, Clock::now() + options.connect_timeout);
  beast::tcp_stream tcp(ex);
  tcp.expires_at(connect_deadline);
  auto [cec, ep] = co_await tcp.async_connect(endpoints, use_tuple);
  (void)ep;
  if (cec) co_return connect_failure(cec, "connecting to " + peer.authority(), deadline);

  if (!url->https) {
    // Plain HTTP: straight to the service, or through the proxy with the
    // absolute URL as the request target.
    const std::string target =
        proxy ? "http://" + url->authority() + endpoint_target(*url) : endpoint_target(*url);
    // Named locals, not temporaries, go into co_await expressions: GCC 12
    // mishandles temporaries made by a conditional inside them.
    std::string proxy_authorization;
    if (proxy) proxy_authorization = proxy->authorization;
    Outcome outcome = co_await exchange(tcp, target, payload, deadline, proxy_authorization, sink);
    co_return outcome;
  }

  if (proxy) {
    // A CONNECT target needs its port written out, even the default one: "example.com:443".
    const std::string authority = url->host_for_header() + ":" + url->port;
    http::request<http::empty_body> creq{http::verb::connect, authority, 11};
    creq.set(http::field::host, authority);
    creq.set(http::field::user_agent, std::string("Vintrel/") + VERSION);
    if (!proxy->authorization.empty()) creq.set(http::field::proxy_authorization, proxy->authorization);
    auto [wec, wn] = co_await http::async_write(tcp, creq, use_tuple);
    (void)wn;
    if (wec) co_return connect_failure(wec, "talking to the proxy", deadline);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body: the tunnel follows
    parser.header_limit(HEADER_LIMIT);
    auto [pec, pn] = co_await http::async_read_header(tcp, buffer, parser, use_tuple);
    (void)pn;
    if (pec) co_return connect_failure(pec, "talking to the proxy", deadline);
    const int status = static_cast<int>(parser.get().result_int());
    // Retrying can help against an overloaded proxy, but not against 407, which asks for
    // credentials: the next attempt would send the same ones.
    if (status != 200)
      co_return transport_failure("Connection error: the proxy refused the tunnel with status " +
                                      std::to_string(status),
                                  status != 407);
  }

  // Takes over the connected socket, through the tunnel if there is one; `tcp` must not be used
  // after this.
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp), tls_context());
  boost::system::error_code addr_ec;
  // The TLS server name may hold a host name but not an address, so it is set only when the host
  // does not parse as an address literal. Servers with several names need it to pick their
  // certificate.
  net::ip::make_address(url->host, addr_ec);
  if (addr_ec && !SSL_set_tlsext_host_name(stream.native_handle(), url->host.c_str()))
    co_return transport_failure("Connection error: cannot set the TLS server name", false);
  // Host-name check on top of the chain check; a mismatch is recorded as such
  // so that the error text names it.
  stream.set_verify_callback([check = ssl::host_name_verification(url->host)](bool preverified,
                                                                             ssl::verify_context& ctx) mutable {
    // Called for the certificates of the chain in turn. The error is replaced only where the chain
    // check had passed and the name check failed, so an earlier fault such as an expired
    // certificate keeps its own text.
    const bool ok = check(preverified, ctx);
    if (preverified && !ok) X509_STORE_CTX_set_error(ctx.native_handle(), X509_V_ERR_HOSTNAME_MISMATCH);
    return ok;
  });
  beast::get_lowest_layer(stream).expires_at(connect_deadline);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (hec) {
    if (hec == beast::error::timeout) co_return connect_failure(hec, "the TLS handshake", deadline);
    std::string detail = hec.message();
    // The handshake error alone says little more than that verification failed; the verify result
    // adds the cause, such as an expired certificate or a host name mismatch.
    const long verify = SSL_get_verify_result(stream.native_handle());
    if (verify != X509_V_OK) detail += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    // A certificate or protocol refusal will not change on a retry.
    const bool tls_refusal = hec.category() == net::error::get_ssl_category();
    co_return transport_failure("Connection error: TLS handshake with " + url->host + " failed: " + detail,
                                !tls_refusal);
  }
  // Where the system judges the chain after the handshake (Windows).
  net::awaitable<std::optional<std::string>> chain_check = check_server_chain(stream.native_handle(), url->host);
  if (const auto refusal = co_await std::move(chain_check))
    co_return transport_failure("Connection error: TLS handshake with " + url->host + " failed: " + *refusal, false);
  const std::string target = endpoint_target(*url);
  const std::string no_proxy_authorization;
  Outcome outcome = co_await exchange(stream, target, payload, deadline, no_proxy_authorization, sink);
  co_return outcome;
}

namespace {

// Extracts the service's own error message from an error answer's body.
std::string service_message(const std::string& body) {
  const json j = parse_json_or_discarded(body);
  if (!j.is_discarded()) {
    if (j.is_object()) {
      if (auto e = j.find("error"); e != j.end()) {
        if (e->is_object()) {
          if (auto m = e->find("message"); m != e->end() && m->is_string()) return m->get<std::string>();
        } else if (e->is_string()) {
          return e->get<std::string>();
        }
      }
      for (const char* name : {"message", "detail"})
        if (auto m = j.find(name); m != j.end() && m->is_string()) return m->get<std::string>();
    }
    if (j.is_string()) return j.get<std::string>();
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  std::string text(trim_ascii(body));
  if (text.size() > 500) text = text.substr(0, 500) + "...";
  return text;
}

// Wait named by the answer, when it is one to honour.
std::optional<std::chrono::milliseconds> named_wait(const Outcome& o, std::chrono::milliseconds limit) {
  std::optional<double> ms;
  if (!o.retry_after_ms.empty()) {
    char* end = nullptr;
    const double v = std::strtod(o.retry_after_ms.c_str(), &end);
    if (end && *end == '\0' && std::isfinite(v)) ms = v;
  }
  if (!ms && !o.retry_after.empty()) {
    char* end = nullptr;
    const double v = std::strtod(o.retry_after.c_str(), &end);
    if (end && *end == '\0' && std::isfinite(v)) {
      ms = v * 1000.0;
    } else {
      // An HTTP date in UTC, read the same way on every system (strptime and
      // timegm are POSIX only).
      std::tm tm{};
      std::istringstream in(o.retry_after);
      in.imbue(std::locale::classic());
      in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S");
      if (!in.fail()) {
        namespace chr = std::chrono;
        // std::tm counts years from 1900 and months from 0, so tm_year 100 with tm_mon 0 is
        // January 2000. Calendar types keep the result in UTC, where mktime would apply the local
        // time zone.
        const chr::sys_days day = chr::year{tm.tm_year + 1900} / chr::month{static_cast<unsigned>(tm.tm_mon + 1)} /
                                  chr::day{static_cast<unsigned>(tm.tm_mday)};
        const chr::sys_seconds when = day + chr::hours{tm.tm_hour} + chr::minutes{tm.tm_min} + chr::seconds{tm.tm_sec};
        const auto now = chr::time_point_cast<chr::seconds>(chr::system_clock::now());
        ms = static_cast<double>((when - now).count()) * 1000.0;
      }
    }
  }
  // A wait of zero, one in the past, or one above `limit` is not honoured, and call() then uses
  // its own backoff.
  if (!ms || *ms <= 0 || *ms > static_cast<double>(limit.count())) return std::nullopt;
  // Rounded up so that the retry does not come before the time named: 1500.2 ms becomes 1501 ms.
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(*ms)));
}

// Doubles the wait with each retry up to max_backoff, then takes off up to a quarter at random so
// that clients that failed together do not return together. With a first wait of 500 ms and a cap
// of 8000 ms, retry 2 starts from 500 * 4 = 2000 and waits between 1500 and 2000 ms.
std::chrono::milliseconds backoff(int retry, const ChatClientOptions& options) {
  static std::mt19937 rng{std::random_device{}()};
  const double base = std::min(static_cast<double>(options.initial_backoff.count()) * std::pow(2.0, retry),
                               static_cast<double>(options.max_backoff.count()));
  const double jitter = 1.0 - 0.25 * std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  return std::chrono::milliseconds(static_cast<long long>(base * jitter));
}

}  // namespace

// Joins the failures of one call into a single message. A single failure is given as it is, three
// equal ones give "3 attempts, each: E", and differing ones give "3 attempts; first: A; last: C",
// where those in between are left out.
std::string attempts_report(const std::vector<std::string>& errors) {
  if (errors.empty()) return {};
  if (errors.size() == 1) return errors.front();
  const std::string count = std::to_string(errors.size()) + " attempts";
  if (std::all_of(errors.begin(), errors.end(), [&](const std::string& e) { return e == errors.front(); }))
    return count + ", each: " + errors.front();
  return count + "; first: " + errors.front() + "; last: " + errors.back();
}

// The retry loop. One deadline, fixed at the start, covers all attempts and the waits between
// them. The attempts can share one sink because it is fed only by a 2xx event stream, and no
// attempt follows once that has begun.
net::awaitable<Outcome> ChatClient::Impl::call(const std::string& payload, CompletionStream* sink) {
  const auto deadline = Clock::now() + options.total_timeout;
  auto ex = co_await net::this_coro::executor;

  // The first failure is often the real cause (a dropped connection) while
  // the last one is a consequence (refused while the service restarts), so a
  // call that fails after retries reports both.
  std::vector<std::string> errors;
  // Adds the final failure to the list and builds the exception for the caller to throw. Status 0
  // marks a failure without an HTTP answer.
  auto fail = [&errors](std::string last, int status) {
    errors.push_back(std::move(last));
    return ChatError(attempts_report(errors), status);
  };
  for (int retry = 0;; ++retry) {
    Outcome o = co_await attempt(payload, deadline, sink);
    std::string error;
    bool retryable = false;
    int status = 0;
    if (!o.error.empty()) {
      if (o.total_timeout) throw fail(o.error, 0);
      error = o.error;
      retryable = o.retryable;
    } else if (o.status >= 200 && o.status < 300) {
      // Also returned for a stream that was cut: its `error` is empty, and create_stream() reports
      // the cut.
      co_return o;
    } else {
      status = o.status;
      // A service may quote the key it refused: it never reaches a message.
      const std::string message = o.body.empty() ? std::string() : mask_secret(service_message(o.body), api_key);
      error = "Error code: " + std::to_string(o.status) + (message.empty() ? "" : " - " + message);
      // The service's own x-should-retry header goes before the status. Without it, time-outs,
      // conflicts, rate limits and server errors are repeated, while other refusals such as 400 or
      // 401 are final.
      if (o.should_retry == "true")
        retryable = true;
      else if (o.should_retry == "false")
        retryable = false;
      else
        retryable = o.status == 408 || o.status == 409 || o.status == 429 || o.status >= 500;
    }
    // `retry` counts from 0, so max_retries of 2 allows three attempts in all.
    if (!retryable || retry >= options.max_retries) throw fail(error, status);
    const auto wait = named_wait(o, options.max_retry_after).value_or(backoff(retry, options));
    // A wait that would reach the deadline is not begun, so the caller gets the real error now
    // rather than a time-out later.
    if (Clock::now() + wait >= deadline) throw fail(error, status);
    errors.push_back(std::move(error));
    net::steady_timer timer(ex, wait);
    co_await timer.async_wait(use_tuple);
  }
}

namespace {
// Parses a complete 2xx body and turns both kinds of parse failure into ChatError, so callers have
// one exception type to handle. It runs after call(), so an unreadable reply is not requested
// again.
json parse_reply(const Outcome& o) {
  try {
    return parse_json_limited(o.body);
  } catch (const JsonTooDeep& e) {
    throw ChatError(std::string("The service's reply is not usable: ") + e.what(), o.status);
  } catch (const json::exception& e) {
    throw ChatError(std::string("The service's reply is not valid JSON: ") + e.what(), o.status);
  }
}

// Whether a refusal of a request that asked for the usage chunk may be the
// service not knowing "stream_options": the statuses of a request it did not
// understand, or any client error whose message names the member. Refusals
// of the key, the address or the rate are not.
bool refuses_stream_options(const ChatError& e) {
  // A failure without an HTTP answer has status 0 and is ruled out by the range test. 400 and 422
  // count whatever their message says, so a request refused for another reason is sent once more
  // before its error is reported.
  const int status = e.status();
  if (status < 400 || status >= 500) return false;
  if (status == 400 || status == 422) return true;
  if (status == 401 || status == 403 || status == 404 || status == 408 || status == 409 || status == 429)
    return false;
  return std::string_view(e.what()).find("stream_options") != std::string_view::npos;
}
}  // namespace

// The checks come before any connection is made, so a bad base URL or key fails at once and is not
// retried. Invalid UTF-8 in the prompt is replaced, because dump() would otherwise throw.
net::awaitable<json> ChatClient::Impl::create(json body) {
  if (!url) throw ChatError("Invalid base URL '" + base_url + "'");
  if (!header_value_ok(api_key)) throw ChatError("The API key holds characters that cannot be sent in an HTTP header");
  const std::string payload = body.dump(-1, ' ', false, json::error_handler_t::replace);
  Outcome o = co_await call(payload, nullptr);
  co_return parse_reply(o);
}

// Asks for a stream and gives one StreamedReply whichever way the service answers. A refusal or a
// failed connection throws ChatError, while a stream that was cut comes back with `complete`
// false, so the caller can still charge for what arrived.
net::awaitable<StreamedReply> ChatClient::Impl::create_stream(json body, StreamObserver observer) {
  if (!url) throw ChatError("Invalid base URL '" + base_url + "'");
  if (!header_value_ok(api_key)) throw ChatError("The API key holds characters that cannot be sent in an HTTP header");
  body["stream"] = true;
  // A refusal seen by an earlier request of this client spares this one the failed round.
  if (stream_options_refused) body.erase("stream_options");
  for (int round = 0;; ++round) {
    const bool asks_usage = body.contains("stream_options");
    const std::string payload = body.dump(-1, ' ', false, json::error_handler_t::replace);
    // Each round has a new sink. `observer` is passed without being moved, because a second round
    // or the single-JSON branch below may still need it.
    CompletionStream sink(observer, options.max_event_bytes);
    Outcome o;
    try {
      o = co_await call(payload, &sink);
    } catch (const ChatError& e) {
      // The request is repeated without the member at most once; other errors, and those of the
      // second round, go to the caller unchanged.
      if (!asks_usage || round > 0 || !refuses_stream_options(e)) throw;
      // Asked once more without the usage chunk; the price is then estimated.
      stream_options_refused = true;
      body.erase("stream_options");
      continue;
    }
    if (!o.streamed) {
      // The service answered with one JSON completion instead of a stream.
      StreamedReply whole;
      whole.reply = parse_reply(o);
      whole.complete = true;
      whole.usage_asked = asks_usage;
      if (whole.reply.is_object()) {
        if (auto choices = whole.reply.find("choices"); choices != whole.reply.end() && choices->is_array() &&
                                                        !choices->empty() && (*choices)[0].is_object()) {
          // value() returns a new object, which the const reference keeps alive to the end of the
          // block; `text` points into it and stays valid while the observer runs.
          const json& message = (*choices)[0].value("message", json::object());
          if (message.is_object() && message.contains("content") && message["content"].is_string()) {
            const std::string& text = message["content"].get_ref<const std::string&>();
            whole.content_bytes = text.size();
            // The whole text goes out as one delta, so an observer sees the reply here too.
            if (observer) observer(StreamDelta{text, 0});
          }
        }
      }
      co_return whole;
    }
    // An error the service sent inside its stream is thrown with the 2xx status of the answer. It
    // is not retried, since call() has already returned.
    if (sink.service_error()) throw ChatError(sink.failure(), o.status);
    StreamedReply reply = sink.result();
    // The transport knows why the connection ended, so its reason replaces the sink's, but only
    // for a reply that is incomplete.
    if (!reply.complete && !o.stream_cut.empty()) reply.cut_reason = o.stream_cut;
    reply.usage_asked = asks_usage;
    co_return reply;
  }
}

// Does not throw for an unusable base URL: `url` stays empty and the first request reports it. An
// absent base_url means the default endpoint, while an empty string is taken as given. The proxy
// variables are read once here, so a later change to them needs a new client.
ChatClient::ChatClient(std::string api_key, std::optional<std::string> base_url, ChatClientOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->api_key = std::move(api_key);
  impl_->base_url = base_url ? *base_url : DEFAULT_BASE_URL;
  impl_->url = parse_url(impl_->base_url);
  if (impl_->url && !impl_->url->userinfo.empty()) impl_->url.reset();  // credentials belong in the key
  impl_->options = std::move(options);
  impl_->proxy_env = read_proxy_env();
}

ChatClient::~ChatClient() = default;

const std::string& ChatClient::api_key() const { return impl_->api_key; }
const std::string& ChatClient::base_url() const { return impl_->base_url; }

// The full address requests go to, built with the same endpoint_target() that the requests use.
// For an unusable base URL, it gives the text as it was configured.
std::string ChatClient::endpoint() const {
  if (!impl_->url) return impl_->base_url;
  const Url& u = *impl_->url;
  return (u.https ? "https://" : "http://") + u.authority() + endpoint_target(u);
}

net::awaitable<json> ChatClient::create(json body) const {
  // The call holds its own reference, so a reload that replaces this client
  // does not pull the state from under a waiting request.
  std::shared_ptr<Impl> impl = impl_;
  co_return co_await impl->create(std::move(body));
}

// An awaitable starts running when it is awaited, so this object must still exist at that moment.
// From then on `impl` holds the state and the object itself is not touched again.
net::awaitable<StreamedReply> ChatClient::create_stream(json body, StreamObserver observer) const {
  std::shared_ptr<Impl> impl = impl_;
  co_return co_await impl->create_stream(std::move(body), std::move(observer));
}

}  // namespace vintrel
