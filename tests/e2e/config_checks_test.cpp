// Settings and provider records the configuration routes refuse before
// writing anything, and trying a provider with one small request, against the
// real executable and the test Chat Completions server.
#include <gtest/gtest.h>

#include "support/app_runner.hpp"
#include "support/chat_server.hpp"
#include "support/http_client.hpp"

using namespace vintrel;
using namespace vintrel::test;

namespace {

// Runs one server process for the whole suite, posts JSON to its configuration routes and checks
// each answer against what is then on disk. A refused body must leave the files as they were, so
// the tests that compare files take a snapshot first and read again after every refused post.
// Process and folder are shared, so accepted settings and providers stay in place for whichever
// test runs next. The provider trial adds a local chat server behind the app: an answer is queued,
// the test route is called, and the request that arrived is inspected.
class ConfigChecks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_ = new App(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  static HttpResponse post(const std::string& target, const json& body) {
    return http_request(app_->port(), "POST", target, body.dump());
  }
  static std::string settings_file() { return read_file(app_->base_dir() / "app.config"); }
  // Joins both files into one string, so a refused provider that changed either the YAML or the
  // key file shows up in a single comparison.
  static std::string registry_files() {
    return read_file(app_->base_dir() / "config/providers.yaml") + read_file(app_->base_dir() / "config/providers.key");
  }
  static App* app_;
};
App* ConfigChecks::app_ = nullptr;

// Compared with the whole parsed answer, so an extra field beside "detail" fails the test too.
json detail(const std::string& text) { return json{{"detail", text}}; }

}  // namespace

TEST_F(ConfigChecks, SettingsWithABadPortOrBrowserAreRefusedAndNothingChanges) {
  const json PORT_REFUSAL = detail("PORT must be a whole number from 0 to 65535");
  const json BROWSER_REFUSAL = detail("BROWSER must be one of: default, chrome, firefox, edge");
  // The cases sit at the edges of each rule: 65536 is one above the range and -1 one below, "80x"
  // starts with digits but does not end with them. Key names are checked in either case ("port",
  // "browser"), yet values are case-sensitive, so "Chrome" is refused. In the last case a valid
  // HOST does not rescue a bad BROWSER: the body is refused as a whole.
  const std::vector<std::pair<json, json>> refused = {
      {{{"PORT", "abc"}}, PORT_REFUSAL},        {{{"PORT", 70000}}, PORT_REFUSAL},
      {{{"PORT", "65536"}}, PORT_REFUSAL},      {{{"PORT", -1}}, PORT_REFUSAL},
      {{{"PORT", 80.5}}, PORT_REFUSAL},         {{{"port", "80x"}}, PORT_REFUSAL},
      {{{"PORT", ""}}, PORT_REFUSAL},           {{{"PORT", true}}, PORT_REFUSAL},
      {{{"BROWSER", "opera"}}, BROWSER_REFUSAL}, {{{"browser", "Chrome"}}, BROWSER_REFUSAL},
      {{{"BROWSER", ""}}, BROWSER_REFUSAL},      {{{"HOST", "127.0.0.1"}, {"BROWSER", 1}}, BROWSER_REFUSAL},
  };
  const std::string before = settings_file();
  for (const auto& [body, answer] : refused) {
    const auto res = post("/api/config/app", body);
    EXPECT_EQ(res.status, 422) << body;
    EXPECT_EQ(res.body_json(), answer) << body;
    EXPECT_EQ(settings_file(), before) << body;
  }
  for (const json& body : {json{{"PORT", 8080}, {"BROWSER", "firefox"}}, json{{"PORT", "0"}, {"BROWSER", "edge"}},
                           json{{"port", 65535}}, json{{"HOST", "127.0.0.1"}}}) {
    EXPECT_EQ(post("/api/config/app", body).status, 200) << body;
  }
  // Four bodies were accepted, but only the last one's HOST remains: a save replaces the earlier
  // settings instead of merging into them, so PORT and BROWSER are gone.
  EXPECT_EQ(settings_file(), "HOST=127.0.0.1\n");
}

