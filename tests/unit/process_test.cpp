// The child-process module against real small programs (sh, cat, python3).
#include "process/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vintrel;

namespace {

// Runs one coroutine on a fresh io_context and gives its result (or rethrows).
template <class T>
T run(net::awaitable<T> op, std::chrono::seconds limit = 30s) {
  net::io_context ioc;
  auto fut = net::co_spawn(ioc, std::move(op), net::use_future);
  ioc.run_for(limit);
  if (fut.wait_for(0s) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
  return fut.get();
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("vintrel-process-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path write(const std::string& name, const std::string& content) const {
    std::ofstream(path / name, std::ios::binary) << content;
    return path / name;
  }
};

// Whether a process exists as something other than a zombie.
bool process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || line.size() < close + 3 || line[close + 2] != 'Z';
}

bool wait_gone(pid_t pid, std::chrono::milliseconds limit = 3s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return !process_alive(pid);
}

pid_t read_pid_file(const fs::path& file, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

// All lines of one stream of `cat file`, read with read_line().
std::vector<std::string> cat_lines(const fs::path& file, std::size_t max_line) {
  return run([&]() -> net::awaitable<std::vector<std::string>> {
    auto ex = co_await net::this_coro::executor;
    auto child = ChildProcess::start(ex, {"cat", file.string()},
                                     {.max_line_length = max_line});
    std::vector<std::string> lines;
    while (auto l = co_await child->read_line(OutputStream::out)) lines.push_back(*l);
    EXPECT_EQ(co_await child->wait(), 0);
    co_return lines;
  }());
}

}  // namespace

TEST(ProcessFlags, WindowsCreationFlagsAndSeparator) {
  EXPECT_EQ(windows_creation_flags(ChildKind::tool, true), 0x08000000u);
  EXPECT_EQ(windows_creation_flags(ChildKind::project_program, true), 0x08000200u);
  EXPECT_EQ(windows_creation_flags(ChildKind::tool, false), 0u);
  EXPECT_EQ(windows_creation_flags(ChildKind::project_program, false), 0u);
  EXPECT_EQ(path_list_separator(true), ';');
  EXPECT_EQ(path_list_separator(false), ':');
}

TEST(ProcessRun, CollectsBothStreamsAndSignedExitCodes) {
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string out, err;
  } cases[] = {
      {{"sh", "-c", "printf 'a\\nb'; printf 'e' >&2; exit 3"}, 3, "a\nb", "e"},
      {{"sh", "-c", "exit 0"}, 0, "", ""},
      {{"sh", "-c", "echo x; kill -TERM $$"}, -15, "x\n", ""},
      {{"sh", "-c", "kill -KILL $$"}, -9, "", ""},
  };
  for (auto& c : cases) {
    auto r = run(run_and_collect(c.argv));
    EXPECT_EQ(r.exit_code, c.code) << c.argv[2];
    EXPECT_EQ(r.out, c.out) << c.argv[2];
    EXPECT_EQ(r.err, c.err) << c.argv[2];
  }
}

TEST(ProcessRun, LargeOutputOnBothStreamsDoesNotStall) {
  // 2 MB on each stream, written alternately: a reader that drained only one
  // stream would deadlock once the other pipe fills.
  auto r = run(run_and_collect({"python3", "-c",
                                "import sys\n"
                                "for i in range(2048):\n"
                                "  sys.stdout.write('o'*1023+'\\n'); sys.stderr.write('e'*1023+'\\n')\n"}));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 2048u * 1024);
  EXPECT_EQ(r.err.size(), 2048u * 1024);
}

TEST(ProcessRun, WorkingFolderAndWholeEnvironment) {
  TempDir dir;
  ::setenv("VINTREL_PROCESS_TEST_INHERITED", "yes", 1);
  Environment env{{"ONLY_THIS", "value with spaces"}, {"PATH", "/usr/bin:/bin"}};
  auto r = run(run_and_collect({"/bin/sh", "-c", "pwd; echo \"$ONLY_THIS\"; echo \"[${VINTREL_PROCESS_TEST_INHERITED}]\""},
                               {.working_dir = dir.path, .env = env}));
  EXPECT_EQ(r.out, fs::canonical(dir.path).string() + "\nvalue with spaces\n[]\n");

  // Without options the child inherits Vintrel's environment and folder.
  auto inherited = run(run_and_collect({"/bin/sh", "-c", "echo \"$VINTREL_PROCESS_TEST_INHERITED\"; pwd"}));
  EXPECT_EQ(inherited.out, "yes\n" + fs::current_path().string() + "\n");
  ::unsetenv("VINTREL_PROCESS_TEST_INHERITED");

  auto copy = current_environment();
  EXPECT_TRUE(copy.count("PATH"));
}

