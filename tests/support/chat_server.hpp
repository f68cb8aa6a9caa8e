// A small Chat Completions service for the tests.
//
// It listens on 127.0.0.1 on a free port and runs on its own thread, so a test
// (or the real executable started by a test) talks to it while the test blocks.
// Every request is recorded (method, target, headers, body). Each request takes
// the next scripted answer from a queue; when the queue is empty, the default
// answer is used (initially a completion whose content is
// {"project_name": "demo", "files": {}, "requirements": []}).
//
//   vintrel::test::ChatServer server;                  // plain HTTP
//   server.push(ChatAnswer::completion_json({{"project_name", "x"}, {"files", {{"main.py", "print(1)"}}},
//                                            {"requirements", json::array()}}));
//   server.push(ChatAnswer::error(401, "Incorrect API key provided"));
//   ... point a provider's base_url at server.base_url() ("http://127.0.0.1:PORT/v1") ...
//   server.wait_for_requests(1, 5s);
//   auto r = server.requests().at(0);                  // r.target == "/v1/chat/completions"
//
// With TlsOptions the server speaks HTTPS with the given certificate and
// records the TLS server name (SNI) the client sent. With tunnel_to(port) a
// plain server also acts as an HTTP proxy: a CONNECT request is recorded,
// answered with 200 and tunnelled to 127.0.0.1:port, whatever host it names.
// A plain-HTTP request whose target is an absolute URL (as sent to a proxy) is
// answered from the script like any other.
//
// Streaming, as the real protocol does it: a request with "stream": true gets
// its completion answer (a scripted completion, the default, or the model
// stand-in's) as server-sent events in a chunked body: a role chunk, the
// content in pieces (the first held back, the rest spread over a time, see
// StreamTiming), a chunk with the finish reason, a usage chunk only when the
// request asked for it ("stream_options": {"include_usage": true}), then
// "data: [DONE]". refuse_stream_options() makes the server refuse any request
// that holds "stream_options" with a 400, as some compatible services do. An
// answer with cut_after(n) stops after n content pieces by closing the
// connection. Each stream is recorded (StreamRecord), including whether and
// when the client closed the connection before the stream's end.
//
// All methods are thread-safe. The destructor stops the server; answers still
// waiting (slow answers) are abandoned and their connections closed.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/vocabulary.hpp"

namespace vintrel::test {

struct RecordedRequest {
  std::string method;  // "POST", "CONNECT", ...
  std::string target;  // "/v1/chat/completions", or "host:port" for CONNECT
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string sni;  // TLS server name sent by the client (TLS servers only)

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string{} : it->second;
  }
  json body_json() const { return json::parse(body); }
};

struct ChatAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type is added when missing
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool drop = false;                   // close the connection without answering
  int cut_after_pieces = -1;           // streamed: close after this many content pieces
  bool never_stream = false;           // answered as it is also when a stream was asked for

  // Usage record of the default completion: 1200 prompt and 3400 completion tokens.
  static json default_usage();

  // A completion whose first choice's message content is `content` as given.
  // `usage` null: the reply has no "usage" member.
  static ChatAnswer completion_text(const std::string& content, const json& usage = default_usage());
  // Same, with `content` written as JSON text.
  static ChatAnswer completion_json(const json& content, const json& usage = default_usage());
  // Status `status` with an OpenAI-style error body:
  // {"error": {"message": ..., "type": ..., "param": null, "code": null}}.
  static ChatAnswer error(int status, const std::string& message, const std::string& type = "invalid_request_error");
  // Status 200 with a body that is not JSON.
  static ChatAnswer malformed(const std::string& body = "this is not JSON {");
  // Any status and body, sent as given.
  static ChatAnswer raw(int status, const std::string& body, const std::string& content_type = "application/json");
  // Reads the request, then closes the connection without a byte of answer.
  static ChatAnswer dropped();

  ChatAnswer& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
  // A service that ignores "stream": true and answers one JSON completion.
  ChatAnswer& unstreamed() {
    never_stream = true;
    return *this;
  }
  ChatAnswer& cut_after(int pieces) {
    cut_after_pieces = pieces;
    return *this;
  }
  ChatAnswer& with_header(const std::string& name, const std::string& value) {
    headers.emplace_back(name, value);
    return *this;
  }
};

// How a streamed answer is paced.
struct StreamTiming {
  std::chrono::milliseconds first_token{0};  // before the first content piece
  std::chrono::milliseconds spread{0};       // the other pieces spread evenly over this
  int pieces = 8;                            // content pieces (fewer for short content)
};

// One streamed answer as the server sent it.
struct StreamRecord {
  int pieces_total = 0;
  int pieces_sent = 0;
  bool finished = false;       // the finish chunk, any usage chunk and [DONE] were sent
  bool usage_sent = false;
  bool client_closed = false;  // the client closed the connection before the end
  std::chrono::steady_clock::time_point first_piece_at{};
  std::chrono::steady_clock::time_point last_piece_at{};
  std::chrono::steady_clock::time_point closed_at{};  // when the server saw the client's close
};

class ChatServer {
 public:
  struct TlsOptions {
    std::string cert_file;  // PEM certificate (chain)
    std::string key_file;   // PEM private key
  };

  ChatServer();                         // plain HTTP
  explicit ChatServer(TlsOptions tls);  // HTTPS
  ~ChatServer();
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:PORT/v1" (https for a TLS server); `host` replaces 127.0.0.1.
  std::string base_url(const std::string& path = "/v1", const std::string& host = "127.0.0.1") const;

  void push(ChatAnswer answer);         // next answers, used in order
  void set_default(ChatAnswer answer);  // used when the queue is empty
  // With the queue empty, answer as support/model_stand_in.hpp describes
  // (from what the request shows) instead of with the default answer.
  void behave_like_model(bool on = true);
  void tunnel_to(unsigned short port);  // act as a CONNECT proxy towards 127.0.0.1:port
  void set_stream_timing(StreamTiming timing);
  void refuse_stream_options(bool on = true);
  std::vector<StreamRecord> streams() const;
  // Blocks until `n` streams have ended (finished, cut, or closed by the client).
  bool wait_for_stream_ends(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Blocks until at least `n` requests were recorded; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear_requests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Makes a self-signed certificate (EC P-256, valid one day) whose subject
// alternative names are `names` (DNS names, or IP addresses such as
// "127.0.0.1"), with the openssl command-line tool. Files are written into
// `dir` as <stem>.crt and <stem>.key. Throws std::runtime_error on failure.
ChatServer::TlsOptions make_self_signed_certificate(const std::string& dir, const std::string& stem,
                                                   const std::vector<std::string>& names);

}  // namespace vintrel::test
