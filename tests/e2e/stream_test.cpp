// Streamed replies end to end: the real executable asks a provider with
// "stream": true for its reply, shows the reply's progress while it arrives,
// prices it from the stream's usage (or an estimate when there is none),
// writes nothing from a stream cut short, and closes the connection at once
// on a cancel. The model service is the test server, which streams as the
// real protocol does. Also: the first-start state and the search for model
// servers on this computer.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "support/app_runner.hpp"
#include "support/chat_server.hpp"
#include "support/http_client.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using namespace vintrel;
using namespace vintrel::test;
using namespace std::chrono_literals;

namespace {

const std::string PROGRESS = "GENERATION_PROGRESS|";

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

json files_reply(const json& files) {
  return json{{"project_name", "x"}, {"files", files}, {"requirements", json::array()}};
}

struct Heard {
  std::vector<std::string> lines;     // what the page shows, progress left out
  std::vector<json> progress;         // the progress reports, in order
  bool has(const std::string& prefix) const {
    for (const auto& l : lines)
      if (starts_with(l, prefix)) return true;
    return false;
  }
};

Heard split(const std::vector<std::string>& messages) {
  Heard run;
  for (const auto& m : messages) {
    if (starts_with(m, PROGRESS)) run.progress.push_back(json::parse(m.substr(PROGRESS.size())));
    else run.lines.push_back(m);
  }
  return run;
}

std::vector<json> ledger_lines(const fs::path& base) {
  std::vector<json> out;
  const std::string text = read_file(base / "config" / "spending.jsonl");
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    out.push_back(json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

class Stream : public ::testing::Test {
 protected:
  static inline std::unique_ptr<ChatServer> server_;
  static inline std::unique_ptr<App> app_;

  static void SetUpTestSuite() {
    server_ = std::make_unique<ChatServer>();
    const std::string providers = "streamer:\n  name: Streaming provider\n  base_url: " + server_->base_url() +
                                  "\n  model: test-model\n  cost_input: 0.15\n  cost_output: 0.6\n  stream: true\n";
    app_ = std::make_unique<App>(AppOptions{.env = {{"PIP_NO_INDEX", "1"}, {"PIP_DISABLE_PIP_VERSION_CHECK", "1"}},
                                            .files = {{"config/providers.yaml", providers}}});
  }
  static void TearDownTestSuite() {
    app_.reset();
    server_.reset();
  }

  void SetUp() override {
    server_->refuse_stream_options(false);
    server_->set_stream_timing({});
  }

  fs::path project(const std::string& name, const std::map<std::string, std::string>& files = {{"main.py", "x"}}) {
    return make_project_folder(app_->projects_dir() / name, files, /*python=*/true);
  }

  Heard generate(const std::string& name, const std::string& prompt = "p") {
    WsClient ws(app_->port());
    ws.send_json({{"command", "generate"}, {"project", name}, {"prompt", prompt}});
    return split(ws.recv_until("DONE_GENERATION", 120s));
  }
};

}  // namespace

// The reply arrives in pieces; the page hears how far it has come and which
// file is being written, and the price is the stream's own usage.
TEST_F(Stream, ShowsTheReplyAsItArrivesAndPricesItFromTheUsageChunk) {
  const fs::path p = project("shown");
  server_->set_stream_timing({.first_token = 300ms, .spread = 1200ms, .pieces = 12});
  const std::string body = "print('streamed')\n" + std::string(600, '#') + "\n";
  server_->push(ChatAnswer::completion_json(files_reply({{"main.py", body}, {"lib/util.py", "U = 1\n"}})));
  server_->clear_requests();
  const Heard run = generate("shown");

  ASSERT_TRUE(run.has("✅ UPDATE FINISHED. Total Cost: $0.00222")) << json(run.lines).dump(1);
  EXPECT_EQ(read_file(p / "main.py"), body);
  EXPECT_EQ(read_file(p / "lib" / "util.py"), "U = 1\n");
  // The request asked for a stream with its usage.
  const json sent = server_->requests().at(0).body_json();
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["stream_options"], json({{"include_usage", true}}));
  ASSERT_EQ(server_->streams().size(), 1u);
  EXPECT_TRUE(server_->streams()[0].usage_sent);

  // First a report of the wait, then reports while the pieces come: the
  // count grows, the first token's time stays, the file follows the reply.
  ASSERT_GE(run.progress.size(), 3u) << json(run.progress).dump();
  EXPECT_TRUE(run.progress.front()["first_token_ms"].is_null());
  EXPECT_EQ(run.progress.front()["tokens"], 0);
  const json& first = run.progress[1];
  EXPECT_GE(first["first_token_ms"].get<long long>(), 250);
  long long tokens = 0;
  std::vector<std::string> files;
  for (size_t i = 1; i < run.progress.size(); ++i) {
    const json& r = run.progress[i];
    EXPECT_GE(r["tokens"].get<long long>(), tokens);
    tokens = r["tokens"];
    EXPECT_EQ(r["first_token_ms"], first["first_token_ms"]);
    const std::string f = r["file"];
    if (!f.empty() && (files.empty() || files.back() != f)) files.push_back(f);
  }
  EXPECT_GT(tokens, 100);
  EXPECT_FALSE(files.empty());
  EXPECT_EQ(files.front(), "main.py") << json(files).dump();
  // Reports are spaced out: a dozen pieces do not make a dozen messages.
  EXPECT_LE(run.progress.size(), 9u);

  const auto ledger = ledger_lines(app_->base_dir());
  EXPECT_EQ(ledger.back()["price"], 0.00222);
  EXPECT_FALSE(ledger.back().contains("estimated"));
  // Progress is for the page only; the project log keeps the rest.
  EXPECT_EQ(read_file(p / "vintrel.log").find(PROGRESS), std::string::npos);
}

// A service that does not know "stream_options" refuses it; the request goes
// once more without it, and the reply, without usage, is charged an estimate
// marked as such in the ledger and the log. The next request does not ask.
TEST_F(Stream, RetriesWithoutStreamOptionsAndChargesAnEstimate) {
  const fs::path p = project("estimate");
  server_->refuse_stream_options(true);
  server_->push(ChatAnswer::completion_json(files_reply({{"main.py", "print(2)\n"}})));
  server_->clear_requests();
  const Heard run = generate("estimate", "make it");
  ASSERT_TRUE(run.has("✅ UPDATE FINISHED")) << json(run.lines).dump(1);
  EXPECT_TRUE(run.has("🧮 The service reported no usage for this reply: charged an estimate of $")) << json(run.lines).dump(1);
  EXPECT_EQ(read_file(p / "main.py"), "print(2)\n");
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].body_json().contains("stream_options"));
  EXPECT_FALSE(requests[1].body_json().contains("stream_options"));
  EXPECT_EQ(requests[1].body_json()["stream"], true);

  const json line = ledger_lines(app_->base_dir()).back();
  EXPECT_EQ(line["estimated"], true);
  // About 3.5 bytes a token of what was sent (instructions, prompt, context).
  const auto sent_bytes = static_cast<long long>(requests[1].body_json()["messages"][0]["content"].get<std::string>().size() +
                                                 requests[1].body_json()["messages"][1]["content"].get<std::string>().size());
  EXPECT_NEAR(line["prompt_tokens"].get<double>(), sent_bytes / 3.5, 40.0);
  EXPECT_GT(line["completion_tokens"].get<long long>(), 0);
  EXPECT_GT(line["price"].get<double>(), 0.0);
  EXPECT_GT(json::parse(read_file(p / "vintrel.json"))["total_cost"].get<double>(), 0.0);

  // The client remembers: the next stream does not ask again.
  server_->push(ChatAnswer::completion_json(files_reply({{"main.py", "print(3)\n"}})));
  server_->clear_requests();
  ASSERT_TRUE(generate("estimate").has("✅ UPDATE FINISHED"));
  ASSERT_EQ(server_->request_count(), 1u);
  EXPECT_FALSE(server_->requests()[0].body_json().contains("stream_options"));
}

