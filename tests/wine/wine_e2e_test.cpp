// End-to-end tests of the Windows build: vintrel.exe from the package runs
// under Wine, and the test talks to it over loopback from the Linux side.
// The system interpreter is the stand-in (tests/windows/stand_in_python.cpp)
// copied as python.exe into a folder that WINEPATH puts on the Windows PATH.
//
// Needs VINTREL_WINDOWS_BUILD (the Windows build folder, holding the
// unpacked package in package/vintrel, stand_in_python.exe and a Wine
// prefix); run by scripts/test-windows.sh.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/app_runner.hpp"
#include "support/chat_server.hpp"
#include "support/http_client.hpp"
#include "support/ws_client.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vintrel;
using namespace vintrel::test;
using Strings = std::vector<std::string>;

namespace {

fs::path windows_build() {
  const char* v = std::getenv("VINTREL_WINDOWS_BUILD");
  return v ? fs::path(v) : fs::path();
}

// "Z:\tmp\x" for "/tmp/x": how Wine names a Linux path.
std::string wine_path(const fs::path& p) {
  std::string s = "Z:" + p.string();
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// The interpreter line for `name` found in `dir`: the extension is the one
// the system's PATHEXT spells (".EXE" on Windows, ".exe" in Wine's default).
void expect_python_line(const std::string& line, const fs::path& dir, const std::string& name) {
  const std::string want = "\xF0\x9F\x90\x8D Using System Python: " + wine_path(dir) + "\\" + name;
  EXPECT_EQ(line.substr(0, want.size()), want) << line;
  std::string ext = line.substr(std::min(line.size(), want.size()));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(ext, ".exe") << line;
}

bool contains(const Strings& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Whether a heartbeat file is being rewritten: it is first waited for (a
// process starts slowly under Wine), then watched for 400 ms.
bool file_keeps_changing(const fs::path& file) {
  for (int i = 0; i < 100 && read_file(file).empty(); ++i) std::this_thread::sleep_for(50ms);
  const std::string before = read_file(file);
  std::this_thread::sleep_for(400ms);
  return !before.empty() && read_file(file) != before;
}

// vintrel.exe under wine64 in a fresh copy of the package.
class WineApp {
 public:
  struct Options {
    std::vector<std::string> python_names = {"python.exe"};  // names of the stand-in on PATH
    std::map<std::string, std::string> files;                  // written before the start
    std::map<std::string, std::string> env;
    // Copies of the stand-in in a Microsoft\WindowsApps folder put before the
    // real one on PATH, where they act as the Store's aliases do.
    std::vector<std::string> store_aliases = {};
    // Other files beside the real stand-in (e.g. an extensionless script).
    std::map<std::string, std::string> python_dir_files = {};
  };

  explicit WineApp(Options o) {
    base_ = make_temp_dir("vintrel-wine-");
    fs::copy(windows_build() / "package" / "vintrel", base_, fs::copy_options::recursive);
    pybin_ = make_temp_dir("vintrel-wine-python-");
    for (const auto& n : o.python_names) fs::copy_file(windows_build() / "stand_in_python.exe", pybin_ / n);
    for (const auto& [rel, content] : o.files) {
      fs::create_directories((base_ / rel).parent_path());
      write_file(base_ / rel, content);
    }
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string s(*e);
      const auto eq = s.find('=');
      if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
    }
    env["WINEPREFIX"] = (windows_build() / "wineprefix").string();
    env["WINEDEBUG"] = "-all";
    env["RUN_MAIN"] = "1";
    env["WINEPATH"] = wine_path(pybin_);
    for (const auto& [name, content] : o.python_dir_files) write_file(pybin_ / name, content);
    if (!o.store_aliases.empty()) {
      const fs::path aliases = pybin_ / "user" / "Microsoft" / "WindowsApps";
      fs::create_directories(aliases);
      for (const auto& n : o.store_aliases) fs::copy_file(windows_build() / "stand_in_python.exe", aliases / n);
      env["WINEPATH"] = wine_path(aliases) + ";" + wine_path(pybin_);
    }
    env.erase("VINTREL_RESOURCE_DIR");
    for (const auto& [k, v] : o.env) env[k] = v;
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    std::string wine = "/usr/lib/wine/wine64";
    std::string exe = (base_ / "vintrel.exe").string();
    char* argv[] = {wine.data(), exe.data(), nullptr};
    if (::posix_spawn(&pid_, wine.c_str(), &fa, nullptr, argv, envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    readers_.emplace_back([this, fd = out[0]] { read_lines(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { read_lines(fd, err_); });
    // The first start in a fresh Wine prefix makes the prefix: up to a minute.
    if (!wait_for_stdout("starting at http://", 120s)) {
      ADD_FAILURE() << "no banner; stdout: " << json(stdout_lines()).dump() << " stderr: " << json(stderr_lines()).dump();
      return;
    }
    unsigned short port = 0;
    for (const auto& l : stdout_lines()) {
      const auto at = l.find("starting at http://127.0.0.1:");
      if (at != std::string::npos) port = static_cast<unsigned short>(std::stoi(l.substr(at + 29)));
    }
    // The banner comes just before the listen; the port counts once it answers.
    for (int i = 0; port && i < 400 && running(); ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (ok) {
        port_ = port;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the port never answered; stderr: " << json(stderr_lines()).dump();
  }

  ~WineApp() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      wait_exit(10s);
    }
    for (auto& t : readers_) t.join();
    std::error_code ec;
    fs::remove_all(base_, ec);
    fs::remove_all(pybin_, ec);
  }

  unsigned short port() const { return port_; }
  const fs::path& base() const { return base_; }
  fs::path projects() const { return base_ / "projects"; }
  const fs::path& python_dir() const { return pybin_; }

  Strings stdout_lines() {
    std::lock_guard l(m_);
    return out_;
  }
  Strings stderr_lines() {
    std::lock_guard l(m_);
    return err_;
  }
  bool wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return contains(out_, text) || ended_; });
  }
  bool running() { return !exited_ && ::waitpid(pid_, &status_, WNOHANG) == 0; }
  // The exit status, or -1 when the program has not ended within `timeout`.
  int wait_exit(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!exited_) {
      const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
      if (r == pid_) exited_ = true;
      else if (std::chrono::steady_clock::now() > end) return -1;
      else std::this_thread::sleep_for(50ms);
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  void signal(int sig) { ::kill(pid_, sig); }

 private:
  void read_lines(int fd, Strings& into) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        buf.erase(0, nl + 1);
        std::lock_guard l(m_);
        into.push_back(std::move(line));
        cv_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard l(m_);
    ended_ = true;
    cv_.notify_all();
  }

  fs::path base_, pybin_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  unsigned short port_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  Strings out_, err_;
  bool ended_ = false;
  std::vector<std::thread> readers_;
};

class OnWine : public ::testing::Test {
 protected:
  static inline std::unique_ptr<ChatServer> server_;
  static inline std::unique_ptr<WineApp> app_;

  static void SetUpTestSuite() {
    server_ = std::make_unique<ChatServer>();
    const std::string providers = "testprov:\n  name: Test Provider\n  base_url: " + server_->base_url() +
                                  "\n  model: test-model\n  cost_input: 0.15\n  cost_output: 0.6\n";
    app_ = std::make_unique<WineApp>(WineApp::Options{.files = {{"config/providers.yaml", providers}}});
  }
  static void TearDownTestSuite() {
    if (app_ && app_->running()) {
      EXPECT_EQ(http_request(app_->port(), "POST", "/api/shutdown").status, 200);
      EXPECT_EQ(app_->wait_exit(30s), 0) << "the shutdown route ends the program with status 0";
    }
    app_.reset();
    server_.reset();
  }
  void SetUp() override {
    if (windows_build().empty()) GTEST_SKIP() << "VINTREL_WINDOWS_BUILD is not set";
    ASSERT_TRUE(app_ && app_->port()) << "vintrel.exe did not start under Wine";
  }

  Strings command(const json& c, const std::string& last, std::chrono::milliseconds timeout = 120s) {
    WsClient ws(app_->port());
    ws.send_json(c);
    return ws.recv_until(last, timeout);
  }
  fs::path project(const std::string& name) { return app_->projects() / name; }
  // A project made by the skeleton command (once per name).
  fs::path skeleton(const std::string& name) {
    if (!fs::exists(project(name) / "main.py")) command({{"command", "skeleton"}, {"name", name}}, "DONE_SKELETON");
    return project(name);
  }
};

}  // namespace

TEST_F(OnWine, StartupLinesBaseDirectoryAndSettingsInCrLf) {
  // The start waits for the banner only; the line after it may still be on
  // its way through the pipe.
  app_->wait_for_stdout("Auto-Reload", 30s);
  const Strings out = app_->stdout_lines();
  ASSERT_GE(out.size(), 3u) << json(out).dump();
  expect_python_line(out[0], app_->python_dir(), "python");
  EXPECT_EQ(out[1], "🧰 Vintrel 1.0.0 starting at http://127.0.0.1:" + std::to_string(app_->port()));
  EXPECT_EQ(out[2], "⚠️ Auto-Reload DISABLED for production use.");
  // The base directory is the executable's folder.
  EXPECT_EQ(read_file(app_->base() / "app.config"), "HOST=127.0.0.1\r\nPORT=0\r\nBROWSER=default\r\n");
  EXPECT_TRUE(fs::is_directory(app_->base() / "projects"));
  EXPECT_TRUE(fs::is_directory(app_->base() / "config"));
}

TEST_F(OnWine, PageStaticFilesAndReadme) {
  const auto page = http_request(app_->port(), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("testprov"), std::string::npos);
  const auto css = http_request(app_->port(), "GET", "/static/style.css");
  EXPECT_EQ(css.status, 200);
  // The page's assets are inside vintrel.exe: the same bytes as the build's bundle.
  EXPECT_FALSE(fs::exists(app_->base() / "resources"));
  EXPECT_EQ(css.body, read_file(windows_build() / "resources" / "static" / "style.css"));
  const auto readme = http_request(app_->port(), "GET", "/readme");
  EXPECT_EQ(readme.status, 200);
  EXPECT_EQ(readme.body, read_file(app_->base() / "README.md"));
}

TEST_F(OnWine, SkeletonWithANonAsciiNameTreeAndFileRoutes) {
  const std::string name = "Jeu d'\xC3\xA9t\xC3\xA9";  // "Jeu d'été"
  const Strings got = command({{"command", "skeleton"}, {"name", name}}, "DONE_SKELETON");
  EXPECT_TRUE(contains(got, "✅ Skeleton ready.")) << json(got).dump();
  const fs::path p = project(name);
  // Written through wide-character paths: the Linux name is the same UTF-8.
  ASSERT_TRUE(fs::exists(p / "main.py")) << json(got).dump();
  EXPECT_NE(read_file(p / "main.py").find("\r\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(p / ".venv" / "Scripts" / "python.exe"));
  EXPECT_TRUE(fs::exists(p / ".venv" / "Scripts" / "pythonw.exe"));

  const auto list = http_request(app_->port(), "GET", "/api/projects");
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"Jeu d'\xC3\xA9t\xC3\xA9\""), std::string::npos) << list.body;

  fs::create_directories(p / "app" / "ui");
  write_file(p / "app" / "ui" / "window.py", "x = 1\n");
  const auto tree = http_request(app_->port(), "GET", "/api/projects/" + url_encode(name) + "/files");
  ASSERT_EQ(tree.status, 200);
  bool found = false;
  for (const auto& e : tree.body_json())
    if (e["path"] == "app\\ui\\window.py" && e["name"] == "window.py") found = true;
  EXPECT_TRUE(found) << tree.body;
  // A folder whose name is outside every ANSI code page is listed by its name.
  const std::string folder = "\xE6\x95\xB0\xE6\x8D\xAE";  // two CJK letters
  fs::create_directories(p / folder);
  write_file(p / folder / "t.py", "x = 1\n");
  const auto tree2 = http_request(app_->port(), "GET", "/api/projects/" + url_encode(name) + "/files");
  EXPECT_NE(tree2.body.find("\"" + folder + "\\\\t.py\""), std::string::npos) << tree2.body;

  const auto saved = http_request(app_->port(), "POST", "/api/projects/" + url_encode(name) + "/save",
                                  json{{"file_path", "app\\ui\\window.py"}, {"content", "a = 'é'\nb = 2\n"}}.dump());
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(read_file(p / "app" / "ui" / "window.py"), "a = 'é'\r\nb = 2\r\n");
  const auto read = http_request(app_->port(), "GET",
                                 "/api/projects/" + url_encode(name) + "/read?file=" + url_encode("app/ui/window.py"));
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_NE(read.body.find("b = 2"), std::string::npos) << read.body;
}

TEST_F(OnWine, RunForwardsBothStreamsAndTheExitCode) {
  const fs::path p = skeleton("Runner");
  write_file(p / "main.py", "#!stand-in out hello from windows\n#!stand-in err a warning\n#!stand-in exit 7\n");
  const Strings got = command({{"command", "run"}, {"project", "Runner"}}, "PROCESS_STOPPED");
  EXPECT_TRUE(contains(got, "▶️ Running Runner...")) << json(got).dump();
  EXPECT_TRUE(contains(got, "[OUT] hello from windows")) << json(got).dump();
  EXPECT_TRUE(contains(got, "[ERR] a warning")) << json(got).dump();
  EXPECT_TRUE(contains(got, "⏹️ Process exited with code 7")) << json(got).dump();
  const auto log = http_request(app_->port(), "GET", "/api/projects/Runner/last_log");
  EXPECT_NE(log.body.find("Exit code: 7"), std::string::npos) << log.body;
}

// A save while another program holds the file open without delete sharing
// (as a virus scanner does for a moment): the replace is tried again.
TEST_F(OnWine, SaveWhileAnotherProgramHoldsTheFileBriefly) {
  const fs::path p = skeleton("Holder");
  write_file(p / "data.txt", "old\n");
  write_file(p / "main.py", "#!stand-in hold 250 " + wine_path(p / "data.txt") + "\n");
  WsClient runner(app_->port());
  runner.send_json({{"command", "run"}, {"project", "Holder"}});
  runner.recv_until("[OUT] holding", 60s);
  const auto saved = http_request(app_->port(), "POST", "/api/projects/Holder/save",
                                  json{{"file_path", "data.txt"}, {"content", "new\n"}}.dump());
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(read_file(p / "data.txt"), "new\r\n");
  runner.recv_until("PROCESS_STOPPED", 60s);
}

TEST_F(OnWine, StopEndsTheProgramWhatItStartedAndOneThatIgnoresCtrlBreak) {
  const fs::path p = skeleton("Stopper");
  struct Case {
    const char* name;
    std::string script;
  };
  const std::string beat = wine_path(p / "beat.txt");
  for (const Case& c : {Case{"with a child", "#!stand-in child " + beat + "\n#!stand-in sleep 300\n#!stand-in out up\n#!stand-in forever\n"},
                        Case{"ignoring Ctrl+Break", "#!stand-in ignore-break\n#!stand-in out up\n#!stand-in forever\n"}}) {
    SCOPED_TRACE(c.name);
    write_file(p / "main.py", c.script);
    WsClient runner(app_->port());
    runner.send_json({{"command", "run"}, {"project", "Stopper"}});
    runner.recv_until("[OUT] up", 60s);
    const Strings stop = command({{"command", "stop"}, {"project", "Stopper"}}, "✅ Process stopped.", 30s);
    EXPECT_EQ(stop.front(), "🛑 Stopping 'Stopper'...");
    const Strings rest = runner.recv_until("PROCESS_STOPPED", 30s);
    EXPECT_TRUE(contains(rest, "⏹️ Process exited with code")) << json(rest).dump();
  }
  // The helper the first program started ended with it.
  const std::string before = read_file(p / "beat.txt");
  ASSERT_FALSE(before.empty());
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(read_file(p / "beat.txt"), before);
}

// What a program opened (a viewer, detached and without its output handles,
// as os.startfile opens one) outlives the program's normal exit: the status
// lists the project under "background", and Stop ends it.
TEST_F(OnWine, WhatAProgramOpenedOutlivesItsNormalExitUntilStop) {
  const fs::path p = skeleton("Viewer");
  write_file(p / "main.py", "#!stand-in detach " + wine_path(p / "beat.txt") + "\n#!stand-in out opened\n");
  const Strings run = command({{"command", "run"}, {"project", "Viewer"}}, "PROCESS_STOPPED");
  EXPECT_TRUE(contains(run, "⏹️ Process exited with code 0")) << json(run).dump();
  auto beating = [&] { return file_keeps_changing(p / "beat.txt"); };
  EXPECT_TRUE(beating()) << "the viewer ended with the program";
  const json status = http_request(app_->port(), "GET", "/api/status").body_json();
  EXPECT_EQ(status["running"], json::array()) << status.dump();
  EXPECT_EQ(status["background"], json::array({"Viewer"})) << status.dump();

  const Strings stop = command({{"command", "stop"}, {"project", "Viewer"}}, "✅ Process stopped.", 30s);
  EXPECT_TRUE(contains(stop, "left running")) << json(stop).dump();
  EXPECT_FALSE(beating()) << "Stop left the viewer running";
  EXPECT_EQ(http_request(app_->port(), "GET", "/api/status").body_json()["background"], json::array());
}

// A project whose .venv nests beyond 260 characters is deleted whole.
TEST_F(OnWine, DeletingAProjectWithADeepVenvRemovesItWhole) {
  const fs::path p = skeleton("Deep");
  fs::path deep = p / ".venv" / "Lib" / "site-packages";
  while (wine_path(deep).size() < 320) deep /= "a-rather-long-package-folder";
  fs::create_directories(deep);
  write_file(deep / "module.pyd", "x");
  fs::permissions(deep / "module.pyd", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  ASSERT_GT(wine_path(deep / "module.pyd").size(), 260u);
  const auto deleted = http_request(app_->port(), "DELETE", "/api/projects/Deep");
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_FALSE(fs::exists(p)) << "the delete stopped halfway";
}

TEST_F(OnWine, GenerateWritesFilesAndInstallsWithPip) {
  skeleton("Gen");
  server_->push(ChatAnswer::completion_json({{"project_name", "Gen"},
                                             {"files", {{"main.py", "print('hi')\n"}, {"lib/util.py", "x = 1\n"}}},
                                             {"requirements", {"tinypkg", "otherpkg"}}}));
  const Strings got = command({{"command", "generate"}, {"project", "Gen"}, {"prompt", "Make it"}}, "DONE_GENERATION");
  EXPECT_TRUE(contains(got, "✅ Dependencies installed successfully.")) << json(got).dump();
  EXPECT_EQ(read_file(project("Gen") / "lib" / "util.py"), "x = 1\r\n");
  // Sorted, joined with line feeds, none after the last one; CR LF on Windows.
  EXPECT_EQ(read_file(project("Gen") / "requirements.txt"), "otherpkg\r\ntinypkg");
  // The project's history (libgit2 on Windows paths): the generation, then the
  // project as first found; the generation's changes name its new files.
  const auto hist = http_request(app_->port(), "GET", "/api/projects/Gen/history");
  ASSERT_EQ(hist.status, 200) << hist.body;
  const json entries = hist.body_json();
  ASSERT_EQ(entries.size(), 2u) << hist.body;
  EXPECT_EQ(entries[0]["kind"], "generate");
  const auto diff = http_request(app_->port(), "GET",
                                 "/api/projects/Gen/history/" + entries[0]["id"].get<std::string>() + "/diff");
  ASSERT_EQ(diff.status, 200) << diff.body;
  EXPECT_NE(diff.body.find("util.py"), std::string::npos) << diff.body;
}

// A project named in accents and non-Latin letters through generate with a
// non-ASCII requirement, run, the fix loop and history; the interpreter and
// pip behave as Python does on a code page 1252 machine.
TEST_F(OnWine, NonLatinProjectThroughGenerateRunFixAndHistory) {
  const std::string name = "Caf\xC3\xA9 \xE6\x95\xB0\xE6\x8D\xAE";  // "Café" and two CJK letters
  const fs::path p = skeleton(name);
  server_->push(ChatAnswer::completion_json(
      {{"project_name", name},
       {"files", {{"main.py", "#!stand-in print caf\xC3\xA9 \xE2\x9C\x85\n#!stand-in self\n"}}},
       {"requirements", {"caf\xC3\xA9-pkg", "tinypkg"}}}));
  const Strings got = command({{"command", "generate"}, {"project", name}, {"prompt", "Make it"}}, "DONE_GENERATION");
  EXPECT_TRUE(contains(got, "Successfully installed caf\xC3\xA9-pkg tinypkg")) << json(got).dump();
  EXPECT_TRUE(contains(got, "✅ Dependencies installed successfully.")) << json(got).dump();
  // requirements.txt in UTF-8, as every other writer of it writes it.
  EXPECT_EQ(read_file(p / "requirements.txt"), "caf\xC3\xA9-pkg\r\ntinypkg");

  // The program's print() of "✅" works, and it runs with python.exe.
  const Strings run = command({{"command", "run"}, {"project", name}}, "PROCESS_STOPPED");
  EXPECT_TRUE(contains(run, "[OUT] caf\xC3\xA9 \xE2\x9C\x85")) << json(run).dump();
  EXPECT_TRUE(contains(run, "\\Scripts\\python.exe")) << json(run).dump();
  EXPECT_FALSE(contains(run, "pythonw.exe")) << json(run).dump();

  // The fix loop finds the environment's interpreter under the same name.
  write_file(p / "main.py", "#!stand-in err Traceback (most recent call last):\n#!stand-in err ValueError: x\n"
                            "#!stand-in exit 1\n");
  server_->push(ChatAnswer::completion_json(
      {{"project_name", name}, {"files", {{"main.py", "#!stand-in out fixed\n"}}}, {"requirements", json::array()}}));
  const Strings fix = command({{"command", "fix"}, {"project", name}}, "DONE_FIX");
  EXPECT_TRUE(contains(fix, "🏁 Fix loop ended: the program works.")) << json(fix).dump();

  const auto hist = http_request(app_->port(), "GET", "/api/projects/" + url_encode(name) + "/history");
  ASSERT_EQ(hist.status, 200) << hist.body;
  EXPECT_GE(hist.body_json().size(), 3u) << hist.body;
  EXPECT_TRUE(fs::exists(app_->base() / "history" / (name + ".git") / "HEAD")) << "the history folder has the name";
}

TEST_F(OnWine, BuildMakesTheExecutable) {
  const fs::path p = skeleton("Builder");
  const std::string dist = wine_path(p / "dist");
  const Strings got = command({{"command", "build"}, {"project", "Builder"}}, "🏆 Build Success! Output: " + dist);
  EXPECT_TRUE(fs::exists(p / "dist" / "Builder.exe")) << json(got).dump();
}

TEST_F(OnWine, SealedKeysOpenOnBothSides) {
  // Sealed by the Windows build, opened by Python's cryptography on Linux.
  ASSERT_EQ(http_request(app_->port(), "POST", "/api/config/providers",
                         json{{"id", "testprov"}, {"name", "Test Provider"}, {"base_url", server_->base_url()},
                              {"model", "test-model"}, {"api_key", "sk-from-windows-é"}}
                             .dump())
                .status,
            200);
  const fs::path key = app_->base() / "config" / ".crypt_key";
  const fs::path sealed = app_->base() / "config" / "providers.key";
  const fs::path script = app_->base() / "fernet.py";
  write_file(script, R"PY(
import json, sys
from cryptography.fernet import Fernet
key_path, sealed_path = sys.argv[1:3]
f = Fernet(open(key_path, 'rb').read())
keys = json.load(open(sealed_path))
print(f.decrypt(keys['testprov'][4:].encode()).decode('utf-8'))
keys['testprov'] = 'enc:' + f.encrypt('sk-from-linux'.encode()).decode()
json.dump(keys, open(sealed_path, 'w'))
)PY");
  auto [status, out] = run_command("python3 '" + script.string() + "' '" + key.string() + "' '" + sealed.string() + "'");
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out, "sk-from-windows-é\n");

  // Sealed on Linux, opened by the Windows build when it makes its provider
  // client again (selecting the provider does): it is the bearer it sends.
  ASSERT_EQ(http_request(app_->port(), "POST", "/api/config/select-provider", json{{"provider", "testprov"}}.dump())
                .status,
            200);
  skeleton("Sealed");
  server_->clear_requests();
  command({{"command", "generate"}, {"project", "Sealed"}, {"prompt", "x"}}, "DONE_GENERATION");
  ASSERT_FALSE(server_->requests().empty());
  EXPECT_EQ(server_->requests().back().header("authorization"), "Bearer sk-from-linux");
}

// The Store's aliases first on PATH (as on a default Windows 10/11 account)
// and an extensionless script beside the real interpreter: neither is taken.
TEST(OnWineStart, StoreAliasesAndBareNamesAreNotTakenForPython) {
  if (windows_build().empty()) GTEST_SKIP() << "VINTREL_WINDOWS_BUILD is not set";
  WineApp app(WineApp::Options{.python_names = {"python.exe"},
                               .store_aliases = {"python3.exe", "python.exe"},
                               .python_dir_files = {{"python3", "#!/bin/sh\nexec python \"$@\"\n"}}});
  ASSERT_NE(app.port(), 0) << json(app.stdout_lines()).dump() << json(app.stderr_lines()).dump();
  expect_python_line(app.stdout_lines().at(0), app.python_dir(), "python");
  app.signal(SIGINT);
  app.wait_exit(30s);
}

// Two starts on one fixed port: the second cannot bind it (as on Linux) and
// ends with status 1, while the first goes on serving.
TEST(OnWineStart, ASecondStartOnTheSamePortFails) {
  if (windows_build().empty()) GTEST_SKIP() << "VINTREL_WINDOWS_BUILD is not set";
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(probe);
  const std::map<std::string, std::string> config{
      {"app.config", "HOST=127.0.0.1\nPORT=" + std::to_string(port) + "\nBROWSER=default\n"}};
  WineApp first(WineApp::Options{.files = config});
  ASSERT_EQ(first.port(), port);
  WineApp second(WineApp::Options{.files = config});
  EXPECT_EQ(second.wait_exit(60s), 1) << "stdout: " << json(second.stdout_lines()).dump()
                                      << " stderr: " << json(second.stderr_lines()).dump();
  EXPECT_EQ(http_request(first.port(), "GET", "/api/status").status, 200);
}

// The end of the Windows session: WM_QUERYENDSESSION and WM_ENDSESSION to
// the server's hidden window, as Windows sends them at log-off (sent by the
// stand-in: Wine's wineboot --end-session does not reach the window). The
// programs and what they opened are ended, their runs recorded, and the
// server ends with status 0, all within the few seconds Windows allows.
TEST(OnWineStart, TheEndOfTheSessionStopsEverythingInOrder) {
  if (windows_build().empty()) GTEST_SKIP() << "VINTREL_WINDOWS_BUILD is not set";
  WineApp app(WineApp::Options{});
  ASSERT_NE(app.port(), 0);
  {
    WsClient ws(app.port());
    ws.send_json({{"command", "skeleton"}, {"name", "Busy"}});
    ws.recv_until("DONE_SKELETON", 120s);
  }
  const fs::path p = app.projects() / "Busy";
  write_file(p / "main.py", "#!stand-in detach " + wine_path(p / "beat.txt") +
                                "\n#!stand-in ignore-break\n#!stand-in out up\n#!stand-in forever\n");
  WsClient runner(app.port());
  runner.send_json({{"command", "run"}, {"project", "Busy"}});
  runner.recv_until("[OUT] up", 60s);

  std::map<std::string, std::string> env{{"WINEPREFIX", (windows_build() / "wineprefix").string()},
                                         {"WINEDEBUG", "-all"}};
  std::string command = "env";
  for (const auto& [k, v] : env) command += " " + k + "='" + v + "'";
  EXPECT_TRUE(file_keeps_changing(p / "beat.txt"));
  const auto started = std::chrono::steady_clock::now();
  auto [status, out] = run_command(command + " /usr/lib/wine/wine64 '" +
                                   (windows_build() / "stand_in_python.exe").string() + "' --end-session 2>&1");
  if (out.find("no session window") != std::string::npos) {
    // A Wine without a display driver makes no window at all; the server
    // says so on start-up.
    EXPECT_TRUE(contains(app.stderr_lines(), "Cannot watch for the end of the session"))
        << json(app.stderr_lines()).dump();
    GTEST_SKIP() << "this Wine makes no windows (no display driver): " << json(app.stderr_lines()).dump();
  }
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("query answered 1"), std::string::npos) << out;
  EXPECT_EQ(app.wait_exit(30s), 0) << "stdout: " << json(app.stdout_lines()).dump()
                                   << " stderr: " << json(app.stderr_lines()).dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The program (which ignores Ctrl+Break) and the helper it opened are gone.
  EXPECT_FALSE(file_keeps_changing(p / "beat.txt"));
  EXPECT_NE(read_file(p / "vintrel.log").find("Process exited with code"), std::string::npos)
      << read_file(p / "vintrel.log");
}

// A second start: "py" is the last resort on Windows, and Ctrl+C (SIGINT to
// the Wine process, which Wine turns into the console's CTRL_C_EVENT) stops
// the server in order with status 0.
TEST(OnWineStart, PyIsTheLastResortAndCtrlCEndsWithZero) {
  if (windows_build().empty()) GTEST_SKIP() << "VINTREL_WINDOWS_BUILD is not set";
  WineApp app(WineApp::Options{.python_names = {"py.exe"}});
  ASSERT_NE(app.port(), 0);
  expect_python_line(app.stdout_lines().at(0), app.python_dir(), "py");
  // Once it serves (an answer needs the running loop, so its console handler
  // is in place).
  EXPECT_EQ(http_request(app.port(), "GET", "/api/status").status, 200);
  app.signal(SIGINT);
  const int status = app.wait_exit(30s);
  EXPECT_EQ(status, 0) << "stdout: " << json(app.stdout_lines()).dump() << " stderr: " << json(app.stderr_lines()).dump();
}
