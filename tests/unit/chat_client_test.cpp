// The Chat Completions client against the test server: URL joining, error
// texts, retries and back-off, time-outs, TLS verification and proxies.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "providers/chat_client.hpp"
#include "providers/key_sealing.hpp"
#include "support/chat_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vintrel;
using vintrel::test::ChatAnswer;
using vintrel::test::ChatServer;
using Clock = std::chrono::steady_clock;

namespace {

const json BODY = {{"model", "m"}, {"messages", json::array()}, {"response_format", {{"type", "json_object"}}}};

json call(const ChatClient& client, const json& body = BODY) {
  net::io_context ioc;
  auto fut = net::co_spawn(ioc, client.create(body), net::use_future);
  ioc.run();
  return fut.get();
}

// The message of the ChatError a call ends with ("" when it succeeds).
std::string call_error(const ChatClient& client) {
  try {
    call(client);
  } catch (const ChatError& e) {
    return e.what();
  }
  return "";
}

ChatClientOptions fast() {
  ChatClientOptions o;
  o.initial_backoff = 10ms;
  o.max_backoff = 40ms;
  return o;
}

const char* const PROXY_VARS[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"};

class ChatClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : PROXY_VARS) unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : PROXY_VARS) unsetenv(v);
  }
};

TEST_F(ChatClientTest, JoinsTheBaseUrlWithOneSlashAndSendsTheKeyAndBody) {
  ChatServer server;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/v1", "/v1/chat/completions"},
      {"/v1/", "/v1/chat/completions"},
      {"/v1beta/openai//", "/v1beta/openai/chat/completions"},
      {"", "/chat/completions"},
      {"/api/paas/v4?tenant=7", "/api/paas/v4/chat/completions?tenant=7"},
  };
  for (const auto& [path, target] : cases) {
    server.clear_requests();
    ChatClient client("sk-key", server.base_url(path));
    const json reply = call(client);
    EXPECT_EQ(reply["choices"][0]["message"]["role"], "assistant");
    ASSERT_EQ(server.request_count(), 1u);
    const auto req = server.requests()[0];
    EXPECT_EQ(req.target, target) << path;
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.header("authorization"), "Bearer sk-key");
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_EQ(req.body_json(), BODY);
  }
  EXPECT_EQ(ChatClient("k", std::nullopt).endpoint(), "https://api.openai.com/v1/chat/completions");
}

TEST_F(ChatClientTest, ErrorTexts) {
  ChatServer server;
  auto o = fast();
  o.max_retries = 0;
  ChatClient client("k", server.base_url(), o);
  const std::vector<std::pair<ChatAnswer, std::string>> cases = {
      {ChatAnswer::error(401, "Incorrect API key provided"), "Error code: 401 - Incorrect API key provided"},
      {ChatAnswer::raw(400, R"({"error": "model is required"})"), "Error code: 400 - model is required"},
      {ChatAnswer::raw(502, "<html>Bad gateway</html>", "text/html"), "Error code: 502 - <html>Bad gateway</html>"},
      {ChatAnswer::raw(404, ""), "Error code: 404"},
  };
  for (const auto& [answer, text] : cases) {
    server.push(answer);
    EXPECT_EQ(call_error(client), text);
  }
  server.push(ChatAnswer::malformed());
  EXPECT_TRUE(call_error(client).starts_with("The service's reply is not valid JSON: ")) << call_error(client);

  EXPECT_EQ(call_error(ChatClient("k", "not a url")), "Invalid base URL 'not a url'");
  EXPECT_EQ(call_error(ChatClient("k", "ftp://host/v1")), "Invalid base URL 'ftp://host/v1'");
  EXPECT_EQ(call_error(ChatClient("k\r\nX-Injected: 1", server.base_url())),
            "The API key holds characters that cannot be sent in an HTTP header");
}

