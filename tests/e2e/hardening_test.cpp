// Hardening of history, restore, the channel and the ledger, end to end: the real executable in a
// throwaway folder, the test Chat Completions server as its provider.
//
// One program runs for the whole binary; each test works on projects of its
// own.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "support/app_runner.hpp"
#include "support/chat_server.hpp"
#include "support/http_client.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using namespace vintrel;
using namespace vintrel::test;

namespace {

// The whole message has to equal `text`, emoji included. A test that knows only part of a message
// searches with `find` itself.
bool has_message(const std::vector<std::string>& messages, const std::string& text) {
  return std::find(messages.begin(), messages.end(), text) != messages.end();
}

// The names below `folder`, relative, with a file's content after "=".
std::set<std::string> tree_of(const fs::path& folder) {
  // An ordered set makes two snapshots comparable with `==`, whatever order the directory iterator
  // returns the entries in.
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string rel = fs::relative(e.path(), folder).string();
    // `is_regular_file` follows links, so the extra symlink check keeps a link from being read
    // through to its target. A file `main.py` holding `x` becomes `main.py=x`; a folder or a link
    // contributes its name alone.
    out.insert(e.is_regular_file() && !e.is_symlink() ? rel + "=" + read_file(e.path()) : rel);
  }
  return out;
}

// Fixture for the tests that can share one running program. Because the program outlives each
// test, a test must use its own project names and undo whatever it changes outside them, such as
// links in the projects root or files in `config`. Tests that kill, stop or flood a program use
// plain `TEST` with an `App` of their own.
class Hardening : public ::testing::Test {
 protected:
  static inline std::unique_ptr<ChatServer> server_;
  static inline std::unique_ptr<App> app_;

  static void SetUpTestSuite() {
    // The server has to exist before the program, because its `base_url()` is written into the
    // providers file the program starts with.
    server_ = std::make_unique<ChatServer>();
    const std::string providers = "testprov:\n  name: Test Provider\n  base_url: " + server_->base_url() +
                                  "\n  model: test-model\n  cost_input: 0.15\n  cost_output: 0.6\n";
    // `PIP_NO_INDEX` keeps pip from consulting a package index, so nothing in these tests depends
    // on the network through pip.
    app_ = std::make_unique<App>(AppOptions{.env = {{"PIP_NO_INDEX", "1"}, {"PIP_DISABLE_PIP_VERSION_CHECK", "1"}},
                                            .files = {{"config/providers.yaml", providers}}});
  }
  static void TearDownTestSuite() {
    // Reverse of the start order: the program goes first, so its provider is still there for as
    // long as it runs.
    app_.reset();
    server_.reset();
  }

  void SetUp() override {
    // A new folder for each test, outside the program's data folder, serving as the target of
    // links that lead out of the projects root.
    outside_ = make_temp_dir("vintrel-outside-");
  }
  void TearDown() override { fs::remove_all(outside_); }

  fs::path project_dir(const std::string& name) { return app_->projects_dir() / name; }
  // A project's history sits beside the projects root, not inside the project, so a test can tell
  // whether anything was recorded without looking into the project folder.
  fs::path history_dir(const std::string& name) { return app_->base_dir() / "history" / (name + ".git"); }

  fs::path hand_made_project(const std::string& name, const std::map<std::string, std::string>& files) {
    // Any history under this name is dropped first, so the project starts with none. The files are
    // then written straight to disk, without a request to the program.
    fs::remove_all(history_dir(name));
    return make_project_folder(project_dir(name), files, /*python=*/false);
  }

