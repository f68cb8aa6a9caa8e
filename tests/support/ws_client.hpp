// Blocking WebSocket client for the tests, speaking to the command channel.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/vocabulary.hpp"
#include "support/http_client.hpp"

namespace vintrel::test {

using namespace std::chrono_literals;

class WsClient {
 public:
  // Connects to ws://127.0.0.1:port/ws/logs; throws when the handshake fails.
  explicit WsClient(unsigned short port, const Headers& headers = {}, const std::string& target = "/ws/logs");
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void send(const std::string& text);
  void send_json(const json& value) { send(value.dump()); }
  void send_binary(const std::string& bytes);

  // Next text message; nullopt when the timeout passes or the connection has
  // closed (see closed()).
  std::optional<std::string> recv(std::chrono::milliseconds timeout = 30s);
  // Messages up to and including the first one equal to `marker`; throws
  // std::runtime_error (with the messages so far) on timeout or close.
  std::vector<std::string> recv_until(const std::string& marker, std::chrono::milliseconds timeout = 60s);
  // Messages that arrive within `quiet` of each other, until a gap of `quiet`.
  std::vector<std::string> drain(std::chrono::milliseconds quiet = 500ms);

  bool closed() const;
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Tries a WebSocket handshake and gives the HTTP status of the answer
// (101 when accepted).
int ws_handshake_status(unsigned short port, const Headers& headers, const std::string& target = "/ws/logs");

}  // namespace vintrel::test