// A stream that stops before its end writes nothing and says why; what the
// service will bill for it is on the account, estimated.
TEST_F(Stream, StreamCutShortWritesNothing) {
  const fs::path p = project("cut", {{"main.py", "original\n"}});
  server_->set_stream_timing({.first_token = 0ms, .spread = 200ms, .pieces = 10});
  server_->push(ChatAnswer::completion_json(files_reply({{"main.py", "print('half')\n" + std::string(400, '#')}}))
                    .cut_after(5));
  const Heard run = generate("cut");
  // The connection closed inside the chunked body: the reason says so.
  EXPECT_TRUE(run.has("❌ The model's reply stopped before it was complete (the service closed the connection"))
      << json(run.lines).dump(1);
  EXPECT_TRUE(run.lines.size() >= 2 && run.lines[run.lines.size() - 3].ends_with("): nothing was written."))
      << json(run.lines).dump(1);
  EXPECT_FALSE(run.has("📂 Writing files")) << json(run.lines).dump(1);
  EXPECT_EQ(read_file(p / "main.py"), "original\n");
  const json line = ledger_lines(app_->base_dir()).back();
  EXPECT_EQ(line["estimated"], true);
  EXPECT_GT(line["price"].get<double>(), 0.0);
  EXPECT_NE(read_file(p / "chat_history.jsonl").find("stopped before it was complete; nothing was written"),
            std::string::npos);
}