TEST(ProcessRun, StandardInputIsInherited) {
  // The test's own standard input is passed on: the child sees the same file.
  auto r = run(run_and_collect({"sh", "-c", "readlink /proc/$$/fd/0"}));
  char self[4096] = {};
  auto n = ::readlink("/proc/self/fd/0", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(r.out, std::string(self, n) + "\n");
}

TEST(ProcessInput, APipedInputTakesWritesInOrderThenEndsAndRefusesLateWrites) {
  run([]() -> net::awaitable<void> {
    ProcessOptions options;
    options.piped_stdin = true;
    std::vector<std::string> argv{"python3", "-u", "-c",
                                  "import sys\nfor line in sys.stdin: sys.stdout.write('got ' + line)\n"
                                  "sys.stdout.write('eof')\n"};
    auto child = ChildProcess::start(co_await net::this_coro::executor, std::move(argv), std::move(options));
    EXPECT_TRUE(child->has_input());
    std::string expected;
    for (int i = 0; i < 300; ++i) {
      const std::string line = std::to_string(i) + std::string(60, 'x') + "\n";
      expected += "got " + line;
      co_await child->write_input(line);
      if (i == 0) {
        // Output as one read brought it: bytes unchanged, line feed included.
        auto first = co_await child->read_some(OutputStream::out);
        EXPECT_EQ(first, "got " + line);
        expected.clear();
      }
    }
    child->close_input();
    EXPECT_FALSE(child->has_input());
    std::string out = co_await child->read_all(OutputStream::out);
    EXPECT_EQ(out, expected + "eof");
    EXPECT_EQ(co_await child->wait(), 0);
    EXPECT_THROW(co_await child->write_input("closed\n"), std::logic_error);
  }());
  // A program that has ended: the write fails with an error, and the test
  // process (like Vintrel) is not ended by SIGPIPE.
  run([]() -> net::awaitable<void> {
    ProcessOptions options;
    options.piped_stdin = true;
    std::vector<std::string> argv{"true"};
    auto child = ChildProcess::start(co_await net::this_coro::executor, std::move(argv), std::move(options));
    co_await child->wait();
    EXPECT_THROW(co_await child->write_input("nobody reads\n"), boost::system::system_error);
  }());
}

TEST(ProcessInput, InterruptRaisesKeyboardInterruptInPython) {
  EXPECT_TRUE(ChildProcess::interrupt_available());
  run([]() -> net::awaitable<void> {
    ProcessOptions options;
    options.piped_stdin = true;
    options.own_process_group = true;
    std::vector<std::string> argv{"python3", "-c", "print('ready', flush=True)\ninput()\n"};
    auto child = ChildProcess::start(co_await net::this_coro::executor, std::move(argv), std::move(options));
    EXPECT_EQ(co_await child->read_line(OutputStream::out), "ready");
    EXPECT_TRUE(child->interrupt());
    const std::string err = co_await child->read_all(OutputStream::err);
    EXPECT_TRUE(err.ends_with("KeyboardInterrupt\n")) << err;
    co_await child->wait();
    EXPECT_FALSE(child->interrupt()) << "nothing left to interrupt";
  }());
}

TEST(ProcessStart, FailuresThrowWithClearMessage) {
  TempDir dir;
  auto not_executable = dir.write("script.sh", "#!/bin/sh\necho hi\n");
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::vector<std::string> argv;
    ProcessOptions options;
    std::string what;
  } cases[] = {
      {{"/nonexistent/bin/python"}, {}, "cannot start /nonexistent/bin/python: No such file or directory"},
      {{"no-such-program-vintrel"}, {}, "cannot start no-such-program-vintrel: No such file or directory"},
      {{not_executable.string()}, {}, "cannot start " + not_executable.string() + ": Permission denied"},
      {{"sh", "-c", "true"}, {.working_dir = dir.path / "missing"}, "cannot start sh: No such file or directory"},
  };
  for (auto& c : cases) {
    try {
      run(run_and_collect(c.argv, c.options));
      ADD_FAILURE() << "started: " << c.argv[0];
    } catch (const ProcessStartError& e) {
      EXPECT_EQ(std::string(e.what()), c.what);
    }
  }
  EXPECT_THROW(run(run_and_collect({})), std::invalid_argument);
}

