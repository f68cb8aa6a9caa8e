// The model sees the code it changes, end to end: the real executable, a
// stand-in model that writes from what the request shows it (as a real model
// does), and projects whose environment is a link to the system's python3.
//
// - prompt, prompt, failure, fix: every feature survives, because every
//   request after the first carries the current main.py;
// - without "include_sources" the same model can only write blind;
// - what never reaches a request: records, secrets, key files, links that
//   lead out, binaries, the project's own exclusions;
// - a small context limit: files left out, said in the log and the preview;
//   main.py alone too large: refused before anything is sent;
// - a reply cut off at the output limit writes nothing but is charged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include "generation/source_context.hpp"
#include "support/app_runner.hpp"
#include "support/chat_server.hpp"
#include "support/http_client.hpp"
#include "support/model_stand_in.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using namespace vintrel;
using namespace vintrel::test;

namespace {

const std::string PROVIDERS = "testprov:\n  name: Test Provider\n  base_url: {URL}\n  model: test-model\n"
                              "  cost_input: 0.15\n  cost_output: 0.6\n";

bool has_prefix(const std::vector<std::string>& messages, const std::string& prefix) {
  return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
}
std::string with_prefix(const std::vector<std::string>& messages, const std::string& prefix) {
  for (const auto& m : messages)
    if (m.rfind(prefix, 0) == 0) return m;
  return {};
}

class Sources : public ::testing::Test {
 protected:
  static inline std::unique_ptr<ChatServer> server_;
  static inline std::unique_ptr<App> app_;
  static inline fs::path outside_;

  static void SetUpTestSuite() {
    server_ = std::make_unique<ChatServer>();
    server_->behave_like_model();
    std::string providers = PROVIDERS;
    providers.replace(providers.find("{URL}"), 5, server_->base_url());
    outside_ = make_temp_dir("vintrel-outside-");
    app_ = std::make_unique<App>(AppOptions{.files = {{"config/providers.yaml", providers}}});
  }
  static void TearDownTestSuite() {
    app_.reset();
    server_.reset();
    fs::remove_all(outside_);
  }
  void TearDown() override { set_limits(json(nullptr), json(nullptr)); }

  fs::path project_dir(const std::string& name) { return app_->projects_dir() / name; }

  fs::path hand_made_project(const std::string& name, const std::map<std::string, std::string>& files) {
    return make_project_folder(project_dir(name), files, /*python=*/true);
  }

