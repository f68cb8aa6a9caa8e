// Virtual-environment paths and creation (with small stand-in interpreters
// written by the test), and the operation log function composite_log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "settings/app_settings.hpp"
#include "workspace/project_manager.hpp"
#include "projects/records.hpp"
#include "python/venv.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vintrel;

namespace {

// Lets a plain test call a coroutine: it runs the operation on an io_context of its own and
// returns its result. use_future carries an exception across as well, and get() throws it again
// here, which the EXPECT_ANY_THROW checks depend on.
template <class T>
T run(net::awaitable<T> op, std::chrono::seconds limit = 60s) {
  net::io_context ioc;
  auto fut = net::co_spawn(ioc, std::move(op), net::use_future);
  // Returns as soon as no work is left, so the limit only costs time when an operation hangs.
  ioc.run_for(limit);
  // Must come before get(): nothing drives the io_context any more, so waiting on an unfinished
  // operation would block for ever.
  if (fut.wait_for(0s) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
  return fut.get();
}

// Gives "" for a file that does not exist. The composite_log test relies on that when it looks at
// the log before the first write.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A folder that lives as long as the object, with a helper that fills it with the scripts the
// tests use as Python interpreters.
struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("vintrel-venv-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    // The form with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the test program.
    fs::remove_all(path, ec);
  }
  // Writes an executable shell script.
  std::string script(const std::string& name, const std::string& body) const {
    const fs::path p = path / name;
    // The stream is a temporary, so the file is closed at the end of this statement. Starting a
    // script that is still open for writing can fail.
    std::ofstream(p, std::ios::binary) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
};

// A progress function that keeps every message.
struct Messages {
  std::vector<std::string> list;
  // The function keeps a pointer to this object, so the Messages must outlive every call. In the
  // tests run() finishes before it goes out of scope.
  LogFn fn() {
    return [this](std::string m) -> net::awaitable<void> {
      list.push_back(std::move(m));
      co_return;
    };
  }
};

}  // namespace

TEST(VenvPaths, BothPlatformForms) {
  EXPECT_EQ(get_venv_python_executable("/p/demo", false), "/p/demo/.venv/bin/python");
  // Only the Windows form has a separate pythonw; elsewhere the same python is returned.
  EXPECT_EQ(get_venv_pythonw_executable("/p/demo", false), "/p/demo/.venv/bin/python");
  EXPECT_EQ(get_venv_pip_executable("/p/demo", false), "/p/demo/.venv/bin/pip");
  // A separator at the end of the project path is not doubled; the Windows form is checked for the
  // same below.
  EXPECT_EQ(get_venv_python_executable("/p/demo/", false), "/p/demo/.venv/bin/python");

  EXPECT_EQ(get_venv_python_executable("C:\\p\\demo", true), "C:\\p\\demo\\.venv\\Scripts\\python.exe");
  EXPECT_EQ(get_venv_pythonw_executable("C:\\p\\demo", true), "C:\\p\\demo\\.venv\\Scripts\\pythonw.exe");
  EXPECT_EQ(get_venv_pip_executable("C:\\p\\demo", true), "C:\\p\\demo\\.venv\\Scripts\\pip.exe");
  EXPECT_EQ(get_venv_pip_executable("C:\\p\\demo\\", true), "C:\\p\\demo\\.venv\\Scripts\\pip.exe");

  // The default is this machine's form.
  EXPECT_EQ(get_venv_pip_executable("/x"), "/x/.venv/bin/pip");
}

TEST(CreateVirtualenv, ExistingEntryIsUsedWithoutStartingAnything) {
  TempDir tmp;
  // An interpreter that would leave a mark if it were started.
  const std::string python = tmp.script("python3", "touch '" + (tmp.path / "started").string() + "'\n");
  // The second round puts a regular file in the place of .venv. It is accepted like a folder, so
  // the mere existence of the entry decides.
  for (const bool as_folder : {true, false}) {
    const fs::path project = tmp.path / (as_folder ? "a" : "b");
    fs::create_directories(project);
    if (as_folder)
      fs::create_directory(project / ".venv");
    else
      std::ofstream(project / ".venv") << "not a folder";
    Messages log;
    EXPECT_TRUE(run(create_virtualenv(project.string(), log.fn(), python)));
    EXPECT_EQ(log.list, std::vector<std::string>{"Using existing venv at " + (project / ".venv").string()});
  }
  // Guards both rounds at once: either of them starting the interpreter would have left this file.
  EXPECT_FALSE(fs::exists(tmp.path / "started"));
}

TEST(CreateVirtualenv, OutcomesOfTheInterpreter) {
  TempDir tmp;
  const fs::path project = tmp.path / "proj";
  fs::create_directories(project);
  const std::string venv = (project / ".venv").string();
  const std::string creating_prefix = "Creating virtual environment at " + venv + " using ";

  struct Case {
    const char* name;
    std::string python;
    bool result;
    std::string last_message;
  };
  const std::string args_file = (tmp.path / "args").string();
  // Each script plays one outcome of "python -m venv <dir>". The third argument is the folder, so
  // only the success script creates it, with mkdir "$3". The failures show that the message quotes
  // standard error alone: "out-only", written to standard output, does not appear, and a process
  // killed by a signal counts as a failure with an empty text.
  const std::vector<Case> cases = {
      // Success: the arguments are exactly "-m venv <dir>", and standard output is dropped.
      {"success", tmp.script("ok", "printf '%s|' \"$@\" > '" + args_file + "'\necho chatter\nmkdir \"$3\"\n"), true,
       "\xe2\x9c\x85 Virtual environment created successfully."},
      {"silent failure", tmp.script("quiet", "echo out-only\nexit 1\n"), false, "\xe2\x9d\x8c Failed to create venv: "},
      // Undecodable bytes are dropped; line breaks, including the last, stay.
      {"noisy failure", tmp.script("noisy", "printf 'bad \\377\\376byte\\nsecond line\\n' >&2\nexit 3\n"), false,
       "\xe2\x9d\x8c Failed to create venv: bad byte\nsecond line\n"},
      {"killed", tmp.script("killed", "kill -9 $$\n"), false, "\xe2\x9d\x8c Failed to create venv: "},
      {"missing", (tmp.path / "no" / "python3").string(), false,
       "ERROR creating venv: [Errno 2] No such file or directory: '" + (tmp.path / "no" / "python3").string() + "'"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // The success case leaves a .venv behind. Without this removal the next case would take the
    // path for an existing environment and log a single message.
    fs::remove_all(venv, ec);
    Messages log;
    EXPECT_EQ(run(create_virtualenv(project.string(), log.fn(), c.python)), c.result) << c.name;
    // Stops the test here if the count is wrong, because the next lines index both entries.
    ASSERT_EQ(log.list.size(), 2u) << c.name;
    EXPECT_EQ(log.list[0], creating_prefix + c.python + "...") << c.name;
    EXPECT_EQ(log.list[1], c.last_message) << c.name;
    EXPECT_EQ(fs::exists(venv), c.result) << c.name;
  }
  // The script prints a bar after each argument, so this text proves there were exactly three and
  // would show a path split at a space.
  EXPECT_EQ(slurp(args_file), "-m|venv|" + venv + "|");

  // A file that cannot be executed.
  const fs::path not_exec = tmp.path / "plain";
  std::ofstream(not_exec) << "#!/bin/sh\n";
  fs::permissions(not_exec, fs::perms::owner_read | fs::perms::owner_write);
  // Even the superuser cannot execute a file without any execute permission.
  Messages log;
  EXPECT_FALSE(run(create_virtualenv(project.string(), log.fn(), not_exec.string())));
  ASSERT_EQ(log.list.size(), 2u);
  // An interpreter that cannot be started gives "ERROR creating venv" with the system's error,
  // while one that ran and failed gives "Failed to create venv" with its own output.
  EXPECT_EQ(log.list[1], "ERROR creating venv: [Errno 13] Permission denied: '" + not_exec.string() + "'");
  EXPECT_FALSE(fs::exists(venv));
}

TEST(CompositeLog, SendsFirstThenAppendsToTheProjectLog) {
  TempDir tmp;
  set_base_dir(tmp.path);
  fs::create_directories(tmp.path / "projects" / "demo");
  // A fixed clock makes the stamps comparable as text. The last field, 550210, does not show up in
  // them.
  set_record_clock([] { return LocalTime{2025, 3, 14, 9, 27, 12, 550210}; });
  ProjectManager manager(tmp.path / "projects", "python3");
  const fs::path log_file = tmp.path / "projects" / "demo" / "vintrel.log";

  std::vector<std::string> sent;
  std::vector<std::string> log_at_send;
  // Takes a copy of the log file at the moment of each send. That is what proves the order: a
  // message must reach the client before its own line is in the file.
  LogFn client = [&](std::string m) -> net::awaitable<void> {
    log_at_send.push_back(slurp(log_file));
    sent.push_back(std::move(m));
    co_return;
  };
  LogFn log = manager.composite_log(json("demo"), client);
  // The lambda is a temporary that lives until this statement ends, and run() finishes the
  // coroutine within it. Keeping the awaitable for later would leave it using captures that are
  // gone.
  run([&]() -> net::awaitable<int> {
    co_await log("first");
    co_await log("second\nline");
    co_return 0;
  }());
  EXPECT_EQ(sent, (std::vector<std::string>{"first", "second\nline"}));
  // At the first send the file is still empty or absent, and at the second it holds only the first
  // line.
  EXPECT_EQ(log_at_send, (std::vector<std::string>{"", "[2025-03-14 09:27:12] first\n"}));
  // A message with a line break gets one stamp; its second line is written as it is.
  EXPECT_EQ(slurp(log_file), "[2025-03-14 09:27:12] first\n[2025-03-14 09:27:12] second\nline\n");

  // Without the project folder the message still reaches the client, then the write fails.
  LogFn lost = manager.composite_log(json("gone"), client);
  // The failed write comes out of the awaited call itself, after the client has received the text.
  // The checks below show both, and that the project folder is not created just to hold a log.
  EXPECT_ANY_THROW(run([&]() -> net::awaitable<int> {
    co_await lost("hello");
    co_return 0;
  }()));
  EXPECT_EQ(sent.back(), "hello");
  EXPECT_FALSE(fs::exists(tmp.path / "projects" / "gone"));
  // The clock is shared by the whole program, so a fixed one would otherwise carry over into later
  // tests.
  set_record_clock({});
}
