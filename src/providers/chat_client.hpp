// Client of the OpenAI Chat Completions protocol over HTTP and HTTPS.
//
// One request: POST {base_url}/chat/completions (exactly one slash between the
// base URL and "chat/completions"), "Authorization: Bearer {api_key}", a JSON
// body given by the caller; the reply's JSON is given back whole.
//
// Time-outs (defaults of ChatClientOptions):
//  - connect: 10 s per attempt, covering the TCP connection, a proxy's CONNECT
//    answer and the TLS handshake (name lookup is bounded by the system
//    resolver's own time-outs);
//  - total: 10 minutes for the whole call, retries and back-off included. A
//    generation may legitimately take minutes; ten minutes is the longest a
//    user can be asked to watch a progress line. When it passes the call fails
//    with "Request timed out." and is not retried.
//
// Retries (the policy of the widely used client libraries of this protocol):
// up to 2 retries (3 attempts) after a connection failure (refused, reset,
// dropped before a whole answer, connect time-out, name lookup failure) or an
// answer with status 408, 409, 429 or 5xx. An "x-should-retry: true/false"
// header of the answer overrides the status rule. The wait before retry n
// (n = 0, 1) is min(0.5 s * 2^n, 8 s) times a random factor in [0.75, 1],
// unless the answer names a wait with "retry-after-ms" (milliseconds) or
// "Retry-After" (seconds or an HTTP date) between 0 and 60 s, which is then
// used as given. No retry starts when its wait would pass the total deadline.
// TLS failures (certificate, host name), invalid URLs, and refused answers of
// other statuses are not retried.
//
// Proxies: https_proxy/HTTPS_PROXY for https URLs (CONNECT tunnel, TLS inside
// it to the service itself), http_proxy/HTTP_PROXY for http URLs (absolute
// request target), lower case winning; "user:password@" in the proxy URL gives
// Basic proxy authorisation. no_proxy/NO_PROXY: comma-separated host names,
// domain suffixes (".corp.example" or "corp.example"), IP addresses, optional
// ":port", or "*". Loopback hosts (localhost, 127.0.0.0/8, ::1) are never
// proxied. The environment is read when the client is built.
//
// TLS: the system trust store, peer verification, host-name verification and
// SNI (no SNI for IP addresses).
//
// How failures surface: create() throws ChatError, whose what() is
//  - "Error code: {status} - {service's error message}" for a refused request
//    (the message is error.message of an OpenAI-style error body, else the
//    body's text; just "Error code: {status}" for an empty body);
//  - "Request timed out." when the total time-out passes;
//  - "Connection error: {detail}" when the service cannot be reached or drops
//    the connection (also for TLS verification failures);
//  - "Invalid base URL '{url}'", "Invalid proxy setting in {VARIABLE}",
//    "The API key holds characters that cannot be sent in an HTTP header",
//    "The service's reply is not valid JSON: {parser message}",
//    "The service's reply exceeds {n} bytes".
// When a call made more than one attempt, the message reports them:
// "{n} attempts; first: {first attempt's text}; last: {last attempt's text}",
// or "{n} attempts, each: {text}" when every attempt failed the same way; a
// call that made one attempt gives that attempt's text alone. The status is
// the last attempt's.
// The constructor never throws: a bad URL is reported by the first request.
//
// Streamed replies (create_stream): the body asks for "stream": true and the
// answer is read as server-sent events while it arrives. Each "data:" event
// is one completion chunk (read with the JSON depth limits); the content
// deltas of the first choice are put together, the finish reason and a usage
// chunk are kept, and "data: [DONE]" ends the stream. Retries and time-outs
// are as above until the answer's header has come; once a stream has begun it
// is never retried, and a stream that stops early (a dropped connection, the
// time limit, the reply cap) is given back as incomplete with the reason. A
// request that holds "stream_options" and is refused with a status that says
// the request itself was not understood (400, 422, or another 4xx whose
// message names stream_options) is sent once more without it, and the client
// remembers not to ask again. A service that answers a plain JSON completion
// instead of a stream is read as one.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/vocabulary.hpp"

namespace vintrel {

struct ChatClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds total_timeout{std::chrono::minutes(10)};
  int max_retries = 2;
  std::chrono::milliseconds initial_backoff{500};
  std::chrono::milliseconds max_backoff{8000};
  // Longest wait named by Retry-After that is honoured; longer or zero waits
  // fall back to the computed back-off.
  std::chrono::milliseconds max_retry_after{std::chrono::seconds(60)};
  std::size_t max_reply_bytes = 64 * 1024 * 1024;
  // PEM file of extra trust anchors, added to the system's store (tests use it
  // for their self-signed certificates). Empty: the system's store only.
  std::string extra_ca_file;
  // Largest single server-sent event of a streamed reply.
  std::size_t max_event_bytes = 16 * 1024 * 1024;
};

class ChatError : public std::runtime_error {
 public:
  explicit ChatError(const std::string& message, int status = 0) : std::runtime_error(message), status_(status) {}
  // HTTP status of a refused request; 0 when no answer was received.
  int status() const { return status_; }

 private:
  int status_;
};

// A streamed reply as it arrives: called for every chunk that brings content
// (or the model's reasoning text, which some services stream before the
// content), on the caller's executor, before the next read. It must not wait.
struct StreamDelta {
  std::string_view content;  // the content that just arrived (may be empty)
  std::size_t reasoning_bytes = 0;  // reasoning text that just arrived, in bytes
};
using StreamObserver = std::function<void(const StreamDelta&)>;

// What a streamed request gave.
struct StreamedReply {
  // Shaped like a plain completion: {"choices": [{"message": {"role",
  // "content"}, "finish_reason"}], "usage": ...} (usage only when the
  // stream reported one).
  json reply;
  // [DONE] or a finish reason came: the reply is whole.
  bool complete = false;
  // Why an incomplete stream stopped ("" when complete).
  std::string cut_reason;
  // Whether the request still asked for the usage chunk when it was answered.
  bool usage_asked = false;
  std::size_t content_bytes = 0;
  std::size_t reasoning_bytes = 0;
};

// The error text of a call from its attempts' failure texts, in order (see above).
std::string attempts_report(const std::vector<std::string>& errors);

class ChatClient {
 public:
  // Endpoint used when a provider record has no base_url.
  static constexpr const char* DEFAULT_BASE_URL = "https://api.openai.com/v1";

  ChatClient(std::string api_key, std::optional<std::string> base_url, ChatClientOptions options = {});
  ~ChatClient();
  ChatClient(const ChatClient&) = delete;
  ChatClient& operator=(const ChatClient&) = delete;

  const std::string& api_key() const;
  // The base URL in use (DEFAULT_BASE_URL when none was given).
  const std::string& base_url() const;
  // The full request URL, {base_url}/chat/completions.
  std::string endpoint() const;

  // Sends one Chat Completions request and gives the reply's JSON. Runs on the
  // caller's executor; throws ChatError as described above. The client may be
  // destroyed while a call is waiting: the call keeps what it needs.
  net::awaitable<json> create(json body) const;

  // Sends the request with "stream": true (set here) and reads the answer as
  // it arrives, calling `observer` for each delta. Throws ChatError like
  // create() for a request refused or failed before the stream began.
  net::awaitable<StreamedReply> create_stream(json body, StreamObserver observer) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vintrel