TEST_F(ChatClientTest, RetriesTransientFailuresOnly) {
  ChatServer server;
  ChatClient client("k", server.base_url(), fast());

  // A dropped connection and a 500 are retried; the third attempt succeeds.
  server.push(ChatAnswer::dropped());
  server.push(ChatAnswer::error(500, "boom"));
  EXPECT_NO_THROW(call(client));
  EXPECT_EQ(server.request_count(), 3u);

  struct Case {
    const char* what;
    std::vector<ChatAnswer> answers;
    size_t requests;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"always 503", {ChatAnswer::error(503, "busy"), ChatAnswer::error(503, "busy"), ChatAnswer::error(503, "busy")},
       3, "3 attempts, each: Error code: 503 - busy"},
      // The first failure is named beside the last: it is often the cause.
      {"dropped, then refused", {ChatAnswer::dropped(), ChatAnswer::error(503, "busy"), ChatAnswer::error(502, "down")},
       3,
       "3 attempts; first: Connection error: the service closed the connection before a complete answer; "
       "last: Error code: 502 - down"},
      {"same first and last, another between",
       {ChatAnswer::error(500, "a"), ChatAnswer::error(503, "b"), ChatAnswer::error(500, "a")}, 3,
       "3 attempts; first: Error code: 500 - a; last: Error code: 500 - a"},
      {"retried, then final", {ChatAnswer::error(500, "first"), ChatAnswer::error(401, "no key")}, 2,
       "2 attempts; first: Error code: 500 - first; last: Error code: 401 - no key"},
      {"400 is final", {ChatAnswer::error(400, "bad")}, 1, "Error code: 400 - bad"},
      {"408 and 409 retried", {ChatAnswer::error(408, "t"), ChatAnswer::error(409, "c")}, 3, ""},
      {"x-should-retry false", {ChatAnswer::error(500, "no").with_header("x-should-retry", "false")}, 1,
       "Error code: 500 - no"},
      {"x-should-retry true", {ChatAnswer::error(400, "yes").with_header("x-should-retry", "true")}, 2, ""},
      {"dropped three times", {ChatAnswer::dropped(), ChatAnswer::dropped(), ChatAnswer::dropped()}, 3,
       "3 attempts, each: Connection error: the service closed the connection before a complete answer"},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    for (const auto& a : c.answers) server.push(a);
    EXPECT_EQ(call_error(client), c.error) << c.what;
    EXPECT_EQ(server.request_count(), c.requests) << c.what;
  }

  // Retry-After is honoured (seconds, or milliseconds with retry-after-ms).
  server.push(ChatAnswer::error(429, "slow down").with_header("Retry-After", "1"));
  server.push(ChatAnswer::error(429, "slow down").with_header("retry-after-ms", "300"));
  const auto start = Clock::now();
  EXPECT_NO_THROW(call(client));
  EXPECT_GE(Clock::now() - start, 1300ms);

  // A wait beyond the total deadline is not started.
  auto o = fast();
  o.total_timeout = 2s;
  ChatClient impatient("k", server.base_url(), o);
  server.clear_requests();
  server.push(ChatAnswer::error(429, "later").with_header("Retry-After", "30"));
  const auto t0 = Clock::now();
  EXPECT_EQ(call_error(impatient), "Error code: 429 - later");
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(ChatClientTest, TimeOutsAndUnreachableServices) {
  ChatServer server;
  auto o = fast();
  o.total_timeout = 400ms;
  ChatClient client("k", server.base_url(), o);
  server.push(ChatAnswer::completion_text("{}").after(3s));
  const auto start = Clock::now();
  EXPECT_EQ(call_error(client), "Request timed out.");
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(server.request_count(), 1u);

  // A time-out after a retry names the failure that made the retry.
  server.clear_requests();
  server.push(ChatAnswer::error(500, "boom"));
  server.push(ChatAnswer::completion_text("{}").after(3s));
  EXPECT_EQ(call_error(client), "2 attempts; first: Error code: 500 - boom; last: Request timed out.");
  EXPECT_EQ(server.request_count(), 2u);

  unsigned short closed_port;
  {
    ChatServer gone;
    closed_port = gone.port();
  }
  const std::string refused = call_error(ChatClient("k", "http://127.0.0.1:" + std::to_string(closed_port), fast()));
  EXPECT_TRUE(refused.starts_with("3 attempts, each: Connection error: connecting to 127.0.0.1:")) << refused;
  const std::string unknown = call_error(ChatClient("k", "http://vintrel-test.invalid/v1", fast()));
  EXPECT_TRUE(unknown.starts_with("3 attempts, each: Connection error: cannot resolve 'vintrel-test.invalid'"))
      << unknown;
}