  // Opens a new connection for each command and collects the messages up to `marker`, allowing up
  // to 120 seconds. Callers still check the returned messages for what they expect.
  std::vector<std::string> command(const json& cmd, const std::string& marker) {
    WsClient ws(app_->port());
    ws.send_json(cmd);
    return ws.recv_until(marker, std::chrono::seconds(120));
  }
  HttpResponse get(const std::string& target) { return http_request(app_->port(), "GET", target); }
  HttpResponse post(const std::string& target, const json& body) {
    return http_request(app_->port(), "POST", target, body.dump());
  }
  HttpResponse save(const std::string& project, const std::string& file, const std::string& content) {
    // The project name goes into the path unescaped, so callers must pass names that need no URL
    // encoding; `history` below encodes its name.
    return post("/api/projects/" + project + "/save", {{"file_path", file}, {"content", content}});
  }
  json history(const std::string& project) {
    auto r = get("/api/projects/" + url_encode(project) + "/history");
    // `ASSERT_EQ` can't be used in a function that returns a value, so a wrong status is reported
    // here and the body is still parsed.
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body_json();
  }
  HttpResponse restore(const std::string& project, const std::string& id) {
    return post("/api/projects/" + project + "/history/" + id + "/restore", json::object());
  }

  fs::path outside_;
};

}  // namespace

// A project folder that is a link out of the projects root is refused
// by every route and command before anything is recorded, read or written.
TEST_F(Hardening, ProjectFolderLinkedOutsideIsRefusedByEverySurface) {
  write_file(outside_ / "main.py", "print('outside')\n");
  write_file(outside_ / "secret.txt", "secret\n");
  fs::create_directory_symlink(outside_, app_->projects_dir() / "evil");
  // Taken before the first request, so the comparison at the end covers every route and command
  // tried in between.
  const auto before = tree_of(outside_);
  const json denied = {{"detail", "Access denied"}};

  // Saving comes first because a save normally creates the project's history; the check right
  // after it shows that the refusal came before any recording.
  const auto saved = save("evil", "main.py", "pwned");
  EXPECT_EQ(saved.status, 403);
  EXPECT_FALSE(fs::exists(history_dir("evil"))) << "the outside folder was recorded";

  // Forty hex digits have the shape of a full SHA-1 commit id, so the requests below are well
  // formed and the 403 has to come from the folder.
  const std::string id(40, 'a');
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/projects/evil/history"},
           {"GET", "/api/projects/evil/history/" + id + "/diff"},
           {"POST", "/api/projects/evil/history/" + id + "/restore"},
           {"GET", "/api/projects/evil/budget"},
       }) {
    const auto r = http_request(app_->port(), method, target, method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, 403) << target << ": " << r.body;
    EXPECT_EQ(r.body_json(), denied) << target;
  }
  const auto budget = post("/api/projects/evil/budget", {{"budget", 5}});
  EXPECT_EQ(budget.status, 403) << budget.body;

  for (const json& cmd : {json{{"command", "run"}, {"project", "evil"}},
                          json{{"command", "build"}, {"project", "evil"}},
                          json{{"command", "fix"}, {"project", "evil"}},
                          json{{"command", "restore"}, {"project", "evil"}, {"id", id}},
                          json{{"command", "generate"}, {"project", "evil"}, {"prompt", "p"}}}) {
    // The refusal itself is the marker, so each command returns as soon as it arrives.
    // `has_message` then fails the test if the messages ended without it.
    const auto messages = command(cmd, "❌ BACKEND ERROR: Access denied");
    EXPECT_TRUE(has_message(messages, "❌ BACKEND ERROR: Access denied")) << cmd.dump();
  }
  // Names and contents are both compared, so a changed, added or deleted file in the outside
  // folder would show.
  EXPECT_EQ(tree_of(outside_), before);
  EXPECT_FALSE(fs::exists(history_dir("evil")));

  // A dangling link in a project's place is refused the same way.
  fs::create_directory_symlink(outside_ / "nowhere", app_->projects_dir() / "dangling");
  // An existence check follows links and reports a dangling one as absent, so this case needs its
  // own check: the expected answer is 403, not that of a missing project.
  EXPECT_EQ(get("/api/projects/dangling/history").status, 403);
  // `fs::remove` deletes the link and leaves its target alone. Both links have to go because later
  // tests use the same projects root.
  fs::remove(app_->projects_dir() / "evil");
  fs::remove(app_->projects_dir() / "dangling");
}

