// Hostile local files against the real executable: links that lead out of the
// projects root, FIFOs and folders where records belong, oversized records,
// a damaged seal key and files the server may not read. None of them may
// write outside, hang the server, hide other projects or fail without a reason.
#include <gtest/gtest.h>

#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/app_runner.hpp"
#include "support/chat_server.hpp"
#include "support/http_client.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using namespace vintrel;
using namespace vintrel::test;

namespace {

class HostileFiles : public ::testing::Test {
 protected:
  static inline std::unique_ptr<ChatServer> server_;
  static inline std::unique_ptr<App> app_;

  static void SetUpTestSuite() {
    server_ = std::make_unique<ChatServer>();
    const std::string providers = "testprov:\n  name: Test Provider\n  base_url: " + server_->base_url() +
                                  "\n  model: test-model\n  cost_input: 0.15\n  cost_output: 0.6\n";
    app_ = std::make_unique<App>(AppOptions{.files = {{"config/providers.yaml", providers}}});
  }
  static void TearDownTestSuite() {
    app_.reset();
    server_.reset();
  }
  void SetUp() override {
    for (const auto& e : fs::directory_iterator(root())) fs::remove_all(e.path());
    outside_ = make_temp_dir("vintrel-outside-");
  }
  void TearDown() override { fs::remove_all(outside_); }

  static fs::path root() { return app_->projects_dir(); }
  static HttpResponse get(const std::string& target) { return http_request(app_->port(), "GET", target); }
  static HttpResponse save(const std::string& project, const std::string& file, const std::string& content) {
    return http_request(app_->port(), "POST", "/api/projects/" + url_encode(project) + "/save",
                        json{{"file_path", file}, {"content", content}}.dump());
  }
  // A project folder with a stand-in interpreter, so a generation does not
  // make an environment.
  static fs::path project(const std::string& name) {
    const fs::path p = root() / name;
    write_file(p / ".venv/bin/python", "");
    return p;
  }
  // Runs one generation; gives every message up to the end marker or a backend error.
  static std::vector<std::string> generate(const std::string& name) {
    WsClient ws(app_->port());
    ws.send_json({{"command", "generate"}, {"project", name}, {"prompt", "p"}});
    std::vector<std::string> out;
    while (auto m = ws.recv(std::chrono::seconds(60))) {
      if (*m == "DONE_GENERATION") break;
      out.push_back(*m);
      if (m->starts_with("❌ BACKEND ERROR: ")) break;
    }
    return out;
  }
  static bool has(const std::vector<std::string>& messages, const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) != messages.end();
  }

  fs::path outside_;
};

