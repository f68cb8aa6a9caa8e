/*
 * Runs a scripted HTTP or HTTPS endpoint whose connections are coroutines driven by one background
 * thread. A connection passes from accept_loop to serve, which does any TLS handshake, and on to
 * session, which records each request before choosing a scripted, generated or default answer.
 * That answer leaves as a single reply or, through stream_answer, as paced server-sent events,
 * while a CONNECT on a plain connection turns into a byte tunnel. Calling threads and the server
 * thread share the script, settings and records under one mutex, and a condition variable wakes
 * waiting callers. TLS setup and the listening socket must be ready before the thread starts.
 */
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
#include <functional>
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

// The cast to unsigned char matters because std::tolower is undefined for negative values, which a
// plain char holding a non-ASCII byte can have.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

// The total is the sum of the other two, 1200 + 3400 = 4600; keep them consistent when changing
// one.
json ChatAnswer::default_usage() {
  return json{{"prompt_tokens", 1200}, {"completion_tokens", 3400}, {"total_tokens", 4600}};
}

// Id, creation time and model are fixed, so equal arguments give an equal body. A null usage
// leaves the member out altogether instead of writing "usage": null.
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

// The content becomes JSON inside a JSON string: {"a":1} is sent as "content": "{\"a\":1}", so a
// client has to parse twice, first the reply and then the content.
ChatAnswer ChatAnswer::completion_json(const json& content, const json& usage) {
  return completion_text(content.dump(), usage);
}

ChatAnswer ChatAnswer::error(int status, const std::string& message, const std::string& type) {
  json body = {{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}}}};
  return raw(status, body.dump());
}

// Still goes out with status 200 and an application/json type, so only parsing the body reveals
// the problem. A request for a stream gets the same plain reply, because session streams only
// bodies that parse as completions.
ChatAnswer ChatAnswer::malformed(const std::string& body) { return raw(200, body); }

ChatAnswer ChatAnswer::raw(int status, const std::string& body, const std::string& content_type) {
  ChatAnswer a;
  a.status = status;
  a.body = body;
  a.headers.emplace_back("Content-Type", content_type);
  return a;
}

// Only the flag counts here: session closes the socket before it looks at status, headers or body.
ChatAnswer ChatAnswer::dropped() {
  ChatAnswer a;
  a.drop = true;
  return a;
}

// State behind ChatServer. A single thread runs the io_context, so coroutines and handlers never
// run at the same time as each other; the mutex guards what ChatServer's methods touch as well.
// tls and port are settled before that thread starts and stay unchanged, which is why they are
// read without the lock.
struct ChatServer::Impl {
  net::io_context ioc{1};
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  // Both waits, for requests and for stream ends, use this one variable with different conditions,
  // so changes are announced with notify_all; notify_one could wake only a waiter whose condition
  // is still false.
  mutable std::condition_variable changed;
  std::deque<ChatAnswer> queue;
  ChatAnswer fallback = ChatAnswer::completion_json(
      json{{"project_name", "demo"}, {"files", json::object()}, {"requirements", json::array()}});
  std::vector<RecordedRequest> records;
  unsigned short tunnel_port = 0;

  // The lock is released before notifying, so a woken waiter does not at once block on the mutex
  // again.
  void record(RecordedRequest r) {
    {
      std::lock_guard lock(mutex);
      records.push_back(std::move(r));
    }
    changed.notify_all();
  }

  bool like_a_model = false;
  bool refusing_stream_options = false;
  StreamTiming timing;
  std::vector<StreamRecord> stream_records;
  std::size_t streams_ended = 0;

  // Streams are addressed by index, not by reference, because another connection may append to
  // stream_records and move its elements. Records are never erased, so an index stays valid. Pass
  // `ended` once per stream, since wait_for_stream_ends counts these calls. `change` runs with the
  // mutex held and must not lock it again.
  void update_stream(std::size_t index, const std::function<void(StreamRecord&)>& change, bool ended = false) {
    {
      std::lock_guard lock(mutex);
      change(stream_records[index]);
      if (ended) ++streams_ended;
    }
    changed.notify_all();
  }