// Deeply nested JSON from a request body, a channel message, a model
// reply or a record is refused, and the server lives on.
TEST_F(Hardening, DeepNestingIsRefusedWhereverJsonEnters) {
  const int deep = 100000;
  // The brackets balance, so this is valid JSON and only its depth can be the reason to refuse it:
  // 100000 levels against a limit of 256.
  const std::string arrays = std::string(deep, '[') + std::string(deep, ']');
  const json denied = {{"detail", "JSON nested deeper than 256 levels"}};

  for (const char* target : {"/api/config/app", "/api/config/providers"}) {
    const auto r = http_request(app_->port(), "POST", target, "{\"a\": " + arrays + "}");
    // The printed body is cut to 200 characters, since an answer that echoed the input would flood
    // the test log.
    EXPECT_EQ(r.status, 422) << target << ": " << r.body.substr(0, 200);
    EXPECT_EQ(r.body_json(), denied) << target;
  }
  // An assertion, not an expectation: if parsing had brought the program down, nothing after this
  // point could be judged.
  ASSERT_EQ(get("/api/projects").status, 200);

  {
    WsClient ws(app_->port());
    ws.send("{\"command\": \"run\", \"project\": " + arrays + "}");
    // No particular reply is expected here. The pause gives the program time to handle the message
    // before the next request checks that it still answers.
    ws.drain(std::chrono::milliseconds(300));
  }
  ASSERT_EQ(get("/api/projects").status, 200);

  // Model replies: the whole answer, or the content's members.
  hand_made_project("deep", {{"main.py", "print(1)\n"}});
  // One reply for each of the three rounds below. The first is deep in the HTTP answer itself; the
  // other two are ordinary completions whose text holds the deep JSON, so they get past the first
  // parse and must be refused at the second.
  server_->push(ChatAnswer::raw(200, "{\"choices\": " + arrays + "}"));
  server_->push(ChatAnswer::completion_text("{\"project_name\": \"x\", \"files\": {\"a.py\": " + arrays +
                                            "}, \"requirements\": []}"));
  server_->push(ChatAnswer::completion_text("{\"error\": " + arrays + "}"));
  for (int i = 0; i < 3; ++i) {
    const auto messages = command({{"command", "generate"}, {"project", "deep"}, {"prompt", "p"}}, "DONE_GENERATION");
    // The limit's text may be wrapped in a longer message, so this looks for a substring where
    // `has_message` would need the exact line.
    const bool refused = std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
      return m.find("JSON nested deeper than 256 levels") != std::string::npos;
    });
    EXPECT_TRUE(refused) << i << ": " << json(messages).dump().substr(0, 2000);
  }
  // A refused reply must leave the project's files as they were.
  EXPECT_EQ(read_file(project_dir("deep") / "main.py"), "print(1)\n");

  // Records: the project's metadata and the ledger.
  write_file(project_dir("deep") / "vintrel.json", "{\"total_cost\": " + arrays + "}");
  // Unlike a request body, an unreadable record isn't an error for the caller: the listing, the
  // budget and the spending are still expected to answer 200.
  EXPECT_EQ(get("/api/projects").status, 200);
  EXPECT_EQ(get("/api/projects/deep/budget").status, 200);
  write_file(app_->base_dir() / "config" / "spending.jsonl", arrays + "\n");
  EXPECT_EQ(get("/api/spending").status, 200);
  // The ledger belongs to the whole program, so it's removed to keep the damaged record from
  // reaching other tests.
  fs::remove(app_->base_dir() / "config" / "spending.jsonl");
  EXPECT_TRUE(app_->running());
}