TEST_F(HostileFiles, NothingIsWrittenOrListedThroughALinkOutOfTheProjectsRoot) {
  write_file(outside_ / "main.py", "outside");
  fs::create_directory_symlink(outside_, root() / "escape");

  const auto saved = save("escape", "main.py", "pwned");
  EXPECT_EQ(saved.status, 403);
  EXPECT_EQ(saved.body_json(), json({{"detail", "Access denied"}}));
  const auto tree = get("/api/projects/escape/files");
  EXPECT_EQ(tree.status, 403);
  EXPECT_EQ(tree.body_json(), json({{"detail", "Access denied"}}));
  const auto messages = generate("escape");
  EXPECT_TRUE(has(messages, "❌ BACKEND ERROR: Access denied")) << json(messages).dump();
  EXPECT_EQ(read_file(outside_ / "main.py"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);

  // A link to another project inside the root is that project.
  write_file(root() / "real/main.py", "old");
  fs::create_directory_symlink(root() / "real", root() / "alias");
  EXPECT_EQ(save("alias", "main.py", "new").status, 200);
  EXPECT_EQ(read_file(root() / "real/main.py"), "new");
}

TEST_F(HostileFiles, ReplyFilesAndSavesDoNotFollowALinkInsideTheProjectOut) {
  const fs::path p = project("proj");
  fs::create_directory_symlink(outside_, p / "lnkout");
  fs::create_directories(p / "inner");
  fs::create_directory_symlink(p / "inner", p / "lnkin");
  server_->push(ChatAnswer::completion_json(
      {{"project_name", "proj"},
       {"files", {{"lnkout/x.py", "pwned"}, {"lnkout/deep/y.py", "pwned"}, {"lnkin/ok.py", "fine"}, {"a/b.py", "b"}}},
       {"requirements", json::array()}}));
  const auto messages = generate("proj");
  EXPECT_TRUE(has(messages, "⚠️ Skipped lnkout/x.py: it leads out of the project folder.")) << json(messages).dump();
  EXPECT_TRUE(has(messages, "⚠️ Skipped lnkout/deep/y.py: it leads out of the project folder."));
  EXPECT_TRUE(fs::is_empty(outside_)) << "written outside the project";
  EXPECT_EQ(read_file(p / "inner/ok.py"), "fine");
  EXPECT_EQ(read_file(p / "a/b.py"), "b");
  EXPECT_NE(read_file(p / "context.txt").find("FILES_MODIFIED: lnkin/ok.py, a/b.py\n"), std::string::npos);

  EXPECT_EQ(save("proj", "lnkout/x.py", "pwned").status, 403);
  EXPECT_EQ(save("proj", "lnkin/../inner/ok.py", "again").status, 200);
  EXPECT_EQ(read_file(p / "inner/ok.py"), "again");
  EXPECT_TRUE(fs::is_empty(outside_));
}

// A project deleted while its generation waits for the model is not made
// again by the reply: the deletion cancels the generation, which writes
// nothing and says so.
TEST_F(HostileFiles, AProjectDeletedDuringItsGenerationStaysDeleted) {
  const fs::path p = project("gone");
  write_file(p / "main.py", "print(1)\n");
  server_->push(ChatAnswer::completion_json({{"project_name", "gone"},
                                             {"files", {{"late.py", "x"}}},
                                             {"requirements", json::array()}})
                    .after(std::chrono::seconds(3)));
  WsClient ws(app_->port());
  ws.send_json({{"command", "generate"}, {"project", "gone"}, {"prompt", "p"}});
  ws.recv_until("🚀 Processing UPDATE Request...", std::chrono::seconds(30));
  const auto removed = http_request(app_->port(), "DELETE", "/api/projects/gone");
  EXPECT_EQ(removed.status, 200) << removed.body;
  std::vector<std::string> rest;
  while (auto m = ws.recv(std::chrono::seconds(30))) {
    rest.push_back(*m);
    if (*m == "DONE_GENERATION" || m->starts_with("❌ BACKEND ERROR: ")) break;
  }
  // Cancelled while it waits, or (a deletion before the request went out)
  // stopped when the reply finds the folder gone.
  EXPECT_TRUE(has(rest, "🛑 Generation cancelled: the project was deleted and nothing was written.") ||
              has(rest, "🛑 The project was deleted while the model answered: nothing was written."))
      << json(rest).dump();
  std::this_thread::sleep_for(std::chrono::seconds(4));  // past the model's answer
  EXPECT_FALSE(fs::exists(p)) << "the reply made the deleted project again";
}

TEST_F(HostileFiles, OddMetadataFilesNeitherHangNorHideTheProjectList) {
  write_file(root() / "good/vintrel.json", R"({"total_cost": 1.5})");
  fs::create_directories(root() / "folder/vintrel.json");
  fs::create_directories(root() / "fifo");
  ASSERT_EQ(::mkfifo((root() / "fifo/vintrel.json").c_str(), 0600), 0);
  write_file(root() / "huge/vintrel.json", R"({"total_cost": 2.5, "pad": ")" + std::string(2 << 20, 'x') + "\"}");

  const auto list = get("/api/projects");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body_json(), json::parse(R"([{"name":"fifo","cost":0.0},{"name":"folder","cost":0.0},)"
                                          R"({"name":"good","cost":1.5},{"name":"huge","cost":0.0}])"));

  // Reading a FIFO or a folder answers at once, with the reason.
  const auto fifo = get("/api/projects/fifo/read?file=vintrel.json");
  EXPECT_EQ(fifo.status, 500);
  EXPECT_EQ(fifo.body_json()["detail"], "'" + (root() / "fifo/vintrel.json").string() + "' is not a regular file (a FIFO)");
  EXPECT_EQ(get("/api/projects/folder/read?file=vintrel.json").body_json()["detail"],
            "[Errno 21] Is a directory: '" + (root() / "folder/vintrel.json").string() + "'");

  // Records that are FIFOs fail the command instead of hanging the server.
  const fs::path p = project("piped");
  ASSERT_EQ(::mkfifo((p / "vintrel.log").c_str(), 0600), 0);
  const auto messages = generate("piped");
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(messages.back().starts_with("❌ BACKEND ERROR: ")) << json(messages).dump();
  EXPECT_EQ(get("/api/projects").status, 200);
}

TEST_F(HostileFiles, ADamagedSealKeyIsNamedInTheAnswer) {
  const fs::path key = app_->base_dir() / "config/.crypt_key";
  const std::string before = read_file(key);
  write_file(key, "0123456789");
  const auto res = http_request(app_->port(), "POST", "/api/config/providers",
                                json{{"id", "x"}, {"model", "m"}, {"api_key", "secret"}}.dump());
  if (before.empty())
    fs::remove(key);
  else
    write_file(key, before);
  EXPECT_EQ(res.status, 500);
  const std::string detail = res.body_json()["detail"];
  EXPECT_NE(detail.find(".crypt_key"), std::string::npos) << detail;
}

