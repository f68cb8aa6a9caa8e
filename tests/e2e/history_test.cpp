// History, undo and restore, the spending limit, cancel and the fix loop, end
// to end: the real executable, the test Chat Completions server as its
// provider, and real pip installing offline from wheels this test builds.
//
// One program runs for the whole binary. The undo test needs a real
// environment (made once by the skeleton command); the fix-loop projects get
// an environment whose interpreter is a link to the system's python3, which
// runs main.py the same way and costs nothing to make.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "support/app_runner.hpp"
#include "support/chat_server.hpp"
#include "support/http_client.hpp"
#include "support/wheels.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using namespace vintrel;
using namespace vintrel::test;

namespace {

// Worked out per million tokens: 1200 * 0.15 gives 0.00018 and 3400 * 0.6 gives 0.00204, together
// 0.00222. It holds only while the rates written to providers.yaml and the chat server's default
// usage stay as they are.
const double PRICE = 0.00222;  // default usage (1200 / 3400 tokens) at 0.15 / 0.6 per million

// Compares the whole message, so cost figures and punctuation must match exactly. Use has_prefix
// where the tail of a message varies.
bool has_message(const std::vector<std::string>& messages, const std::string& text) {
  return std::find(messages.begin(), messages.end(), text) != messages.end();
}
// rfind with position 0 can match only at the start of the string, which makes it a prefix test
// that does not scan the rest of the message.
bool has_prefix(const std::vector<std::string>& messages, const std::string& prefix) {
  return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
}

// Builds the JSON object the model is expected to answer with: `files` maps a relative path to the
// full new content, and `requirements` lists packages. An empty `files` object is also accepted as
// a finished update, as the budget test shows.
json files_reply(const json& files, const json& requirements = json::array()) {
  return json{{"project_name", "x"}, {"files", files}, {"requirements", requirements}};
}

// `at` throws when the member is absent, so call this only after something has been charged to the
// project. A project without a vintrel.json fails the test here instead of reading as zero cost.
double total_cost(const fs::path& project) {
  return json::parse(read_file(project / "vintrel.json")).at("total_cost").get<double>();
}

// Shared fixture: one chat server and one running application serve all the tests, so spending and
// the monthly budget carry over from one test to the next. Each test keeps apart by using its own
// project name, and queues the model's replies with `push` before the command that consumes them.
class History : public ::testing::Test {
 protected:
  static inline fs::path wheels_;
  static inline std::unique_ptr<ChatServer> server_;
  static inline std::unique_ptr<App> app_;

  static void SetUpTestSuite() {
    // The order matters: the wheels folder and the chat server must exist before the application
    // starts, because its environment names the folder and its provider file holds the server's
    // base URL.
    wheels_ = make_temp_dir("vintrel-wheels-");
    build_wheels(wheels_, {simple_wheel("tinypkg"), simple_wheel("otherpkg", "2.0")});
    server_ = std::make_unique<ChatServer>();
    const std::string providers = "testprov:\n  name: Test Provider\n  base_url: " + server_->base_url() +
                                  "\n  model: test-model\n  cost_input: 0.15\n  cost_output: 0.6\n";
    // PIP_NO_INDEX together with PIP_FIND_LINKS makes pip resolve packages from the local wheels
    // folder alone, so an install needs no network.
    app_ = std::make_unique<App>(AppOptions{.env = {{"PIP_NO_INDEX", "1"},
                                                    {"PIP_FIND_LINKS", wheels_.string()},
                                                    {"PIP_DISABLE_PIP_VERSION_CHECK", "1"}},
                                            .files = {{"config/providers.yaml", providers}}});
  }
  static void TearDownTestSuite() {
    // Reverse of the set-up: the application goes first, while the server and the wheels it refers
    // to still exist.
    app_.reset();
    server_.reset();
    fs::remove_all(wheels_);
  }

  fs::path project_dir(const std::string& name) { return app_->projects_dir() / name; }

  // A project folder made by hand; with `python`, its .venv interpreter is a
  // link to the system's python3 (no pip in it).
  fs::path hand_made_project(const std::string& name, const std::map<std::string, std::string>& files,
                             bool python = true) {
    return make_project_folder(project_dir(name), files, python);
  }