  // The content split into about `n` pieces, never inside a UTF-8 sequence.
  static std::vector<std::string> split_content(const std::string& content, int n) {
    std::vector<std::string> pieces;
    if (content.empty()) return pieces;
    // At least one piece and at most one per byte. The size is rounded up, so there may be fewer
    // pieces than asked for: 10 bytes with n = 4 give size 3 and pieces of 3, 3, 3 and 1, while n
    // = 8 gives size 2 and just 5 pieces.
    const std::size_t count = std::max<std::size_t>(1, std::min<std::size_t>(n, content.size()));
    const std::size_t size = (content.size() + count - 1) / count;
    std::size_t at = 0;
    while (at < content.size()) {
      // UTF-8 continuation bytes have the form 10xxxxxx. Moving the end past them keeps a
      // character whole, which matters because each piece is dumped as a JSON string of its own
      // and dump() throws on broken UTF-8.
      std::size_t end = std::min(content.size(), at + size);
      while (end < content.size() && (static_cast<unsigned char>(content[end]) & 0xC0) == 0x80) ++end;
      pieces.push_back(content.substr(at, end - at));
      at = end;
    }
    return pieces;
  }

  // A completion answer sent as a stream of server-sent events.
  template <class Stream>
  net::awaitable<void> stream_answer(Stream& stream, const json& completion, bool asks_usage, int cut_after) {
    // The timing is copied once, so a later set_stream_timing affects only streams that start
    // afterwards, and the lock is not held across a suspension.
    StreamTiming pace;
    {
      std::lock_guard lock(mutex);
      pace = timing;
    }
    const json& choice = completion["choices"][0];
    const std::vector<std::string> pieces =
        split_content(choice["message"]["content"].get<std::string>(), pace.pieces);
    const json finish = choice.contains("finish_reason") ? choice["finish_reason"] : json("stop");
    const json usage = completion.contains("usage") ? completion["usage"] : json(nullptr);
    // The record is added before anything is sent, so streams() can show a stream that is still
    // running. The index is taken under the same lock as the insertion, so it belongs to this
    // record.
    std::size_t index;
    {
      std::lock_guard lock(mutex);
      StreamRecord record;
      record.pieces_total = static_cast<int>(pieces.size());
      stream_records.push_back(record);
      index = stream_records.size() - 1;
    }
    auto ex = co_await net::this_coro::executor;
    http::response<http::empty_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    res.keep_alive(false);
    res.chunked(true);
    // Only the header is written through the serializer. The body follows as hand-made chunks,
    // which lets each event leave at its own time.
    http::response_serializer<http::empty_body> serializer{res};
    auto [hec, hn] = co_await http::async_write_header(stream, serializer, use_tuple);
    (void)hn;

    // A client that goes away is seen at once: the socket turns readable
    // (end of file) while the server waits between pieces.
    struct Watch {
      bool client_closed = false;
      bool server_done = false;
    };
    // Shared ownership, because the socket handler below can still run after this coroutine has
    // returned and its locals are gone.
    auto watch = std::make_shared<Watch>();
    auto pacer = std::make_shared<net::steady_timer>(ex);
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      auto& socket = stream.socket();
      socket.async_wait(tcp::socket::wait_read, [this, watch, pacer, index](boost::system::error_code ec) {
        // Once the server has ended the stream itself, a readable or cancelled socket says nothing
        // about the client, so the record is left alone and the end is not counted twice.
        if (watch->server_done || ec == net::error::operation_aborted) return;
        watch->client_closed = true;
        const auto now = std::chrono::steady_clock::now();
        update_stream(index, [now](StreamRecord& r) {
          r.client_closed = true;
          r.closed_at = now;
        }, true);
        // Wakes a pause in progress; otherwise the coroutine would sleep out the full wait before
        // noticing that the client has gone.
        pacer->cancel();
      });
    }
    // server_done is set before the socket is touched, so the watch handler does not take the
    // server's own shutdown for a client's close. A clean end closes only the sending side; a cut
    // closes both, leaving the client with a chunked body that lacks its last chunk.
    const auto finish_up = [&](bool cleanly) {
      watch->server_done = true;
      beast::error_code ignored;
      auto& sock = beast::get_lowest_layer(stream).socket();
      sock.shutdown(cleanly ? tcp::socket::shutdown_send : tcp::socket::shutdown_both, ignored);
      if (!cleanly) sock.close(ignored);
    };
    // Builds one server-sent event; the blank line at its end is what completes the event for the
    // client. When usage was asked for, ordinary chunks carry "usage": null and the real numbers
    // come in a separate chunk near the end.
    const auto chunk_of = [&](const json& delta, const json& finish_reason) {
      json c = json::object();
      c["id"] = "chatcmpl-test";
      c["object"] = "chat.completion.chunk";
      c["created"] = 1700000000;
      c["model"] = "test-model";
      c["choices"] = json::array({json{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}});
      if (asks_usage) c["usage"] = nullptr;
      return "data: " + c.dump() + "\n\n";
    };
    // The text is taken by value so that it lives in this coroutine's frame while the write is
    // suspended. False means the write failed or the client has closed, and callers then stop
    // streaming.
    const auto send = [&](std::string text) -> net::awaitable<bool> {
      // Named first: GCC 12 mishandles temporaries inside a co_await expression.
      const auto piece = http::make_chunk(net::buffer(text));
      auto [ec, n] = co_await net::async_write(stream, piece, use_tuple);
      (void)n;
      co_return !ec && !watch->client_closed;
    };
    // A zero duration skips the timer, so unpaced streams run through without waiting. The result
    // is false as soon as the client has closed, also when the handler cut the wait short.
    const auto pause = [&](std::chrono::milliseconds d) -> net::awaitable<bool> {
      if (d.count() > 0 && !watch->client_closed) {
        pacer->expires_after(d);
        co_await pacer->async_wait(use_tuple);
      }
      co_return !watch->client_closed;
    };
    if (hec) co_return;
    // The first piece has its own delay, so the spread covers the gaps between pieces: 8 pieces
    // over 700 ms leave 7 gaps of 100 ms. The size check also avoids dividing by zero for a single
    // piece.
    const auto gap = pieces.size() > 1 ? pace.spread / static_cast<int>(pieces.size() - 1) : std::chrono::milliseconds(0);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const std::chrono::milliseconds wait = i == 0 ? pace.first_token : gap;
      if (!co_await pause(wait)) co_return;
      // With a limit of 3, pieces 0, 1 and 2 are sent and the connection is cut at i == 3, after
      // that piece's pause. A limit of 0 sends the header but no content, and a negative one means
      // no cut.
      if (cut_after >= 0 && static_cast<int>(i) >= cut_after) {
        finish_up(false);
        update_stream(index, [](StreamRecord&) {}, true);
        co_return;
      }
      json delta = json::object();
      if (i == 0) delta["role"] = "assistant";
      delta["content"] = pieces[i];
      std::string text = chunk_of(delta, nullptr);
      if (!co_await send(std::move(text))) co_return;
      const auto now = std::chrono::steady_clock::now();
      // Counted only after the write succeeded, so pieces_sent leaves out a piece whose write
      // failed. With one piece, the first and last times are equal.
      update_stream(index, [now, i](StreamRecord& r) {
        ++r.pieces_sent;
        if (i == 0) r.first_piece_at = now;
        r.last_piece_at = now;
      });
    }
    // The loop ends before reaching a limit at or above the piece count, such as 8 with 5 pieces.
    // The cut then happens here, after all the content but before the finish reason and [DONE].
    if (cut_after >= 0 && static_cast<std::size_t>(cut_after) >= pieces.size()) {
      finish_up(false);
      update_stream(index, [](StreamRecord&) {}, true);
      co_return;
    }
    std::string finish_text = chunk_of(json::object(), finish);
    if (!co_await send(std::move(finish_text))) co_return;
    bool usage_sent = false;
    if (asks_usage && usage.is_object()) {
      json c = json::object();
      c["id"] = "chatcmpl-test";
      c["object"] = "chat.completion.chunk";
      c["created"] = 1700000000;
      c["model"] = "test-model";
      // The usage chunk has an empty choices array, so a client must not assume that choices[0]
      // exists in each chunk.
      c["choices"] = json::array();
      c["usage"] = usage;
      std::string usage_text = "data: " + c.dump() + "\n\n";
      if (!co_await send(std::move(usage_text))) co_return;
      usage_sent = true;
    }
    std::string done_text = "data: [DONE]\n\n";
    if (!co_await send(std::move(done_text))) co_return;
    // The zero-length chunk that ends a chunked body; without it a client would treat the response
    // as truncated even after [DONE].
    const auto last = http::make_chunk_last();
    auto [lec, ln] = co_await net::async_write(stream, last, use_tuple);
    (void)lec;
    (void)ln;
    finish_up(true);
    update_stream(index, [usage_sent](StreamRecord& r) {
      r.finished = true;
      r.usage_sent = usage_sent;
    }, true);
  }

  ChatAnswer next_answer(const std::string& request_body) {
    std::lock_guard lock(mutex);
    if (queue.empty() && like_a_model) {
      try {
        // A body that does not parse, or a failure in model_reply, becomes a 400 answer instead of
        // an exception leaving the session.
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
      // Each connection gets its own coroutine, so a delayed or streaming answer does not hold up
      // the others. The socket is passed by value and thus lives in that coroutine's frame.
      net::co_spawn(ioc, serve(std::move(socket)), net::detached);
    }
  }

  net::awaitable<void> serve(tcp::socket socket) {
    if (!tls) {
      beast::tcp_stream stream(std::move(socket));
      // session takes the name by reference and keeps using it across suspensions, so it needs a
      // variable that outlives the call.
      std::string no_server_name;
      co_await session(stream, no_server_name);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
    // The ten-second limit covers only the handshake. It is lifted afterwards, so slow answers and
    // idle kept-alive connections are not closed by it.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    beast::get_lowest_layer(stream).expires_never();
    // The pointer is null when the client sent no server name; the recorded name then stays empty.
    const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    std::string server_name;
    if (sni) server_name = sni;
    co_await session(stream, server_name);
  }

  template <class Stream>
  net::awaitable<void> session(Stream& stream, const std::string& sni) {
    // The buffer outlives the individual requests because a read may already take in bytes of the
    // next one, or tunnel data sent right behind a CONNECT. The parser, by contrast, serves a
    // single message and is made anew each time.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 256 MiB, replacing Beast's much smaller default limit for request bodies.
      parser.body_limit(256 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      (void)n;
      if (ec) co_return;
      auto& req = parser.get();
      RecordedRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      // Names are stored in lower case for RecordedRequest::header. If a field is repeated, the
      // last value replaces the earlier ones.
      for (const auto& field : req) r.headers[lower(std::string(field.name_string()))] = std::string(field.value());
      r.body = req.body();
      const std::string request_body = r.body;
      r.sni = sni;
      const bool keep_alive = req.keep_alive();
      const bool is_connect = req.method() == http::verb::connect;
      // Recorded before the answer is chosen or delayed, so wait_for_requests can return while the
      // client is still waiting. The body was copied above because r is moved from here.
      record(std::move(r));

      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        if (is_connect) {
          co_await tunnel(stream, buffer);
          co_return;
        }
      }

      // Parsing without exceptions yields a discarded value for bad JSON. That is not an object,
      // so the checks below all give false and the request is answered unstreamed. Each contains()
      // must come before its [] because reading a missing key of a const json is undefined.
      const json request_json = json::parse(request_body, nullptr, false);
      const bool wants_stream = request_json.is_object() && request_json.contains("stream") &&
                                request_json["stream"].is_boolean() && request_json["stream"].get<bool>();
      const bool has_stream_options = request_json.is_object() && request_json.contains("stream_options");
      const bool asks_usage = has_stream_options && request_json["stream_options"].is_object() &&
                              request_json["stream_options"].value("include_usage", false);
      bool refuse = false;
      {
        std::lock_guard lock(mutex);
        refuse = refusing_stream_options && has_stream_options;
      }
      // A refusal does not touch the queue, so a client that retries without stream_options gets
      // the scripted answer the refused request would have used.
      ChatAnswer answer = refuse ? ChatAnswer::error(400, "Unrecognized request argument supplied: stream_options")
                                 : next_answer(request_body);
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
      if (wants_stream && answer.status == 200 && !answer.never_stream) {
        const json completion = json::parse(answer.body, nullptr, false);
        // Checks each level down to a string content, since stream_answer indexes this path
        // without further tests. Any other 200 body falls through and is sent as a plain reply.
        const bool streamable = completion.is_object() && completion.contains("choices") &&
                                completion["choices"].is_array() && !completion["choices"].empty() &&
                                completion["choices"][0].is_object() && completion["choices"][0].contains("message") &&
                                completion["choices"][0]["message"].is_object() &&
                                completion["choices"][0]["message"].contains("content") &&
                                completion["choices"][0]["message"]["content"].is_string();
        if (streamable) {
          co_await stream_answer(stream, completion, asks_usage, answer.cut_after_pieces);
          // A streamed response announces that the connection will close, so the session ends here
          // instead of reading another request.
          co_return;
        }
      }
      http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
      bool has_type = false;
      for (const auto& [name, value] : answer.headers) {
        if (lower(name) == "content-type") has_type = true;
        // insert adds a field where set would replace it, so an answer can repeat a header name,
        // such as several Set-Cookie lines.
        res.insert(name, value);
      }
      if (!has_type) res.set(http::field::content_type, "application/json");
      res.body() = answer.body;
      res.keep_alive(keep_alive);
      // Derives Content-Length from the body, so it has to follow the body assignment.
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
    // Starts out as an error so that a target port of 0, meaning no tunnel was set, takes the 502
    // path without trying to connect.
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
    // Bytes the client sent right after its CONNECT, such as the start of a TLS handshake, may
    // already be in the buffer. They go upstream first, or the tunnelled stream would lack its
    // beginning.
    if (buffer.size() > 0) co_await net::async_write(upstream, buffer.data(), use_tuple);
    // Both directions use both sockets and may finish in either order, so the two pipes share
    // ownership and the sockets close when the later one ends.
    auto shared_up = std::make_shared<tcp::socket>(std::move(upstream));
    auto shared_down = std::make_shared<tcp::socket>(std::move(client.socket()));
    net::co_spawn(ex, pipe(shared_up, shared_down), net::detached);
    co_await pipe(shared_down, shared_up);
  }

  // Copies one direction only. At the end of input it shuts down just the sending side of `to`,
  // which passes the end on while the opposite direction can still deliver data. Received bytes
  // are forwarded before the read error is examined.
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

  // Binding to port 0 lets the system choose a free port, so it can be read only after bind.
  // Listening begins before the thread does, so a client connecting right after construction waits
  // in the backlog instead of being refused.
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

// The context must be filled before start(), because serve uses it from the server thread without
// a lock. A certificate or key that cannot be loaded throws here, before a thread exists.
ChatServer::ChatServer(TlsOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->tls.emplace(ssl::context::tls_server);
  impl_->tls->use_certificate_chain_file(options.cert_file);
  impl_->tls->use_private_key_file(options.key_file, ssl::context::pem);
  impl_->start();
}

// stop() makes run() return without finishing pending waits or open connections. The join has to
// come before Impl is destroyed, since the thread is using its members.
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

void ChatServer::set_stream_timing(StreamTiming timing) {
  std::lock_guard lock(impl_->mutex);
  impl_->timing = timing;
}

void ChatServer::refuse_stream_options(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->refusing_stream_options = on;
}

std::vector<StreamRecord> ChatServer::streams() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stream_records;
}

// The count covers the server's whole life and clear_requests does not reset it, so a later wait
// must include the streams that ended earlier.
bool ChatServer::wait_for_stream_ends(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->streams_ended >= n; });
}

std::vector<RecordedRequest> ChatServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::size_t ChatServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records.size();
}

// Counts the records currently held, so after clear_requests `n` starts again from zero.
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
  // -nodes leaves the key unencrypted, so the server can load it without a passphrase. CA:TRUE
  // lets a client use the certificate itself as its trusted root.
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                          " -subj '/CN=" + cn + "' -addext 'subjectAltName=" + san + "'" +
                          " -addext 'basicConstraints=critical,CA:TRUE'" +
                          " -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate: " + cmd);
  return {cert, key};
}

}  // namespace vintrel::test