TEST_F(ConfigChecks, ProviderBaseUrlMustBeAnHttpUrlWithAHost) {
  const json REFUSAL = detail("base_url must be an http:// or https:// URL");
  const std::string before = registry_files();
  for (const json& url : {json("ftp://example.com/v1"), json("localhost:11434/v1"), json("http://"),
                          json("https:///v1"), json("http://:80/v1"), json("http://exa mple.com"), json(5),
                          json("//example.com/v1")}) {
    const auto res = post("/api/config/providers", {{"id", "checked"}, {"model", "m"}, {"base_url", url}});
    EXPECT_EQ(res.status, 422) << url;
    EXPECT_EQ(res.body_json(), REFUSAL) << url;
    EXPECT_EQ(registry_files(), before) << url;
  }
  // The scheme may be upper case and the host a bracketed IPv6 address. An empty or null URL is
  // accepted as well, and posting the same id again still answers 200.
  for (const json& url : {json("http://127.0.0.1:11434/v1"), json("HTTPS://api.example.com"),
                          json("http://[::1]:8080/v1"), json(""), json(nullptr)}) {
    EXPECT_EQ(post("/api/config/providers", {{"id", "checked"}, {"model", "m"}, {"base_url", url}}).status, 200)
        << url;
  }
  // The id check comes first, as before.
  EXPECT_EQ(post("/api/config/providers", {{"base_url", "nope"}}).status, 400);
}

TEST_F(ConfigChecks, TryingAProviderSendsOneSmallRequestAndNeverShowsTheKey) {
  ChatServer server;
  const std::string key = "sk-test-secret-4711";
  ASSERT_EQ(post("/api/config/providers",
                 {{"id", "local"}, {"base_url", server.base_url()}, {"model", "tiny-model"}, {"api_key", key}})
                .status,
            200);

  // The answer has to be queued before the post, because the app calls the chat server while it
  // handles that request.
  server.push(ChatAnswer::completion_text("OK", nullptr));
  auto res = post("/api/config/providers/local/test", json::object());
  ASSERT_EQ(res.status, 200);
  // Not const on purpose of the lookups below: on a mutable json, operator[] turns a missing key
  // into null, which then fails its comparison.
  json body = res.body_json();
  EXPECT_EQ(body["ok"], true) << body;
  EXPECT_EQ(body["model"], "tiny-model");
  EXPECT_EQ(body["reply"], "OK");
  EXPECT_TRUE(body["elapsed_ms"].is_number_integer());
  // Fatal if it fails, since at(0) below needs a recorded request; it also rules out a retry or a
  // second probe.
  ASSERT_EQ(server.request_count(), 1u);
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(request.header("authorization"), "Bearer " + key);
  EXPECT_EQ(request.body_json()["model"], "tiny-model");
  EXPECT_EQ(request.body_json()["max_tokens"], 5);

  // A long reply is cut to 200 characters (not bytes).
  server.push(ChatAnswer::completion_text(std::string(300, 'e') + "é", nullptr));
  body = post("/api/config/providers/local/test", json::object()).body_json();
  EXPECT_EQ(body["reply"], std::string(200, 'e'));

  // A refusal names the service's message, with the key masked.
  server.push(ChatAnswer::error(401, "Incorrect API key provided: " + key));
  res = post("/api/config/providers/local/test", json::object());
  // The route itself worked, so the service's 401 is reported through "ok" and "error" under
  // status 200.
  EXPECT_EQ(res.status, 200);
  body = res.body_json();
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["error"], "Error code: 401 - Incorrect API key provided: ********");
  // Searches the raw body, so the key may not appear in any other field either.
  EXPECT_EQ(res.body.find(key), std::string::npos);

  // A service that cannot be reached.
  ASSERT_EQ(post("/api/config/providers", {{"id", "gone"}, {"base_url", "http://127.0.0.1:9/v1"}, {"model", "m"}})
                .status,
            200);
  // Relies on nothing listening on loopback port 9.
  body = post("/api/config/providers/gone/test", json::object()).body_json();
  EXPECT_EQ(body["ok"], false);
  // rfind from position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(body["error"].get<std::string>().rfind("Connection error", 0), 0u) << body;

  EXPECT_EQ(post("/api/config/providers/nobody/test", json::object()).status, 404);
  EXPECT_EQ(post("/api/config/providers/nobody/test", json::object()).body_json(), detail("Provider not found"));
  for (const auto& line : app_->stdout_lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}