  // Opens a new connection for each command and collects the messages up to the marker. The marker
  // itself is the last element of the result, so the message that tells the outcome is the one
  // before it. The long limit leaves room for environment creation and pip.
  std::vector<std::string> command(const json& cmd, const std::string& marker) {
    WsClient ws(app_->port());
    ws.send_json(cmd);
    return ws.recv_until(marker, std::chrono::seconds(180));
  }
  // Blocks until the generation has ended, whether it succeeded, failed or was refused, since the
  // marker is sent in each of these cases. Callers must look at the messages to tell which it was.
  std::vector<std::string> generate(const std::string& project, const std::string& prompt) {
    return command({{"command", "generate"}, {"project", project}, {"prompt", prompt}}, "DONE_GENERATION");
  }
  // Returns the entries newest first. The status check is an EXPECT because the fatal ASSERT
  // macros can be used only in functions that return void.
  json history(const std::string& project) {
    auto r = http_request(app_->port(), "GET", "/api/projects/" + url_encode(project) + "/history");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body_json();
  }
  // `id` is the entry whose state the project should return to. To undo a generation, pass its
  // parent, not its own id; passing its own id brings the generation back.
  std::vector<std::string> restore(const std::string& project, const std::string& id) {
    return command({{"command", "restore"}, {"project", project}, {"id", id}}, "DONE_RESTORE");
  }
  json status() {
    auto r = http_request(app_->port(), "GET", "/api/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body_json();
  }
  HttpResponse post(const std::string& target, const json& body) {
    return http_request(app_->port(), "POST", target, body.dump());
  }
};

// Whether the project's environment can import `module`.
bool imports(const fs::path& project, const std::string& module) {
  // Asks the project's own interpreter and judges by its exit status, so this checks what is
  // really installed, not what requirements.txt says. The module name goes into a shell command
  // unescaped and must be a plain identifier. A failed import's traceback is discarded.
  return run_command((project / ".venv" / "bin" / "python").string() + " -c 'import " + module + "' 2>/dev/null")
             .first == 0;
}

}  // namespace

TEST_F(History, GenerationThenUndoPutsFilesRequirementsAndEnvironmentBack) {
  // The skeleton command is used here instead of a hand-made project because this test installs
  // and removes a package, which needs pip inside the environment.
  WsClient ws(app_->port());
  ws.send_json({{"command", "skeleton"}, {"name", "undo"}});
  ws.recv_until("DONE_SKELETON", std::chrono::seconds(180));
  const fs::path p = project_dir("undo");
  // Made outside Vintrel before the generation: kept by the undo.
  write_file(p / "notes.txt", "my own notes\n");
  // Both files are captured before the generation so that the undo can be compared with the exact
  // earlier text.
  const std::string main_before = read_file(p / "main.py");
  const std::string requirements_before = read_file(p / "requirements.txt");
  // Baseline: without it, the later successful import would not prove that the generation
  // installed the package.
  ASSERT_FALSE(imports(p, "tinypkg"));

  // One reply covers three kinds of change: an existing file rewritten, a file added in a new
  // folder, and a new requirement that has to reach both requirements.txt and the environment.
  server_->push(ChatAnswer::completion_json(
      files_reply({{"main.py", "import tinypkg\nprint(tinypkg.VERSION)\n"}, {"extra/helper.py", "X = 1\n"}},
                  json::array({"tinypkg"}))));
  const auto gen = generate("undo", "Use tinypkg");
  ASSERT_TRUE(has_message(gen, "✅ UPDATE FINISHED. Total Cost: $0.00222")) << json(gen).dump();
  ASSERT_TRUE(imports(p, "tinypkg"));

  // Newest first: the generation, then the project as first found (skeleton
  // and the outside notes together).
  json entries = history("undo");
  ASSERT_EQ(entries.size(), 2u) << entries.dump(2);
  // Copied out because `entries` is fetched again below, while the generation's id and parent are
  // still needed for the undo and the redo.
  const json g = entries[0];
  EXPECT_EQ(g["kind"], "generate");
  EXPECT_EQ(g["prompt"], "Use tinypkg");
  EXPECT_EQ(g["model"], "test-model");
  EXPECT_EQ(g["prompt_tokens"], 1200);
  EXPECT_EQ(g["completion_tokens"], 3400);
  EXPECT_DOUBLE_EQ(g["price"].get<double>(), PRICE);
  // The parent link is what makes undo possible: it names the state just before the generation.
  EXPECT_EQ(g["parent"], entries[1]["id"]);
  // The reply did not list requirements.txt under `files`; it shows up as modified because the
  // requested package was added to it. The comparison also fixes the order of the list, here by
  // path.
  EXPECT_EQ(g["files"], json::parse(R"([{"path": "extra/helper.py", "status": "added"},
                                        {"path": "main.py", "status": "modified"},
                                        {"path": "requirements.txt", "status": "modified"}])"));
  EXPECT_EQ(entries[1]["kind"], "initial");
  EXPECT_TRUE(entries[1]["parent"].is_null());
  // Nothing of the environment or the records is in the history.
  for (const auto& f : entries[1]["files"]) {
    const std::string path = f["path"];
    EXPECT_TRUE(path.find(".venv") == std::string::npos && path != "vintrel.json" && path != "vintrel.log") << path;
  }
  EXPECT_FALSE(fs::exists(p / ".git")) << "the repository lives outside the project folder";

  // Undo = restore the entry before the generation.
  const auto undo = restore("undo", g["parent"]);
  EXPECT_TRUE(has_prefix(undo, "🧹 Removing packages no longer required: tinypkg")) << json(undo).dump();
  EXPECT_EQ(read_file(p / "main.py"), main_before);
  EXPECT_EQ(read_file(p / "requirements.txt"), requirements_before);
  EXPECT_FALSE(fs::exists(p / "extra" / "helper.py"));
  EXPECT_EQ(read_file(p / "notes.txt"), "my own notes\n");
  EXPECT_FALSE(imports(p, "tinypkg")) << "the environment is back in line with requirements.txt";
  EXPECT_DOUBLE_EQ(total_cost(p), PRICE) << "an undo does not take back the cost account";

  // The restore is an entry itself, and can be undone over HTTP.
  entries = history("undo");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["kind"], "restore");
  EXPECT_EQ(entries[0]["restored_from"], g["parent"]);
  // Restoring the generation's own id undoes the undo. It takes the HTTP route where the first
  // restore used the WebSocket command, so both ways in are covered.
  const auto redo = post("/api/projects/undo/history/" + g["id"].get<std::string>() + "/restore", json::object());
  ASSERT_EQ(redo.status, 200) << redo.body;
  EXPECT_EQ(read_file(p / "extra" / "helper.py"), "X = 1\n");
  EXPECT_TRUE(imports(p, "tinypkg"));
  // The id in the response is that of the new restore entry, now the newest, not the id of the
  // entry that was restored.
  EXPECT_EQ(history("undo")[0]["id"], redo.body_json()["id"]);
}