// One program per data folder; a history lock left by a kill -9 is
// removed at the next start; a history failure reaches the page.
TEST(HardeningStart, ASecondProgramOnTheSameDataFolderRefusesToStart) {
  App first;
  App second(AppOptions{.start = false, .base_dir = first.base_dir()});
  // It's expected to exit instead of serving, so waiting for it to become ready would be
  // pointless.
  second.start(/*wait_ready=*/false);
  EXPECT_EQ(second.wait_exit(20s), 2);
  const auto err = second.stderr_lines();
  const bool said = std::any_of(err.begin(), err.end(), [&](const std::string& l) {
    return l.find("another Vintrel is already using the data folder") != std::string::npos;
  });
  EXPECT_TRUE(said) << json(err).dump();
  EXPECT_TRUE(first.running());
  EXPECT_EQ(http_request(first.port(), "GET", "/api/projects").status, 200);

  // No file whose removal would let a second program in.
  std::error_code ec;
  // The `error_code` overload keeps an absent file from throwing; the test holds whether or not
  // such a file exists.
  fs::remove(first.base_dir() / "config" / "vintrel.lock", ec);
  App third(AppOptions{.start = false, .base_dir = first.base_dir()});
  third.start(/*wait_ready=*/false);
  EXPECT_EQ(third.wait_exit(20s), 2) << "a second program started once a file was removed";
  EXPECT_TRUE(first.running());
}

TEST(HardeningStart, AStaleHistoryLockIsRemovedAtStartAndAFailureIsInTheAnswer) {
  App first;
  const fs::path p = first.projects_dir() / "locked";
  fs::create_directories(p);
  write_file(p / "main.py", "print(1)\n");
  // Takes the program as an argument because the same save is sent to the first program and, after
  // the kill, to the second.
  auto save = [](const App& app, const std::string& content) {
    return http_request(app.port(), "POST", "/api/projects/locked/save",
                        json{{"file_path", "main.py"}, {"content", content}}.dump());
  };
  // The first save creates the repository, which the lock path below needs. It also records the
  // `print(1)` found on disk, which the restore at the end relies on.
  ASSERT_EQ(save(first, "print(2)\n").status, 200);
  const fs::path lock = first.base_dir() / "history" / "locked.git" / "index.lock";
  ASSERT_TRUE(fs::exists(lock.parent_path()));
  // What a kill -9 in the middle of a snapshot leaves.
  write_file(lock, "");
  const auto refused = save(first, "print(3)\n");
  // The save itself still succeeds, because the file was written. Only the snapshot failed, and
  // that is reported as a warning beside the success.
  EXPECT_EQ(refused.status, 200);
  const std::string warning = refused.body_json().value("warning", "");
  EXPECT_EQ(warning.rfind("⚠️ History not recorded: ", 0), 0u) << refused.body;
  // SIGKILL can't be caught, so the program gets no chance to tidy up and the lock stays. The
  // expected code follows the shell convention: 128 + 9 = 137.
  EXPECT_EQ(first.stop(SIGKILL), 128 + SIGKILL);

  {
    App second(AppOptions{.base_dir = first.base_dir()});
    EXPECT_FALSE(fs::exists(lock));
    const auto saved = save(second, "print(4)\n");
    // Comparing the whole body also proves that no `warning` member came with it, so recording
    // works again.
    EXPECT_EQ(saved.body_json(), json({{"status", "success"}}));
    const auto history = http_request(second.port(), "GET", "/api/projects/locked/history").body_json();
    ASSERT_GE(history.size(), 3u) << history.dump();
    // Entries run from newest to oldest, so the last one is the state from before the first save.
    const std::string oldest = history.back()["id"];
    const auto restored = http_request(second.port(), "POST", "/api/projects/locked/history/" + oldest + "/restore", "");
    EXPECT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(read_file(p / "main.py"), "print(1)\n");
  }
}