TEST(ProcessLines, SplitsAtLineFeedsOnly) {
  TempDir dir;
  struct Case {
    std::string bytes;
    std::size_t max_line;
    std::vector<std::string> lines;
  } cases[] = {
      {"", 100, {}},
      {"a\nb\n", 100, {"a", "b"}},
      {"a\r\nb\rc\n", 100, {"a\r", "b\rc"}},       // a lone CR does not end a line
      {"\n\n  x\n", 100, {"", "", "  x"}},         // empty and indented lines stay as read
      {"first\nlast without feed", 100, {"first", "last without feed"}},
      {"abcdefghij\nk", 4, {"abcd", "efgh", "ij", "k"}},  // long lines come in pieces
      {"abcd\n", 4, {"abcd"}},                     // exactly the limit is still one line
      {"abcdefgh", 4, {"abcd", "efgh"}},
      {"a\xc3\xa9\xc3\xa9\n", 4, {"a\xc3\xa9", "\xc3\xa9"}},  // a piece never ends inside a character
      {"ab\xe2\x82\xac\n", 4, {"ab", "\xe2\x82\xac"}},
      {"\xff\xfe\n", 100, {"\xff\xfe"}},            // bytes are passed on as they are
  };
  for (auto& c : cases) {
    auto file = dir.write("in.bin", c.bytes);
    EXPECT_EQ(cat_lines(file, c.max_line), c.lines) << "input: " << c.bytes;
  }
}

TEST(ProcessLines, VeryLongLineArrivesInBoundedPieces) {
  // 5 MB without a line feed, then one short line: read in 64 KiB pieces.
  TempDir dir;
  std::string big(5 * 1024 * 1024, 'x');
  auto file = dir.write("big.txt", big + "\nend\n");
  auto lines = cat_lines(file, 64 * 1024);
  ASSERT_EQ(lines.size(), 80u + 1);
  std::size_t total = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 64u * 1024);
    total += lines[i].size();
  }
  EXPECT_EQ(total, big.size());
  EXPECT_EQ(lines.back(), "end");
}

TEST(ProcessLines, ForwardsBothStreamsAsLinesArrive) {
  // Each line is written only after the previous one was seen by the parent
  // (a pipe-free handshake through a file would be slower; timing is enough:
  // the writer pauses between lines), so arrival order is the write order.
  std::vector<std::string> seen;
  int code = run(run_forwarding_lines(
      {"python3", "-c",
       "import sys, time\n"
       "for i in range(3):\n"
       "  print('out', i, flush=True); time.sleep(0.05)\n"
       "  print('err', i, file=sys.stderr, flush=True); time.sleep(0.05)\n"
       "sys.stdout.write('tail')\n"},
      {}, [&](OutputStream s, std::string line) -> net::awaitable<void> {
        seen.push_back((s == OutputStream::out ? "O:" : "E:") + line);
        co_return;
      }));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"O:out 0", "E:err 0", "O:out 1", "E:err 1", "O:out 2", "E:err 2",
                                            "O:tail"}));
}

TEST(ProcessLines, SlowHandlerOnOneStreamDoesNotBlockTheOther) {
  // The handler for standard output takes its time; standard error keeps
  // flowing meanwhile, and the child is never stuck on a full pipe.
  std::vector<std::string> order;
  int code = run(run_forwarding_lines(
      {"sh", "-c", "echo o1; sleep 0.05; echo e1 >&2; echo e2 >&2; echo o2"}, {},
      [&](OutputStream s, std::string line) -> net::awaitable<void> {
        if (s == OutputStream::out && line == "o1") {
          net::steady_timer t(co_await net::this_coro::executor, 400ms);
          co_await t.async_wait(net::use_awaitable);
        }
        order.push_back(line);
      }));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"e1", "e2", "o1", "o2"}));
}