TEST_F(History, OutsideEditsDiffsAndRestoreOfAnOlderEntry) {
  // old.py is never touched by the model, so a later change to it can come only from the edit made
  // outside.
  const fs::path p = hand_made_project("older", {{"main.py", "print('one')\n"}, {"old.py", "a\nb\nc\n"}});
  server_->push(ChatAnswer::completion_json(files_reply({{"main.py", "print('two')\n"}, {"new.py", "n = 1\n"}})));
  generate("older", "second");
  server_->push(ChatAnswer::completion_json(files_reply({{"main.py", "print('three')\n"}})));
  generate("older", "third");
  // An edit and a deletion made outside Vintrel, then a save from the editor.
  write_file(p / "old.py", "a\nB\nc\n");
  fs::remove(p / "new.py");
  // The save is what brings the outside changes into the history: they get an entry of their own
  // before the save's, so that they are not mixed with the saved file.
  ASSERT_EQ(post("/api/projects/older/save", {{"file_path", "main.py"}, {"content", "print('saved')\n"}}).status, 200);

  json entries = history("older");
  std::vector<std::string> kinds;
  for (const auto& e : entries) kinds.push_back(e["kind"]);
  // The indexes used below follow from this order: 0 is the save, 1 the outside changes, 2 the
  // third prompt's generation, 3 the second's, and 4 the project as first found.
  EXPECT_EQ(kinds, (std::vector<std::string>{"save", "outside", "generate", "generate", "initial"}));
  EXPECT_EQ(entries[0]["file"], "main.py");

  // The list in pages: the entries after a given one, a bounded page size.
  const auto page = [&](const std::string& query) {
    return http_request(app_->port(), "GET", "/api/projects/older/history?" + query);
  };
  // `before` excludes the entry it names and continues with older ones. Given entry 1 and a limit
  // of 2, the page holds entries 2 and 3, and entry 4 is left for a further page.
  const auto second = page("limit=2&before=" + entries[1]["id"].get<std::string>());
  ASSERT_EQ(second.status, 200) << second.body;
  ASSERT_EQ(second.body_json().size(), 2u);
  EXPECT_EQ(second.body_json()[0]["id"], entries[2]["id"]);
  EXPECT_EQ(second.body_json()[1]["id"], entries[3]["id"]);
  // 0 and 501 lie outside the accepted page sizes; the other two are not a number and a negative
  // one. Each must be refused, not silently adjusted.
  for (const std::string bad : {"limit=0", "limit=501", "limit=x", "limit=-1"})
    EXPECT_EQ(page(bad).status, 422) << bad;
  // Forty hex digits have the form of an id but name no entry, so this is a 404 for something not
  // found, unlike the 422 for a malformed limit.
  EXPECT_EQ(page("before=" + std::string(40, 'b')).status, 404);

  // Diffs: added and changed (first generation), changed and deleted (outside).
  struct Case {
    size_t entry;
    std::string path, status;
    std::vector<std::string> lines;
  };
  // `entry` is an index into the list above. /dev/null stands on the old side for an added file
  // and on the new side for a deleted one; lines starting with a space are unchanged context.
  const std::vector<Case> cases = {
      {3, "new.py", "added", {"--- /dev/null", "+++ b/new.py", "+n = 1"}},
      {3, "main.py", "modified", {"--- a/main.py", "+++ b/main.py", "-print('one')", "+print('two')"}},
      {1, "new.py", "deleted", {"--- a/new.py", "+++ /dev/null", "-n = 1"}},
      {1, "old.py", "modified", {" a", "-b", "+B", " c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.status);
    const std::string id = entries[c.entry]["id"];
    auto r = http_request(app_->port(), "GET", "/api/projects/older/history/" + id + "/diff");
    ASSERT_EQ(r.status, 200) << r.body;
    const json files = r.body_json()["files"];
    auto it = std::find_if(files.begin(), files.end(), [&](const json& f) { return f["path"] == c.path; });
    ASSERT_NE(it, files.end()) << files.dump(2);
    EXPECT_EQ((*it)["status"], c.status);
    const std::string diff = (*it)["diff"];
    // Each line is searched for together with its newline, so it must end where the expected text
    // ends; a longer line that merely begins the same way does not match.
    for (const auto& line : c.lines) EXPECT_NE(diff.find(line + "\n"), std::string::npos) << line << " in\n" << diff;
  }
  // Both an unknown id of the right form and a text that is no id at all give 404.
  EXPECT_EQ(http_request(app_->port(), "GET", "/api/projects/older/history/" + std::string(40, 'a') + "/diff").status,
            404);
  EXPECT_EQ(http_request(app_->port(), "GET", "/api/projects/older/history/nothex/diff").status, 404);

  // Back to the first entry: files as they were, later files gone; the
  // outside edit stays in the history and can be brought back.
  const std::string outside_id = entries[1]["id"];
  restore("older", entries[4]["id"]);
  EXPECT_EQ(read_file(p / "main.py"), "print('one')\n");
  EXPECT_EQ(read_file(p / "old.py"), "a\nb\nc\n");
  EXPECT_FALSE(fs::exists(p / "new.py"));
  // The outside entry was recorded before the save, so main.py returns as the third prompt left it
  // and not with the saved text.
  restore("older", outside_id);
  EXPECT_EQ(read_file(p / "old.py"), "a\nB\nc\n");
  EXPECT_EQ(read_file(p / "main.py"), "print('three')\n");

  // Deleting the project deletes its history.
  ASSERT_EQ(http_request(app_->port(), "DELETE", "/api/projects/older").status, 200);
  EXPECT_FALSE(fs::exists(app_->base_dir() / "history" / "older.git"));
  EXPECT_EQ(http_request(app_->port(), "GET", "/api/projects/older/history").status, 404);
}

TEST_F(History, ChargedReplyThatIsNotJsonIsPricedAndOnTheLedger) {
  const fs::path p = hand_made_project("charged", {{"main.py", "x"}});
  // The reply arrives with its token usage but its text cannot be parsed. The tokens were used all
  // the same, so the cost must be counted although no file changes.
  server_->push(ChatAnswer::completion_text("Sure! Here is your app."));
  const auto out = generate("charged", "p");
  EXPECT_TRUE(has_prefix(out, "❌ AI Error: ")) << json(out).dump();
  EXPECT_TRUE(has_message(out, "COST_UPDATE|charged|0.00222")) << json(out).dump();
  EXPECT_DOUBLE_EQ(total_cost(p), PRICE);
  const std::string ledger = read_file(app_->base_dir() / "config" / "spending.jsonl");
  ASSERT_FALSE(ledger.empty());
  // Takes the last line of the ledger, which other tests also write to. Searching from size - 2
  // skips the final newline: in "a\nb\n" the search starts at index 2 and finds the newline at 1,
  // so the line starts at 2. With a single line nothing is found and the text is parsed from 0.
  const size_t start = ledger.rfind('\n', ledger.size() - 2);
  const json last = json::parse(ledger.substr(start == std::string::npos ? 0 : start + 1));
  EXPECT_EQ(last["project"], "charged");
  EXPECT_EQ(last["prompt_tokens"], 1200);
  EXPECT_EQ(last["completion_tokens"], 3400);
  EXPECT_DOUBLE_EQ(last["price"].get<double>(), PRICE);
}

TEST_F(History, GenerationAtBudgetIsRefusedBeforeAnyRequest) {
  const fs::path p = hand_made_project("budget", {{"main.py", "x"}});
  // Project budget.
  auto r = post("/api/projects/budget/budget", {{"budget", 0.002}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body_json()["budget"], 0.002);
  EXPECT_EQ(post("/api/projects/budget/budget", {{"budget", -1}}).status, 422);
  EXPECT_EQ(post("/api/projects/budget/budget", {{"budget", "a lot"}}).status, 422);
  generate("budget", "first");  // 0.00222 spent: at budget now
  // No reply was queued for the first prompt, so it was priced from the server's default usage.
  // The count taken here must stay the same through both refusals, which shows that the provider
  // was not contacted.
  const size_t requests = server_->request_count();
  auto out = generate("budget", "second");
  EXPECT_EQ(out.back(), "DONE_GENERATION");
  EXPECT_TRUE(has_message(out, "❌ Budget reached: 'budget' has cost $0.00222 of its $0.00200 budget. Raise the "
                               "project's budget to generate again."))
      << json(out).dump();
  EXPECT_EQ(server_->request_count(), requests);
  EXPECT_EQ(read_file(p / "prompts.log"), "first\n") << "a refused prompt is not recorded";
  // The metadata keeps its other members.
  const json meta = json::parse(read_file(p / "vintrel.json"));
  EXPECT_TRUE(meta.contains("created") && meta.contains("last_updated"));

  // No project budget, but the month at its budget.
  ASSERT_EQ(post("/api/projects/budget/budget", {{"budget", nullptr}}).status, 200);
  EXPECT_FALSE(json::parse(read_file(p / "vintrel.json")).contains("budget"));
  r = http_request(app_->port(), "GET", "/api/spending");
  ASSERT_EQ(r.status, 200);
  // The total covers the whole application, so its value depends on which tests ran before; this
  // project's one generation is the least it can be. Setting the budget to exactly this total
  // shows that reaching the limit is enough to be refused.
  const double month = r.body_json()["month_total"];
  EXPECT_GE(month, PRICE);
  ASSERT_EQ(post("/api/spending", {{"monthly_budget", month}}).status, 200);
  out = generate("budget", "third");
  EXPECT_TRUE(has_prefix(out, "❌ Monthly budget reached: $")) << json(out).dump();
  EXPECT_EQ(server_->request_count(), requests);
  // The monthly budget applies to all projects of the shared application. Left in place, it would
  // refuse the generations of the tests that run afterwards.
  r = post("/api/spending", {{"monthly_budget", nullptr}});
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body_json()["monthly_budget"].is_null());
  server_->push(ChatAnswer::completion_json(files_reply(json::object())));
  out = generate("budget", "fourth");
  EXPECT_TRUE(has_prefix(out, "✅ UPDATE FINISHED")) << json(out).dump();
}

TEST_F(History, CancelFromAnotherConnectionAbandonsTheRequest) {
  const fs::path p = hand_made_project("cancel", {{"main.py", "x"}});
  // The delay is longer than the ten seconds allowed for the cancelled generation to end, so the
  // test cannot pass by simply waiting for the answer.
  server_->push(ChatAnswer::completion_json(files_reply({{"main.py", "late"}})).after(std::chrono::seconds(20)));
  // Taken before the command is sent. Waiting for one request more than this makes sure the
  // generation is really in progress at the provider when the cancel arrives.
  const size_t requests = server_->request_count();
  WsClient a(app_->port());
  a.send_json({{"command", "generate"}, {"project", "cancel"}, {"prompt", "slow"}});
  ASSERT_TRUE(server_->wait_for_requests(requests + 1, std::chrono::seconds(20)));

  // The status route tells a page loaded meanwhile that it can cancel.
  json st = status();
  EXPECT_EQ(st["generating"], json::array({"cancel"})) << st.dump();
  EXPECT_EQ(st["fix_loops"], json::array()) << st.dump();

  WsClient b(app_->port());
  b.send_json({{"command", "cancel"}, {"project", "cancel"}});
  EXPECT_EQ(b.recv(std::chrono::seconds(10)), "🛑 Cancelling the generation of 'cancel'...");
  const auto start = std::chrono::steady_clock::now();
  // The connection that started the generation still gets its end marker, so a page waiting on it
  // does not hang after a cancel from elsewhere.
  const auto out = a.recv_until("DONE_GENERATION", std::chrono::seconds(10));
  EXPECT_EQ(status()["generating"], json::array());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(has_prefix(out, "🛑 Generation cancelled")) << json(out).dump();
  EXPECT_EQ(read_file(p / "main.py"), "x");
  // No reply was received, so there is no cost to record and no metadata file is created. The chat
  // history does get a line saying that nothing was written.
  EXPECT_FALSE(fs::exists(p / "vintrel.json"));
  const std::string chat = read_file(p / "chat_history.jsonl");
  EXPECT_NE(chat.find("Generation cancelled; nothing was written."), std::string::npos) << chat;

  // Nothing left to cancel.
  b.send_json({{"command", "cancel"}, {"project", "cancel"}});
  EXPECT_EQ(b.recv(std::chrono::seconds(10)), "⚠️ No generation is running for 'cancel'.");
}

TEST_F(History, CancelledFixLoopIsListedUntilItEnds) {
  hand_made_project("fixcancel", {{"main.py", "print(1 / 0)\n"}});
  // The program fails at once, so the loop goes on to ask the model for a fix and is held there by
  // the delay.
  server_->push(ChatAnswer::completion_json(files_reply({{"main.py", "print(1)\n"}})).after(std::chrono::seconds(20)));
  const size_t requests = server_->request_count();
  WsClient a(app_->port());
  a.send_json({{"command", "fix"}, {"project", "fixcancel"}});
  ASSERT_TRUE(server_->wait_for_requests(requests + 1, std::chrono::seconds(30)));
  json st = status();
  // While a fix is being requested, the project stands in both lists: the request counts as a
  // generation, and the loop around it is reported separately.
  EXPECT_EQ(st["generating"], json::array({"fixcancel"})) << st.dump();
  EXPECT_EQ(st["fix_loops"], json::array({"fixcancel"})) << st.dump();

  WsClient b(app_->port());
  b.send_json({{"command", "cancel"}, {"project", "fixcancel"}});
  EXPECT_EQ(b.recv(std::chrono::seconds(10)), "🛑 Cancelling the generation of 'fixcancel'...");
  const auto out = a.recv_until("DONE_FIX", std::chrono::seconds(10));
  // The reason for the ending is the message just before the marker. The size check keeps a short
  // result from being indexed out of range, and the mismatch is then reported as a normal failure.
  EXPECT_EQ(out.size() >= 2 ? out[out.size() - 2] : "", "🏁 Fix loop ended: the fix was cancelled.") << json(out).dump(1);
  st = status();
  EXPECT_EQ(st["generating"], json::array()) << st.dump();
  EXPECT_EQ(st["fix_loops"], json::array()) << st.dump();
}

TEST_F(History, FixLoopEndings) {
  // All rows start from this program, so the first request to the model carries the same error in
  // each of them and the checks on its text can be shared.
  const std::string crash = "def main():\n    return 1 / 0\n\nmain()\n";
  struct Row {
    std::string what;
    std::string main_py;
    std::vector<std::string> fixes;  // main.py of each fix the model returns
    json command_extra;
    std::optional<double> budget;
    std::string ending;
    size_t requests;
  };
  // Rows differ in what ends the loop. The second fix program moves the division to another line
  // but still ends it, so errors are compared by type and message. Where the loop must go on, each
  // fix raises a different error. In the budget row the first fix is allowed at zero spent and
  // brings the cost to 0.00222, above 0.002.
  const std::vector<Row> rows = {
      {"success after one fix", crash, {"print('fixed')\n"}, json::object(), {}, "🏁 Fix loop ended: the program works.", 1},
      {"still running at the time limit counts as working", crash,
       {"import time\nprint('up', flush=True)\ntime.sleep(60)\n"}, {{"time_limit", 5}}, {},
       "🏁 Fix loop ended: the program works.", 1},
      {"the same error comes back", crash, {"x = 0\nprint(1 / x)\n"}, json::object(), {},
       "🏁 Fix loop ended: the same error came back: ZeroDivisionError: division by zero", 1},
      {"attempts used up", crash, {"raise ValueError('one')\n", "raise KeyError('two')\n"}, {{"attempts", 2}}, {},
       "🏁 Fix loop ended after 2 fix attempts; the program still fails.", 2},
      {"budget reached", crash, {"raise ValueError('one')\n"}, json::object(), 0.002,
       "🏁 Fix loop ended: the spending limit is reached.", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path p = hand_made_project("fix", {{"main.py", row.main_py}, {"util.py", "u = 1\n"}});
    if (row.budget) ASSERT_EQ(post("/api/projects/fix/budget", {{"budget", *row.budget}}).status, 200);
    for (const auto& f : row.fixes) server_->push(ChatAnswer::completion_json(files_reply({{"main.py", f}})));
    // Drops the requests of earlier rows, so that the count and the request at index 0 below
    // belong to this row. It must come before the command is sent.
    server_->clear_requests();
    json cmd = {{"command", "fix"}, {"project", "fix"}};
    // Merges the row's options, such as `attempts` or `time_limit`, into the command; an empty
    // object leaves the command's defaults in force.
    cmd.update(row.command_extra);
    const auto out = command(cmd, "DONE_FIX");
    EXPECT_EQ(out.size() >= 2 ? out[out.size() - 2] : "", row.ending) << json(out).dump(1);
    EXPECT_EQ(server_->request_count(), row.requests);
    // The first fix request carries the traceback and the files involved.
    ASSERT_GE(server_->request_count(), 1u);
    // The second message of the conversation holds the requirement, the traceback and the sources
    // that the next checks look for.
    const std::string user =
        server_->requests().at(0).body_json().at("messages").at(1).at("content").get<std::string>();
    EXPECT_NE(user.find("Requirement: Fix the error that stops the program from running: ZeroDivisionError: "
                        "division by zero"),
              std::string::npos)
        << user;
    EXPECT_NE(user.find("Traceback (most recent call last):"), std::string::npos) << user;
    // The traceback's file goes along whole as a source; util.py follows it.
    EXPECT_NE(user.find("### FILE: main.py\n```python\n" + row.main_py + "```\n"), std::string::npos) << user;
    EXPECT_LT(user.find("### FILE: main.py"), user.find("### FILE: util.py")) << user;
    // Every fix is an ordinary, priced, undoable generation.
    const json entries = history("fix");
    size_t fixes = 0;
    // The comparison yields a bool, which adds 1 for each entry of kind "fix" and 0 for the
    // others.
    for (const auto& e : entries) fixes += e["kind"] == "fix";
    EXPECT_EQ(fixes, row.requests);
    EXPECT_DOUBLE_EQ(total_cost(p), PRICE * static_cast<double>(row.requests));
    // The rows share one project name. Without this, the fix entries of one row would still be in
    // the history when the next row counts its own.
    fs::remove_all(app_->base_dir() / "history" / "fix.git");
  }
}