// A file's diff is capped, and the answer says so.
TEST_F(Hardening, DiffsAreCappedPerFileAndSaySo) {
  // Builds at least `bytes` bytes of numbered lines, passing the target by less than one line. As
  // `old` and `new` start every line, no line is common to the two versions and the diff has to
  // hold both in full.
  auto lines = [](const std::string& word, size_t bytes) {
    std::string s;
    for (int i = 0; s.size() < bytes; ++i) s += word + " " + std::to_string(i) + "\n";
    return s;
  };
  hand_made_project("diffs", {{"main.py", "print(1)\n"},
                              {"big.txt", lines("old", 3 << 20)},
                              {"mid.txt", lines("old", 900 << 10)}});
  ASSERT_EQ(save("diffs", "main.py", "print(2)\n").status, 200);
  // Both files are changed behind the program's back. The next save finds the changes and records
  // them as an entry of kind `outside`, apart from its own edit.
  write_file(project_dir("diffs") / "big.txt", lines("new", 3 << 20));
  write_file(project_dir("diffs") / "mid.txt", lines("new", 900 << 10));
  ASSERT_EQ(save("diffs", "main.py", "print(3)\n").status, 200);
  const json entries = history("diffs");
  std::string outside;
  for (const auto& e : entries)
    if (e["kind"] == "outside") outside = e["id"];
  ASSERT_FALSE(outside.empty()) << entries.dump();

  const auto r = get("/api/projects/diffs/history/" + outside + "/diff");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_LT(r.body.size(), 3u << 20);
  std::map<std::string, json> by_path;
  const json answer = r.body_json();
  // Keyed by path, so the checks don't depend on the order of files in the answer.
  for (const auto& f : answer["files"]) by_path[f["path"].get<std::string>()] = f;
  ASSERT_TRUE(by_path.count("big.txt") && by_path.count("mid.txt")) << r.body.substr(0, 300) << entries.dump();
  EXPECT_EQ(by_path["big.txt"]["cut"], true);
  EXPECT_EQ(by_path["big.txt"]["diff"], "");
  EXPECT_EQ(by_path["big.txt"]["note"], "Not shown: the file is 3.0 MB; changes are shown for files up to 1.0 MB.");
  EXPECT_EQ(by_path["mid.txt"]["cut"], true);
  EXPECT_EQ(by_path["mid.txt"]["note"], "Cut: only the first 1.0 MB of this file's changes are shown.");
  EXPECT_LE(by_path["mid.txt"]["diff"].get<std::string>().size(), 1u << 20);
  // With the line above, this puts the diff between 921600 and 1048576 bytes, so the cut has to
  // fall near the cap and not throw away most of the text.
  EXPECT_GT(by_path["mid.txt"]["diff"].get<std::string>().size(), 900u << 10);
}

// Many files each under the per-file cap: the answer as a whole is capped too,
// and the files past it say why they are not shown.
TEST_F(Hardening, ADiffAnswerIsCappedAsAWhole) {
  std::map<std::string, std::string> files{{"main.py", "print(1)\n"}};
  auto text = [](const std::string& word) {
    std::string s;
    for (int i = 0; s.size() < (900u << 10); ++i) s += word + " " + std::to_string(i) + "\n";
    return s;
  };
  // Each file's diff would be about 1.8 MiB and is cut to about 1 MiB, so twelve of them come to
  // some 12 MiB, well over the 8 MB allowed for one answer.
  for (int i = 0; i < 12; ++i) files["part" + std::to_string(i) + ".txt"] = text("old");
  hand_made_project("wide", files);
  ASSERT_EQ(save("wide", "main.py", "print(2)\n").status, 200);
  for (int i = 0; i < 12; ++i) write_file(project_dir("wide") / ("part" + std::to_string(i) + ".txt"), text("new"));
  ASSERT_EQ(save("wide", "main.py", "print(3)\n").status, 200);
  std::string outside;
  for (const auto& e : history("wide"))
    if (e["kind"] == "outside") outside = e["id"];
  ASSERT_FALSE(outside.empty());
  const auto r = get("/api/projects/wide/history/" + outside + "/diff");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  // The bound is looser than 8 MB because the cap counts changes, while the body adds JSON around
  // them and writes each newline as two characters.
  EXPECT_LT(r.body.size(), 11u << 20);
  size_t shown = 0, held_back = 0;
  const json answer = r.body_json();
  for (const auto& f : answer["files"]) {
    if (f.value("note", "").starts_with("Not shown: this answer already holds 8.0 MB of changes")) ++held_back;
    else if (!f["diff"].get<std::string>().empty()) ++shown;
  }
  // A file with neither a diff nor the expected note is counted in neither total, so the sum falls
  // below 12 if one is dropped without a reason.
  EXPECT_EQ(shown + held_back, 12u) << r.body.substr(0, 500);
  EXPECT_GT(held_back, 0u);
  EXPECT_GT(shown, 0u);
}