TEST(HostileRegistry, StartUpEndsWithAMessageThatNamesTheProblem) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) bomb += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  struct Case {
    std::function<void(const fs::path&)> prepare;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&](const fs::path& yaml) { write_file(yaml, bomb); },
       "providers.yaml: YAML aliases expand to more than 100000 values"},
      {[](const fs::path& yaml) { fs::create_directories(yaml); }, "[Errno 21] Is a directory: '"},
      {[](const fs::path& yaml) { write_file(yaml, "a:\n  note: \"" + std::string(2 << 20, 'x') + "\"\n"); },
       "is too large to read"},
  };
  for (const auto& c : cases) {
    App app(AppOptions{.start = false});
    c.prepare(app.base_dir() / "config/providers.yaml");
    app.start(false);
    EXPECT_NE(app.wait_exit(60s), 0) << c.message;
    bool found = false;
    for (const auto& line : app.stdout_lines()) found = found || line.find(c.message) != std::string::npos;
    EXPECT_TRUE(found) << c.message << "\n" << json(app.stdout_lines()).dump();
  }
}

// Files and folders the server may not read. The server runs as "nobody" when
// the tests run as root (root reads everything).
TEST(UnreadableFiles, AnswerWithTheirReasonAndHideNothing) {
  AppOptions options{.start = false};
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root without setpriv to drop privileges";
    options.launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  App app(std::move(options));
  const fs::path root = app.projects_dir();
  write_file(root / "p/secret.py", "hidden");
  write_file(root / "p/vintrel.json", R"({"total_cost": 1.0})");
  write_file(root / "p/locked/inside.py", "x");
  write_file(app.base_dir() / "config/providers.key", R"({"x": "enc:X"})");
  if (as_root) {
    // Everything but the executable, a hard link that shares its owner with the build's.
    auto [status, out] = run_command("find '" + app.base_dir().string() +
                                     "' ! -name vintrel -exec chown 65534:65534 {} +");
    ASSERT_EQ(status, 0) << out;
    // The server must reach its base directory, the tests' resources and its executable.
    if (run_command("setpriv --reuid=65534 --regid=65534 --clear-groups test -r '" +
                    (test_resource_dir() / "templates/index.html").string() + "'")
            .first != 0)
      GTEST_SKIP() << "the resource folder is not readable for nobody";
  }
  app.start();
  fs::permissions(root / "p/secret.py", fs::perms::none);
  fs::permissions(root / "p/vintrel.json", fs::perms::none);
  fs::permissions(root / "p/locked", fs::perms::none);
  fs::permissions(app.base_dir() / "config/providers.key", fs::perms::none);

  const auto read = http_request(app.port(), "GET", "/api/projects/p/read?file=secret.py");
  EXPECT_EQ(read.status, 500);
  EXPECT_EQ(read.body_json()["detail"], "[Errno 13] Permission denied: '" + (root / "p/secret.py").string() + "'");
  EXPECT_EQ(http_request(app.port(), "GET", "/api/projects").body, R"([{"name":"p","cost":0.0}])");
  const auto tree = http_request(app.port(), "GET", "/api/projects/p/files");
  EXPECT_EQ(tree.status, 200);
  EXPECT_EQ(tree.body_json().size(), 3u) << tree.body;  // locked, secret.py, vintrel.json; nothing inside locked

  // A save over a file of mode 000 leaves it readable and writable by its owner.
  EXPECT_EQ(http_request(app.port(), "POST", "/api/projects/p/save",
                         json{{"file_path", "secret.py"}, {"content", "new"}}.dump())
                .status,
            200);
  EXPECT_EQ(fs::status(root / "p/secret.py").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(http_request(app.port(), "GET", "/api/projects/p/read?file=secret.py").body_json()["content"], "new");

  // Keys that cannot be read are not overwritten: the save says why.
  const auto provider = http_request(app.port(), "POST", "/api/config/providers",
                                     json{{"id", "x"}, {"model", "m"}, {"api_key", "********"}}.dump());
  EXPECT_EQ(provider.status, 500);
  EXPECT_EQ(provider.body_json()["detail"],
            "[Errno 13] Permission denied: '" + (app.base_dir() / "config/providers.key").string() + "'");
  fs::permissions(app.base_dir() / "config/providers.key", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(app.base_dir() / "config/providers.key"), R"({"x": "enc:X"})");
  fs::permissions(root / "p/locked", fs::perms::owner_all);
}

}  // namespace