// Cancel during a stream closes the connection before the next piece is
// sent: the service stops generating (and billing) at once.
TEST_F(Stream, CancelClosesTheStreamAtOnce) {
  const fs::path p = project("cancelled", {{"main.py", "kept\n"}});
  server_->set_stream_timing({.first_token = 100ms, .spread = 6000ms, .pieces = 13});  // a piece every 500 ms
  server_->push(ChatAnswer::completion_json(files_reply({{"main.py", std::string(1300, 'x')}})));
  const size_t streams_before = server_->streams().size();
  WsClient a(app_->port());
  a.send_json({{"command", "generate"}, {"project", "cancelled"}, {"prompt", "slow"}});
  // Wait for the first piece to be reported.
  for (;;) {
    auto m = a.recv(20s);
    ASSERT_TRUE(m) << "no progress";
    if (starts_with(*m, PROGRESS) && !json::parse(m->substr(PROGRESS.size()))["first_token_ms"].is_null()) break;
  }
  WsClient b(app_->port());
  const auto cancel_sent = std::chrono::steady_clock::now();
  b.send_json({{"command", "cancel"}, {"project", "cancelled"}});
  ASSERT_TRUE(server_->wait_for_stream_ends(streams_before + 1, 5s));
  const StreamRecord record = server_->streams().at(streams_before);
  EXPECT_TRUE(record.client_closed);
  EXPECT_FALSE(record.finished);
  // Closed before the piece that was due next: within the 500 ms gap, not
  // at the end of the stream.
  EXPECT_LT(record.pieces_sent, record.pieces_total);
  EXPECT_LT(record.closed_at - record.last_piece_at, 500ms);
  // The bound the page promises, with room for a loaded machine.
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(record.closed_at - cancel_sent);
  EXPECT_LT(latency, 100ms * 3) << "cancel to close: " << latency.count() << " ms";
  RecordProperty("cancel_to_close_ms", std::to_string(latency.count()));
  const Heard run = split(a.recv_until("DONE_GENERATION", 10s));
  EXPECT_TRUE(run.has("🛑 Generation cancelled")) << json(run.lines).dump(1);
  EXPECT_EQ(read_file(p / "main.py"), "kept\n");
}

// The first-start state: no key anywhere means the guide; a provider on this
// computer that passes its test ends it.
TEST_F(Stream, SetupStateFollowsKeysAndALocalTest) {
  auto r = http_request(app_->port(), "GET", "/api/setup");
  ASSERT_EQ(r.status, 200) << r.body;
  json s = r.body_json();
  EXPECT_EQ(s["guide"], true);
  EXPECT_EQ(s["active_provider"], "streamer");
  EXPECT_EQ(s["active_has_key"], false);
  EXPECT_EQ(s["active_is_local"], true);
  // The test of the loopback provider passes (the stand-in answers a plain reply).
  server_->push(ChatAnswer::completion_text("OK"));
  const Headers json_type = {{"Content-Type", "application/json"}};
  r = http_request(app_->port(), "POST", "/api/config/providers/streamer/test", "{}", json_type);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.body_json()["ok"], true) << r.body;
  s = http_request(app_->port(), "GET", "/api/setup").body_json();
  EXPECT_EQ(s["guide"], false);
  EXPECT_EQ(s["local_provider_tested"], "streamer");
}

// Servers on this computer are found on the listed ports; ports where nothing
// answers, or something that is not a model server, are passed over.
TEST(LocalModelSearch, FindsTheServersOnTheListedPortsOnly) {
  // A model listing on one port, garbage on another, nothing on a third.
  ChatServer model_server;
  model_server.push(ChatAnswer::raw(200, R"({"object":"list","data":[{"id":"llama3.3"},{"id":"qwen2.5-coder"}]})"));
  ChatServer garbage;
  garbage.set_default(ChatAnswer::raw(200, std::string(5000, '[')));
  const unsigned short closed_port = [] {
    ChatServer gone;
    return gone.port();
  }();
  const std::string ports = std::to_string(closed_port) + "," + std::to_string(garbage.port()) + "," +
                            std::to_string(model_server.port());
  App app(AppOptions{.env = {{"VINTREL_LOCAL_MODEL_PORTS", ports}}});
  const Headers json_type = {{"Content-Type", "application/json"}};
  auto r = http_request(app.port(), "POST", "/api/local-models", "{}", json_type);
  ASSERT_EQ(r.status, 200) << r.body;
  const json found = r.body_json();
  EXPECT_EQ(found["ports"], json::array({closed_port, garbage.port(), model_server.port()}));
  ASSERT_EQ(found["servers"].size(), 1u) << found.dump();
  EXPECT_EQ(found["servers"][0]["base_url"], "http://127.0.0.1:" + std::to_string(model_server.port()) + "/v1");
  EXPECT_EQ(found["servers"][0]["models"], json::array({"llama3.3", "qwen2.5-coder"}));
  const auto asked = model_server.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].target, "/v1/models");

  // Nothing answers: an empty list, and the ports that were tried.
  App quiet(AppOptions{.env = {{"VINTREL_LOCAL_MODEL_PORTS", std::to_string(closed_port)}}});
  r = http_request(quiet.port(), "POST", "/api/local-models", "{}", json_type);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body_json()["servers"], json::array());
}