// An attached viewer that never reads does not hold the run back:
// the starter gets every line at full speed, the viewer a notice in place of
// the lines it could not take.
TEST(HardeningViewer, AViewerThatNeverReadsDoesNotHoldTheRun) {
  App app;
  const std::string name = "flood";
  const fs::path dir = app.projects_dir() / name;
  fs::create_directories(dir / ".venv" / "bin");
  // A link to the real interpreter stands in for a built virtual environment, so the project can
  // run without a build.
  fs::create_symlink(real_python(), dir / ".venv" / "bin" / "python");
  const int total = 600000;
  // The program waits for a file named `go`, so no output appears until the viewer is attached. It
  // then writes 600 blocks of 1000 numbered lines, tens of megabytes in all, far more than the
  // viewer's small buffer can absorb.
  write_file(dir / "main.py",
             "import os, sys, time\n"
             "while not os.path.exists('go'): time.sleep(0.02)\n"
             "for start in range(0, " + std::to_string(total) + ", 1000):\n"
             "    sys.stdout.write(''.join('line %07d ........................................\\n' % i "
             "for i in range(start, start + 1000)))\n"
             "sys.stdout.flush()\n");

  WsClient starter(app.port());
  // With `batch` set, one message may carry several lines, which is why the count below looks at
  // newlines and not only at messages.
  starter.send_json({{"command", "run"}, {"project", name}, {"batch", true}});
  std::this_thread::sleep_for(500ms);

  // The viewer: a WebSocket client with a small receive buffer that sends
  // its attach and then reads nothing.
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  boost::asio::io_context ioc;
  websocket::stream<beast::tcp_stream> viewer(ioc);
  // The socket is opened by hand because the receive buffer has to be set before connecting to
  // limit the TCP window from the start.
  viewer.next_layer().socket().open(boost::asio::ip::tcp::v4());
  viewer.next_layer().socket().set_option(boost::asio::socket_base::receive_buffer_size(4096));
  viewer.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), app.port()});
  viewer.handshake("127.0.0.1:" + std::to_string(app.port()), "/ws/logs");
  viewer.text(true);
  viewer.write(boost::asio::buffer(json{{"command", "attach"}, {"project", name}}.dump()));
  // Leaves time for the attach to take effect before `go` releases the output.
  std::this_thread::sleep_for(300ms);
  write_file(dir / "go", "1");

  const auto started = std::chrono::steady_clock::now();
  const auto messages = starter.recv_until("PROCESS_STOPPED", 60s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::size_t lines = 0;
  for (const auto& m : messages)
    if (m.rfind("[OUT] ", 0) == 0) lines += 1 + std::count(m.begin(), m.end(), '\n');
  EXPECT_EQ(lines, static_cast<std::size_t>(total));
  std::cout << "starter: " << total << " lines in " << seconds << " s with a viewer that does not read\n";

  // Now the viewer reads: what it got, plus what it was told it did not get,
  // is every line.
  std::size_t seen = 0, not_shown = 0;
  bool stopped = false;
  // Matches the singular and the plural, and captures how many lines the notice stands for.
  const std::regex notice("… (\\d+) lines? not shown here");
  viewer.next_layer().expires_after(60s);
  while (!stopped) {
    // A new buffer for each message, since `read` appends to what the buffer already holds.
    beast::flat_buffer buffer;
    viewer.read(buffer);
    const std::string m = beast::buffers_to_string(buffer.data());
    std::smatch match;
    if (m == "PROCESS_STOPPED") stopped = true;
    else if (std::regex_match(m, match, notice)) not_shown += std::stoul(match[1]);
    else if (m.rfind("[OUT] line ", 0) == 0) ++seen;
  }
  EXPECT_GT(not_shown, 0u);
  // Equality rules out both silent loss and double counting: each line was either delivered or
  // included in a notice.
  EXPECT_EQ(seen + not_shown, static_cast<std::size_t>(total)) << seen << " + " << not_shown;
}