TEST(ProcessLines, FloodThenQuietLineWhileRunningThenStop) {
  // A flood of one-line writes on both streams, then a single line while the
  // program keeps running: every line arrives once and in order, the quiet one
  // without waiting for the program to end, and after the stop both streams
  // end and no descriptor of the child is left open.
  const auto open_fds = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  const auto before = open_fds();
  run([&]() -> net::awaitable<int> {
    auto ex = co_await net::this_coro::executor;
    auto child = ChildProcess::start(ex,
                                     {"python3", "-u", "-c",
                                      "import sys, time\n"
                                      "for i in range(20000):\n"
                                      "  print(i); print(i, file=sys.stderr)\n"
                                      "time.sleep(0.3)\n"
                                      "print('quiet')\n"
                                      "time.sleep(60)\n"},
                                     {.own_process_group = true});
    // Standard error is drained alongside, as a run does, so neither pipe fills.
    int err_count = 0;
    bool err_done = false;
    net::co_spawn(ex, [&]() -> net::awaitable<void> {
      while (auto lines = co_await child->read_lines(OutputStream::err)) {
        for (const auto& line : *lines) {
          EXPECT_EQ(line, std::to_string(err_count));
          ++err_count;
        }
      }
      err_done = true;
    }, net::detached);
    int out_count = 0;
    for (;;) {
      auto lines = co_await child->read_lines(OutputStream::out);
      if (!lines) break;
      bool quiet = false;
      for (const auto& line : *lines) {
        if (line == "quiet") {
          quiet = true;
          break;
        }
        EXPECT_EQ(line, std::to_string(out_count));
        ++out_count;
      }
      if (quiet) break;
    }
    EXPECT_EQ(out_count, 20000);
    EXPECT_TRUE(child->poll_exit() == std::nullopt) << "the quiet line came only at the end";
    EXPECT_EQ(co_await child->stop(), ChildProcess::StopOutcome::stopped);
    EXPECT_EQ(co_await child->read_lines(OutputStream::out), std::nullopt);
    EXPECT_EQ(co_await child->wait(), -SIGTERM);
    for (int i = 0; i < 100 && !err_done; ++i) {
      net::steady_timer t(ex, 20ms);
      co_await t.async_wait(net::use_awaitable);
    }
    EXPECT_TRUE(err_done);
    EXPECT_EQ(err_count, 20000);
    co_return 0;
  }());
  EXPECT_EQ(open_fds(), before);
}

TEST(ProcessWait, WaitForTimesOutWhileRunningThenGivesTheCode) {
  run([]() -> net::awaitable<int> {
    auto ex = co_await net::this_coro::executor;
    auto child = ChildProcess::start(ex, {"sh", "-c", "sleep 0.3; exit 7"});
    EXPECT_FALSE(child->exited());
    EXPECT_EQ(co_await child->wait_for(50ms), std::nullopt);
    EXPECT_EQ(co_await child->wait_for(10s), 7);
    EXPECT_EQ(co_await child->wait(), 7);  // again, after the exit
    EXPECT_EQ(child->poll_exit(), 7);
    co_return 0;
  }());
}