class TlsTest : public ChatClientTest {
 protected:
  void SetUp() override {
    ChatClientTest::SetUp();
    dir_ = fs::temp_directory_path() / ("vintrel-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ChatClientTest::TearDown();
    fs::remove_all(dir_);
  }
  ChatClientOptions trusting(const std::string& ca_file) {
    auto o = fast();
    o.extra_ca_file = ca_file;
    return o;
  }
  fs::path dir_;
};

TEST_F(TlsTest, VerifiesTheCertificateAndItsHostName) {
  const auto good = test::make_self_signed_certificate(dir_.string(), "good", {"localhost"});
  const auto wrong = test::make_self_signed_certificate(dir_.string(), "wrong", {"wrong.example"});
  ChatServer server(good);
  const std::string url = server.base_url("/v1", "localhost");

  EXPECT_NO_THROW(call(ChatClient("k", url, trusting(good.cert_file))));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].sni, "localhost");
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer k");

  // Not in the trust store.
  const std::string untrusted = call_error(ChatClient("k", url, fast()));
  EXPECT_TRUE(untrusted.starts_with("Connection error: TLS handshake with localhost failed")) << untrusted;

  // Trusted, but issued for another name.
  ChatServer impostor(wrong);
  const std::string mismatch =
      call_error(ChatClient("k", impostor.base_url("/v1", "localhost"), trusting(wrong.cert_file)));
  EXPECT_TRUE(mismatch.starts_with("Connection error: TLS handshake with localhost failed")) << mismatch;
  EXPECT_NE(mismatch.find("hostname mismatch"), std::string::npos) << mismatch;
  EXPECT_NE(untrusted.find("self-signed certificate"), std::string::npos) << untrusted;
  EXPECT_EQ(impostor.request_count(), 0u);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(TlsTest, UsesProxiesFromTheEnvironment) {
  const auto cert = test::make_self_signed_certificate(dir_.string(), "origin", {"vintrel-test.invalid"});
  ChatServer origin(cert);
  ChatServer proxy;
  proxy.tunnel_to(origin.port());

  // HTTPS through a CONNECT tunnel, TLS end to end with the origin's name.
  setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  const std::string https_url = origin.base_url("/v1", "vintrel-test.invalid");
  EXPECT_NO_THROW(call(ChatClient("k", https_url, trusting(cert.cert_file))));
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  EXPECT_EQ(proxy.requests()[0].target, "vintrel-test.invalid:" + std::to_string(origin.port()));
  ASSERT_EQ(origin.request_count(), 1u);
  EXPECT_EQ(origin.requests()[0].sni, "vintrel-test.invalid");
  EXPECT_EQ(origin.requests()[0].target, "/v1/chat/completions");

  // Plain HTTP through the proxy: absolute target and Basic credentials.
  setenv("http_proxy", ("http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  proxy.clear_requests();
  EXPECT_NO_THROW(call(ChatClient("k", "http://vintrel-test.invalid:8080/v1", fast())));
  ASSERT_EQ(proxy.request_count(), 1u);
  const auto req = proxy.requests()[0];
  EXPECT_EQ(req.target, "http://vintrel-test.invalid:8080/v1/chat/completions");
  EXPECT_EQ(req.header("host"), "vintrel-test.invalid:8080");
  EXPECT_EQ(req.header("proxy-authorization"), "Basic " + [] {
    std::string b = fernet::b64_encode("us@er:p:ss");
    std::replace(b.begin(), b.end(), '-', '+');
    std::replace(b.begin(), b.end(), '_', '/');
    return b;
  }());

  // NO_PROXY and loopback hosts go direct.
  proxy.clear_requests();
  setenv("NO_PROXY", "example.org, .invalid", 1);
  const std::string direct = call_error(ChatClient("k", "http://api.vintrel-test.invalid/v1", fast()));
  EXPECT_TRUE(direct.starts_with("3 attempts, each: Connection error: cannot resolve")) << direct;
  ChatServer local;
  EXPECT_NO_THROW(call(ChatClient("k", local.base_url(), fast())));
  EXPECT_EQ(local.request_count(), 1u);
  EXPECT_EQ(proxy.request_count(), 0u);

  setenv("https_proxy", "socks5://127.0.0.1:1080", 1);
  EXPECT_EQ(call_error(ChatClient("k", "https://api.example.com/v1", fast())), "Invalid proxy setting in https_proxy");
}

}  // namespace