// What a program started outlives its normal exit but stays
// tracked with the project: the status shows it, Stop ends its group, and
// shutdown ends even a child that escaped into a session of its own.
namespace {
// Whether `pid` names a process that has not ended (a zombie has ended).
bool alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The state letter follows the process name, which is in parentheses and may itself contain `)`,
  // so the search runs from the end. In `42 (python) Z 1` the letter two places after the last `)`
  // is `Z`, which gives false. If the process is gone, the text is empty and the result is false
  // too.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}
// Stricter than `alive` when negated: a zombie keeps its `/proc` entry until it's reaped, so only
// a reaped process stops existing.
bool exists(int pid) { return fs::exists("/proc/" + std::to_string(pid)); }
// Polls every 50 ms. The last call after the deadline catches a condition that became true during
// the final sleep.
template <class F>
bool eventually(F f, std::chrono::milliseconds within = 10s) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}
}  // namespace

TEST(HardeningChildren, DescendantsStayTrackedUntilStopOrShutdown) {
  App app;
  const fs::path dir = app.projects_dir() / "bg";
  fs::create_directories(dir / ".venv" / "bin");
  fs::create_symlink(real_python(), dir / ".venv" / "bin" / "python");
  // Starts two sleepers that outlast the test's waits. `p` stays in the program's process group,
  // while `q` gets a session and so a group of its own, out of reach of a signal sent to the first
  // group. Their output goes to `DEVNULL`, so neither holds the program's output open after it
  // exits.
  write_file(dir / "main.py",
             "import subprocess, sys\n"
             "sleep = [sys.executable, '-c', 'import time; time.sleep(300)']\n"
             "quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
             "p = subprocess.Popen(sleep, **quiet)\n"
             "q = subprocess.Popen(sleep, start_new_session=True, **quiet)\n"
             "open('pids', 'w').write('%d %d' % (p.pid, q.pid))\n"
             "print('started')\n");
  WsClient ws(app.port());
  ws.send_json({{"command", "run"}, {"project", "bg"}});
  const auto run = ws.recv_until("PROCESS_STOPPED", 60s);
  EXPECT_TRUE(has_message(run, "⏹️ Process exited with code 0")) << json(run).dump();
  int in_group = 0, own_session = 0;
  {
    std::istringstream pids(read_file(dir / "pids"));
    pids >> in_group >> own_session;
  }
  // Both ids stay 0 if the file couldn't be read, and the checks below would mean nothing then.
  ASSERT_GT(in_group, 0);
  ASSERT_GT(own_session, 0);
  // A normal exit ends none of them.
  EXPECT_TRUE(alive(in_group));
  EXPECT_TRUE(alive(own_session));
  const json status = http_request(app.port(), "GET", "/api/status").body_json();
  EXPECT_EQ(status["running"], json::array());
  // The null default turns a missing `background` member into a failed comparison instead of an
  // exception.
  EXPECT_EQ(status.value("background", json()), json::array({"bg"})) << status.dump();

  // Stop ends the program's group; what ended is reaped.
  ws.send_json({{"command", "stop"}, {"project", "bg"}});
  // The first `PROCESS_STOPPED` was consumed while waiting for the run to end, so this one answers
  // the stop command.
  const auto stop = ws.recv_until("PROCESS_STOPPED", 30s);
  EXPECT_TRUE(has_message(stop, "✅ Process stopped.")) << json(stop).dump();
  // Uses `exists`, not `alive`, because the child must also have been reaped; a leftover zombie
  // would fail here.
  EXPECT_TRUE(eventually([&] { return !exists(in_group); })) << "not ended, or not reaped";
  EXPECT_EQ(http_request(app.port(), "GET", "/api/status").body_json().value("background", json()), json::array());
  EXPECT_TRUE(alive(own_session)) << "a child in a session of its own ends at shutdown only";

  // Shutdown ends it.
  EXPECT_EQ(app.stop(), 0);
  // Here `alive` is enough: the program has exited, so reaping the child is no longer its task,
  // and a zombie counts as ended.
  EXPECT_TRUE(eventually([&] { return !alive(own_session); }));
}