TEST(ProcessStop, TerminatesTheWholeGroup) {
  // The program starts a child of its own that holds the output pipe; a stop
  // must end both, or reading would never reach end of file.
  TempDir dir;
  auto pidfile = dir.path / "grandchild.pid";
  run([&]() -> net::awaitable<int> {
    auto ex = co_await net::this_coro::executor;
    auto child = ChildProcess::start(ex,
                                     {"sh", "-c", "sleep 30 & echo $! > '" + pidfile.string() + "'; echo started; wait"},
                                     {.own_process_group = true});
    EXPECT_EQ(co_await child->read_line(OutputStream::out), "started");
    pid_t grandchild = read_pid_file(pidfile);
    EXPECT_GT(grandchild, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(co_await child->stop(), ChildProcess::StopOutcome::stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(co_await child->read_line(OutputStream::out), std::nullopt);  // pipe closed by both
    EXPECT_EQ(co_await child->wait(), -SIGTERM);
    EXPECT_TRUE(wait_gone(grandchild));
    co_return 0;
  }());
}

TEST(ProcessStop, KillsAfterTheGracePeriod) {
  // The program ignores SIGTERM: killed when the grace period ends.
  run([&]() -> net::awaitable<int> {
    auto ex = co_await net::this_coro::executor;
    auto child = ChildProcess::start(ex,
                                     {"python3", "-c",
                                      "import signal, time\n"
                                      "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                      "print('ready', flush=True)\n"
                                      "time.sleep(30)\n"},
                                     {.own_process_group = true});
    EXPECT_EQ(co_await child->read_line(OutputStream::out), "ready");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(co_await child->stop(300ms), ChildProcess::StopOutcome::stopped);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(co_await child->wait(), -SIGKILL);
    co_return 0;
  }());
}

TEST(ProcessStop, GroupMemberIgnoringTerminationIsKilledAfterGrace) {
  // The leader ends at once, a member of its group ignores SIGTERM and keeps
  // the pipe open: it is killed when the grace period ends.
  TempDir dir;
  auto pidfile = dir.path / "member.pid";
  run([&]() -> net::awaitable<int> {
    auto ex = co_await net::this_coro::executor;
    auto child = ChildProcess::start(
        ex,
        {"sh", "-c",
         "python3 -c \"import signal, os, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); "
         "open('" + pidfile.string() + "', 'w').write(str(os.getpid())); time.sleep(30)\" & wait"},
        {.own_process_group = true});
    pid_t member = read_pid_file(pidfile);
    EXPECT_GT(member, 0);
    EXPECT_EQ(co_await child->stop(400ms), ChildProcess::StopOutcome::stopped);
    EXPECT_EQ(co_await child->wait(), -SIGTERM);
    EXPECT_EQ(co_await child->read_line(OutputStream::out), std::nullopt);
    EXPECT_TRUE(wait_gone(member));
    co_return 0;
  }());
}

TEST(ProcessStop, ExitedChildStillHasItsGroupStopped) {
  // The child is gone, what it started still holds the output open.
  TempDir dir;
  auto pidfile = dir.path / "left.pid";
  run([&]() -> net::awaitable<int> {
    auto ex = co_await net::this_coro::executor;
    auto child = ChildProcess::start(ex, {"sh", "-c", "sleep 30 & echo $! > '" + pidfile.string() + "'"},
                                     {.own_process_group = true});
    EXPECT_EQ(co_await child->wait(), 0);
    pid_t left = read_pid_file(pidfile);
    EXPECT_GT(left, 0);
    EXPECT_TRUE(child->group_alive());
    EXPECT_EQ(co_await child->stop(), ChildProcess::StopOutcome::stopped);
    EXPECT_EQ(co_await child->read_line(OutputStream::out), std::nullopt);
    EXPECT_TRUE(wait_gone(left));
    EXPECT_FALSE(child->group_alive());
    co_return 0;
  }());
}

TEST(ProcessStop, WithoutGroupOnlyTheChildIsSignalled) {
  TempDir dir;
  auto pidfile = dir.path / "grandchild.pid";
  pid_t grandchild = 0;
  run([&]() -> net::awaitable<int> {
    auto ex = co_await net::this_coro::executor;
    auto child = ChildProcess::start(ex,
                                     {"sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $! > '" + pidfile.string() + "'; wait"});
    grandchild = read_pid_file(pidfile);
    EXPECT_TRUE(child->terminate());
    EXPECT_EQ(co_await child->wait(), -SIGTERM);
    co_return 0;
  }());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_alive(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(ProcessStop, AlreadyEndedChildReportsAlreadyDead) {
  for (bool group : {false, true}) {
    run([&]() -> net::awaitable<int> {
      auto ex = co_await net::this_coro::executor;
      auto child = ChildProcess::start(ex, {"true"}, {.own_process_group = group});
      EXPECT_EQ(co_await child->wait(), 0);
      EXPECT_FALSE(child->terminate());
      EXPECT_EQ(co_await child->stop(), ChildProcess::StopOutcome::already_dead);
      co_return 0;
    }());
  }
}

TEST(ProcessLifetime, DestroyingTheHandleKillsARunningChild) {
  pid_t pid = 0;
  run([&]() -> net::awaitable<int> {
    auto ex = co_await net::this_coro::executor;
    auto child = ChildProcess::start(ex, {"sleep", "30"}, {.own_process_group = true});
    pid = child->pid();
    EXPECT_TRUE(process_alive(pid));
    co_return 0;
  }());
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(process_alive(pid));
  int status;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);  // already reaped
}