  std::vector<std::string> command(const json& cmd, const std::string& marker) {
    WsClient ws(app_->port());
    ws.send_json(cmd);
    return ws.recv_until(marker, std::chrono::seconds(180));
  }
  std::vector<std::string> generate(const std::string& project, const std::string& prompt, bool sources = true) {
    json cmd = {{"command", "generate"}, {"project", project}, {"prompt", prompt}};
    if (sources) cmd["include_sources"] = true;
    return command(cmd, "DONE_GENERATION");
  }
  std::string last_user_message() {
    const auto requests = server_->requests();
    if (requests.empty()) return {};
    return requests.back().body_json().at("messages").at(1).at("content").get<std::string>();
  }
  json preview(const std::string& project, const std::string& prompt) {
    auto r = http_request(app_->port(), "POST", "/api/projects/" + project + "/context_preview",
                          json{{"prompt", prompt}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body_json();
  }
  // Sets the provider's limits through the provider route (null: removed).
  void set_limits(const json& context_limit, const json& output_limit) {
    json body = {{"id", "testprov"},       {"name", "Test Provider"}, {"base_url", server_->base_url()},
                 {"model", "test-model"},  {"cost_input", 0.15},      {"cost_output", 0.6}};
    if (!context_limit.is_null()) body["context_limit"] = context_limit;
    if (!output_limit.is_null()) body["output_limit"] = output_limit;
    auto r = http_request(app_->port(), "POST", "/api/config/providers", body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
};

TEST_F(Sources, PromptPromptFailAndFixKeepEveryFeature) {
  const fs::path p = hand_made_project("features", {{"main.py", "print('start')\n"}});
  server_->clear_requests();
  std::vector<std::string> shown_before;  // main.py as it was when each request was sent
  for (const char* prompt : {"add feature alpha", "add feature beta"}) {
    shown_before.push_back(read_file(p / "main.py"));
    const auto out = generate("features", prompt);
    ASSERT_TRUE(has_prefix(out, "✅ UPDATE FINISHED")) << json(out).dump(1);
    EXPECT_TRUE(has_prefix(out, "📎 Sources sent to the model: main.py")) << json(out).dump(1);
  }
  // The user breaks the program by hand; the fix loop repairs it.
  std::string text = read_file(p / "main.py");
  text.insert(text.rfind("beta()"), "undefined_name()\n");
  write_file(p / "main.py", text);
  shown_before.push_back(text);
  const auto fixed = command({{"command", "fix"}, {"project", "features"}}, "DONE_FIX");
  EXPECT_TRUE(std::find(fixed.begin(), fixed.end(), "🏁 Fix loop ended: the program works.") != fixed.end())
      << json(fixed).dump(1);

  const std::string final_text = read_file(p / "main.py");
  EXPECT_NE(final_text.find("def alpha():"), std::string::npos) << final_text;
  EXPECT_NE(final_text.find("def beta():"), std::string::npos) << final_text;
  EXPECT_NE(final_text.find("pass  # fixed"), std::string::npos) << final_text;
  const auto run = command({{"command", "run"}, {"project", "features"}}, "PROCESS_STOPPED");
  EXPECT_TRUE(std::find(run.begin(), run.end(), "[OUT] feature alpha") != run.end()) << json(run).dump(1);
  EXPECT_TRUE(std::find(run.begin(), run.end(), "[OUT] feature beta") != run.end()) << json(run).dump(1);

  // Every request carried main.py exactly as it was when it was sent; the fix
  // request carried the traceback, whose file is main.py.
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::string user = requests[i].body_json().at("messages").at(1).at("content").get<std::string>();
    EXPECT_EQ(shown_file(user, "main.py"), shown_before[i]) << "request " << i << "\n" << user;
  }
  const std::string fix_user = requests[2].body_json().at("messages").at(1).at("content").get<std::string>();
  EXPECT_NE(fix_user.find("NameError: name 'undefined_name' is not defined"), std::string::npos) << fix_user;
  EXPECT_EQ(fix_user.find("=== FILES INVOLVED ==="), std::string::npos);
  // The earlier prompts go along too.
  EXPECT_NE(fix_user.find("=== EARLIER REQUESTS (oldest first; already carried out) ===\n- add feature alpha\n- "
                          "add feature beta\n"),
            std::string::npos)
      << fix_user;
}

TEST_F(Sources, WithoutTheMemberTheModelWritesBlind) {
  const fs::path p = hand_made_project("blind", {{"main.py", "print('start')\n"}});
  server_->clear_requests();
  generate("blind", "add feature alpha", /*sources=*/false);
  generate("blind", "add feature beta", /*sources=*/false);
  const std::string text = read_file(p / "main.py");
  EXPECT_EQ(text, "def beta():\n    print(\"feature beta\")\n\n\nbeta()\n") << "a model shown no code loses alpha";
  EXPECT_EQ(last_user_message().find("=== PROJECT SOURCE FILES ==="), std::string::npos);
}

TEST_F(Sources, ExcludedFilesNeverReachARequest) {
  write_file(outside_ / "elsewhere.py", "SECRET-MARKER-outside = 1\n");
  const fs::path p = hand_made_project(
      "secrets", {{"main.py", "print('main')\n"},
                  {"util.py", "HELPER = 'visible'\n"},
                  {"config.conf", "[api]\nkey = SECRET-MARKER-config\n"},
                  {".env", "TOKEN=SECRET-MARKER-env\n"},
                  {"settings/.env.local", "TOKEN=SECRET-MARKER-env-local\n"},
                  {"certs/server.pem", "-----BEGIN PRIVATE KEY-----\nSECRET-MARKER-pem\n"},
                  {"id_rsa", "SECRET-MARKER-ssh\n"},
                  {"client_secret.json", "{\"k\": \"SECRET-MARKER-client-secret\"}\n"},
                  {"context.txt", "SECRET-MARKER-record-context\n"},
                  {"prompts.log", "SECRET-MARKER-record-prompts\n"},
                  {"vintrel.log.1", "SECRET-MARKER-record-rotated-log\n"},
                  {"knowledgebase.txt", "Rule: be brief.\n"},
                  {".git/config", "SECRET-MARKER-git\n"},
                  {"private/notes.py", "SECRET-MARKER-ignored-folder\n"},
                  {"scratch.py", "SECRET-MARKER-ignored-file\n"},
                  {".vintrelignore", "# left out on purpose\nprivate/\nscratch.*\n"},
                  {"data/big.csv", std::string(40000, 'x') + "SECRET-MARKER-csv\n"},
                  {"assets/logo.png", std::string("\x89PNG\r\n\x1a\n\0SECRET-MARKER-binary", 29)}});
  fs::create_symlink(outside_ / "elsewhere.py", p / "linked.py");
  // Names that look harmless but lead to what is never sent, and copies of
  // secrets under names of their own.
  fs::create_symlink("config.conf", p / "a_conf.py");
  fs::create_symlink(".git/config", p / "d_git.txt");
  fs::create_symlink("private/notes.py", p / "c_priv.py");
  fs::create_hard_link(p / "config.conf", p / "h_hard.py");
  write_file(p / "config.conf~", "key = SECRET-MARKER-backup\n");
  write_file(p / "api-key.py", "KEY = 'SECRET-MARKER-api-key'\n");
  write_file(p / "secret_stuff" / "x.py", "SECRET-MARKER-secret-folder\n");
  write_file(p / "new\nline.py", "SECRET-MARKER-odd-name\n");
  fs::create_directory_symlink(outside_, p / "linked_folder");
  ::mkfifo((p / "pipe.py").c_str(), 0600);
  server_->clear_requests();
  const auto out = generate("secrets", "add feature gamma");
  ASSERT_TRUE(has_prefix(out, "✅ UPDATE FINISHED")) << json(out).dump(1);
  ASSERT_EQ(server_->request_count(), 1u);
  const std::string body = server_->requests().at(0).body;
  EXPECT_EQ(body.find("SECRET-MARKER"), std::string::npos) << body;
  const std::string user = last_user_message();
  EXPECT_TRUE(shown_file(user, "main.py"));
  EXPECT_EQ(shown_file(user, "util.py"), "HELPER = 'visible'\n");
  // The knowledge base has its own section, not a second copy as a source.
  EXPECT_FALSE(shown_file(user, "knowledgebase.txt"));
  EXPECT_NE(user.find("- data/big.csv (40,018 bytes): large data file\n"), std::string::npos) << user;
  EXPECT_NE(user.find("- assets/logo.png (29 bytes): not text\n"), std::string::npos) << user;
  EXPECT_NE(user.find("- h_hard.py (33 bytes): hard link\n"), std::string::npos) << user;
  // What .vintrelignore names and what hidden folders hold is not even named.
  for (const char* name : {"notes.py", "scratch.py", "config\n", ".git"})
    EXPECT_EQ(user.find(name), std::string::npos) << name << "\n" << user;
}

TEST_F(Sources, ARepliesRecordsAndEnvironmentAreNotWritten) {
  const fs::path p = hand_made_project("records", {{"main.py", "print(1)\n"}, {"vintrel.json", "{\"total_cost\": 0.5}"}});
  server_->push(ChatAnswer::completion_json(
      {{"project_name", "x"},
       {"files",
        {{"vintrel.json", "{}"}, {"Context.txt", "x"}, {".venv/bin/python", "broken"}, {"main.py", "print(2)\n"},
         {"aux.py", "x"}, {"lib/COM1/x.py", "x"}, {"trailing.", "x"}}},
       {"requirements", json::array()}}));
  const auto out = generate("records", "anything");
  EXPECT_TRUE(std::find(out.begin(), out.end(), "⚠️ Skipped vintrel.json: Vintrel keeps that file itself.") != out.end())
      << json(out).dump(1);
  for (const char* name : {"aux.py", "lib/COM1/x.py", "trailing."}) {
    EXPECT_TRUE(std::find(out.begin(), out.end(),
                          "⚠️ Skipped " + std::string(name) + ": Windows cannot hold a file or folder of that name.") !=
                out.end())
        << name << json(out).dump(1);
    EXPECT_FALSE(fs::exists(p / name)) << name;
  }
  EXPECT_EQ(read_file(p / "main.py"), "print(2)\n");
  EXPECT_NEAR(json::parse(read_file(p / "vintrel.json")).at("total_cost").get<double>(), 0.50222, 1e-9);
  EXPECT_TRUE(fs::is_symlink(p / ".venv" / "bin" / "python"));
}

TEST_F(Sources, SmallContextLimitLeavesFilesOutAndSaysSo) {
  // About 3,000 lines in several files; main.py is small and named first.
  std::map<std::string, std::string> files{{"main.py", "import lib.part0\nprint('big project')\n"}};
  for (int f = 0; f < 6; ++f) {
    std::string text;
    for (int i = 0; i < 500; ++i) text += "def f" + std::to_string(f) + "_" + std::to_string(i) + "(): return " + std::to_string(i) + "\n";
    files["lib/part" + std::to_string(f) + ".py"] = text;
  }
  const fs::path p = hand_made_project("bigproject", files);
  set_limits(16000, 1000);
  const json pre = preview("bigproject", "add feature delta in lib/part3.py");
  ASSERT_GE(pre.at("files").size(), 2u) << pre.dump(1);
  EXPECT_EQ(pre["files"][0]["path"], "main.py");
  EXPECT_EQ(pre["files"][1]["path"], "lib/part3.py") << "the file the prompt names comes next";
  ASSERT_FALSE(pre.at("left_out").empty()) << pre.dump(1);
  for (const auto& f : pre["left_out"]) EXPECT_EQ(f["reason"], "context limit") << pre.dump(1);
  EXPECT_LE(pre.at("input_tokens").get<long long>() + 1000, 16000) << pre.dump(1);
  // lib/part3.py (about 3,600 tokens) would be written again whole: over the
  // output limit, so the reply is priced at that limit and a warning says why.
  EXPECT_EQ(pre.at("reply_tokens_high"), 1000);
  EXPECT_EQ(pre.at("reply_tokens_low"), 1000);
  const double expected = std::round((pre.at("input_tokens").get<double>() * 0.15 + 1000 * 0.6)) / 1e6;
  EXPECT_NEAR(pre.at("price_high").get<double>(), expected, 1e-6);
  EXPECT_NE(pre.at("warning").get<std::string>().find("lib/part3.py is about"), std::string::npos) << pre.dump(1);

  server_->clear_requests();
  const auto out = generate("bigproject", "add feature delta in lib/part3.py");
  ASSERT_TRUE(has_prefix(out, "✅ UPDATE FINISHED")) << json(out).dump(1);
  const std::string line = with_prefix(out, "📎 Sources sent to the model: main.py, lib/part3.py");
  // The preview chose exactly what the request sent.
  std::string previewed;
  for (const auto& f : pre["files"]) previewed += (previewed.empty() ? "" : ", ") + f["path"].get<std::string>();
  EXPECT_EQ(line.substr(0, line.find(" (≈")), "📎 Sources sent to the model: " + previewed);
  EXPECT_NE(line.find("(context limit)"), std::string::npos) << json(out).dump(1);
  EXPECT_NE(read_file(p / "vintrel.log").find(line), std::string::npos) << "the project log says it too";
  // What was sent is what the preview showed, whole files only.
  const std::string user = last_user_message();
  for (const auto& f : pre["files"]) {
    const std::string path = f["path"];
    if (path == "main.py") continue;  // the request carries main.py as it was then: unchanged here
    EXPECT_EQ(shown_file(user, path), files.at(path)) << path;
  }
  for (const auto& f : pre["left_out"]) {
    EXPECT_FALSE(shown_file(user, f["path"])) << f.dump();
    EXPECT_NE(user.find("- " + f["path"].get<std::string>() + " ("), std::string::npos);
  }
  const std::string system = server_->requests().back().body_json().at("messages").at(0).at("content");
  EXPECT_LE(estimate_tokens(system) + estimate_tokens(user) + 1000, 16000) << "the reply's reserve is kept free";
}

TEST_F(Sources, MainPyThatDoesNotFitIsRefusedBeforeSending) {
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "print('line " + std::to_string(i) + " of a long program')\n";
  const fs::path p = hand_made_project("toolong", {{"main.py", big}});
  set_limits(8000, 1000);
  EXPECT_NE(preview("toolong", "add feature x").at("refusal").get<std::string>().find("does not fit"),
            std::string::npos);
  server_->clear_requests();
  const auto out = generate("toolong", "add feature x");
  EXPECT_TRUE(has_prefix(out, "❌ main.py alone (≈")) << json(out).dump(1);
  EXPECT_EQ(server_->request_count(), 0u);
  EXPECT_EQ(read_file(p / "main.py"), big);
  EXPECT_FALSE(fs::exists(p / "prompts.log")) << "a refused request leaves no trace";

  // One over the size a source may have cannot be shown either.
  write_file(p / "main.py", std::string(1024 * 1024 + 1, '#'));
  EXPECT_NE(preview("toolong", "add feature x").at("refusal").get<std::string>().find("larger than"), std::string::npos);
  EXPECT_TRUE(has_prefix(generate("toolong", "add feature x"), "❌ main.py is larger than")) << "not written blind";
  EXPECT_EQ(server_->request_count(), 0u);
}

TEST_F(Sources, PreviewRefusesWhatTheSaveRouteRefuses) {
  write_file(outside_ / "main.py", "print('outside')\n");
  fs::create_directory_symlink(outside_, project_dir("linked-away"));
  hand_made_project("previewable", {{"main.py", "print(1)\n"}});
  struct Row {
    std::string target;
    std::string body;
    unsigned status;
  };
  for (const Row& row : {Row{"/api/projects/linked-away/context_preview", R"({"prompt": "x"})", 403},
                         Row{"/api/projects/..%2F..%2Fetc/context_preview", R"({"prompt": "x"})", 403},
                         Row{"/api/projects/nothing-here/context_preview", R"({"prompt": "x"})", 404},
                         Row{"/api/projects/previewable/context_preview", R"({"prompt": 5})", 422}}) {
    const auto r = http_request(app_->port(), "POST", row.target, row.body);
    EXPECT_EQ(r.status, row.status) << row.target << " " << row.body << ": " << r.body;
    EXPECT_EQ(r.body.find("outside"), std::string::npos) << r.body;
  }
  fs::remove(project_dir("linked-away"));
}

TEST_F(Sources, ReplyCutOffAtTheOutputLimitWritesNothingButIsCharged) {
  const fs::path p = hand_made_project("cutoff", {{"main.py", "print('keep')\n"}});
  // Content that reads as a whole reply, but the service says it stopped at the limit.
  json reply = {{"id", "c"},
                {"object", "chat.completion"},
                {"choices", json::array({json{{"index", 0},
                                              {"message", json{{"role", "assistant"},
                                                               {"content", json{{"project_name", "x"},
                                                                                {"files", {{"main.py", "print(1)\n"}}},
                                                                                {"requirements", json::array()}}
                                                                               .dump()}}},
                                              {"finish_reason", "length"}}})},
                {"usage", {{"prompt_tokens", 1200}, {"completion_tokens", 3400}, {"total_tokens", 4600}}}};
  server_->push(ChatAnswer::raw(200, reply.dump()));
  const auto out = generate("cutoff", "add feature x");
  EXPECT_TRUE(std::find(out.begin(), out.end(),
                        "❌ The model's reply was cut off at its output limit: nothing was written.") != out.end())
      << json(out).dump(1);
  EXPECT_TRUE(std::find(out.begin(), out.end(), "COST_UPDATE|cutoff|0.00222") != out.end()) << json(out).dump(1);
  EXPECT_EQ(read_file(p / "main.py"), "print('keep')\n");
  EXPECT_NE(read_file(p / "chat_history.jsonl").find("cut off at the model's output limit"), std::string::npos);
  EXPECT_NE(read_file(app_->base_dir() / "config" / "spending.jsonl").find("\"cutoff\""), std::string::npos);
  // The next request does not count the cut-off prompt as carried out.
  generate("cutoff", "add feature y");
  EXPECT_EQ(last_user_message().find("- add feature x"), std::string::npos) << last_user_message();
}

}  // namespace
