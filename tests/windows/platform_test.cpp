// The Windows platform layer and child processes, run on Windows (or Wine).
// Child processes are the stand-in interpreter built beside this test
// (stand_in_python.cpp), driven by "#!stand-in" lines in a script file.
#include <windows.h>
#include <aclapi.h>
#include <shellapi.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <wincrypt.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/windows_command_line.hpp"
#include "settings/app_settings.hpp"
#include "base/platform.hpp"
#include "process/child_process.hpp"
#include "files/file_probe.hpp"
#include "projects/records.hpp"
#include "files/safe_files.hpp"
#include "providers/tls_trust.hpp"
#include "web/routes/routes.hpp"

namespace fs = std::filesystem;
using namespace vintrel;

namespace {

fs::path here() { return executable_path().parent_path(); }

// Wine's ntdll exports wine_get_version; Windows' does not.
bool on_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }
std::string stand_in() { return path_to_utf8(here() / "stand_in_python.exe"); }

// A fresh folder under the system's temporary folder, removed at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    static int n = 0;
    path = fs::temp_directory_path() / path_from_utf8("vintrel-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                                      std::to_string(++n));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / path_from_utf8(name);
  std::ofstream(p, std::ios::binary) << body;
  return p;
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a coroutine on a fresh io_context to its end and gives its result.
template <typename T>
T run(std::function<net::awaitable<T>()> f) {
  net::io_context ioc{1};
  auto fut = net::co_spawn(ioc, f(), net::use_future);
  ioc.run();
  return fut.get();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

}  // namespace

// ---- command lines --------------------------------------------------------------

TEST(CommandLine, SplitsBackIntoTheSameArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"C:\\Program Files\\p.exe", "plain", "two words", ""},
      {"p.exe", "say \"hi\"", "ends\\", "back\\\\slash \\\"quoted\\\"", "tab\there"},
      {"p.exe", "C:\\dir with space\\", "\\\\server\\share", "a\\\\\"b", "\"", "\\"},
      {"p.exe", "d\xC3\xA9j\xC3\xA0 vu", "\xE2\x9C\x85"},
  };
  for (const auto& argv : cases) {
    const std::wstring line = path_from_utf8(windows_command_line(argv)).native();
    int n = 0;
    LPWSTR* parsed = ::CommandLineToArgvW(line.c_str(), &n);
    ASSERT_NE(parsed, nullptr);
    std::vector<std::string> back;
    for (int i = 0; i < n; ++i) back.push_back(path_to_utf8(fs::path(parsed[i])));
    ::LocalFree(parsed);
    EXPECT_EQ(back, argv) << windows_command_line(argv);
  }
}

// ---- child processes ------------------------------------------------------------

TEST(ChildProcess, ArgumentsEnvironmentAndFolderReachTheChild) {
  TempDir dir;
  const fs::path work = dir.path / path_from_utf8("w\xC3\xB6rk dir");
  fs::create_directories(work);
  const fs::path script = write_script(dir.path, "s\xC3\xA9.py", "#!stand-in argv\n#!stand-in cwd\n#!stand-in env VINTREL_T\n#!stand-in env PATH\n");
  Environment env = current_environment();
  env["VINTREL_T"] = "caf\xC3\xA9 \xE2\x9C\x85";
  env["PATH"] = "C:\\only";
  ProcessOptions options;
  options.working_dir = work;
  options.env = env;
  const std::vector<std::string> argv{stand_in(), path_to_utf8(script), "a b", "q\"uote", "end\\"};
  const ProcessResult r = run<ProcessResult>([&]() { return run_and_collect(argv, options); });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto lines = lines_of(r.out);
  const std::vector<std::string> want{"arg:" + path_to_utf8(script), "arg:a b", "arg:q\"uote", "arg:end\\",
                                      path_to_utf8(work), "VINTREL_T=caf\xC3\xA9 \xE2\x9C\x85", "PATH=C:\\only"};
  EXPECT_EQ(lines, want);
}

TEST(ChildProcess, BothStreamsLinesAndUnsignedExitCodes) {
  TempDir dir;
  const fs::path script = write_script(dir.path, "s.py", "#!stand-in out one\n#!stand-in err two\n#!stand-in out three\n#!stand-in exit 3221225786\n");
  const ProcessResult r = run<ProcessResult>([&]() {
    std::vector<std::string> argv{stand_in(), path_to_utf8(script)};
    return run_and_collect(argv);
  });
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(lines_of(r.err), (std::vector<std::string>{"two"}));
  EXPECT_EQ(exit_code_text(r.exit_code), "3221225786");

  // Line by line: the console's CR LF leaves a CR before each cut line feed.
  std::vector<std::string> got;
  const int code = run<int>([&]() -> net::awaitable<int> {
    std::vector<std::string> argv{stand_in(), path_to_utf8(script)};
    ProcessOptions options;
    const LineHandler on_line = [&](OutputStream s, std::string line) -> net::awaitable<void> {
      got.push_back((s == OutputStream::out ? "out:" : "err:") + line);
      co_return;
    };
    co_return co_await run_forwarding_lines(argv, options, on_line);
  });
  EXPECT_EQ(exit_code_text(code), "3221225786");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"err:two\r", "out:one\r", "out:three\r"}));
}

TEST(ChildProcess, MissingProgramIsAStartError) {
  EXPECT_THROW(run<ProcessResult>([&]() {
                 std::vector<std::string> argv{path_to_utf8(here() / "no-such-program.exe")};
                 return run_and_collect(argv);
               }),
               ProcessStartError);
}

namespace {
struct StopCase {
  const char* name;
  const char* script;
  bool obeys_break;
};

// Starts `script` as a project's program (own group), waits for its first
// line, stops it and gives the outcome and exit code.
std::pair<ChildProcess::StopOutcome, int> start_and_stop(const fs::path& script) {
  return run<std::pair<ChildProcess::StopOutcome, int>>([&]() -> net::awaitable<std::pair<ChildProcess::StopOutcome, int>> {
    ProcessOptions options;
    options.own_process_group = true;
    options.working_dir = script.parent_path();
    auto ex = co_await net::this_coro::executor;
    std::vector<std::string> argv{stand_in(), path_to_utf8(script)};
    auto child = ChildProcess::start(ex, argv, options);
    auto first = co_await child->read_line(OutputStream::out);
    EXPECT_TRUE(first.has_value());
    auto outcome = co_await child->stop(std::chrono::seconds(5));
    while (co_await child->read_line(OutputStream::out)) {
    }
    int code = co_await child->wait();
    co_return std::make_pair(outcome, code);
  });
}
}  // namespace

TEST(ChildProcess, StopEndsTheProgramAndWhatItStarted) {
  TempDir dir;
  const std::string beat = path_to_utf8(dir.path / "beat.txt");
  const fs::path script = write_script(dir.path, "main.py",
                                       "#!stand-in child " + beat + "\n#!stand-in sleep 300\n#!stand-in out started\n#!stand-in forever\n");
  const auto [outcome, code] = start_and_stop(script);
  EXPECT_EQ(outcome, ChildProcess::StopOutcome::stopped);
  // Ended by the Ctrl+Break itself (STATUS_CONTROL_C_EXIT), not by the forced
  // termination after the grace period. Wine 8 attaches the helper to the
  // program's console but then refuses GenerateConsoleCtrlEvent
  // (ERROR_INVALID_HANDLE), so there the forced termination ends it.
  EXPECT_EQ(static_cast<unsigned>(code), on_wine() ? 1u : 0xC000013Au);
  // The helper it started (in its job) has ended too: its file stops changing.
  const std::string before = read_bytes(dir.path / "beat.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(read_bytes(dir.path / "beat.txt"), before);
  EXPECT_FALSE(before.empty());
}

TEST(ChildProcess, ProgramIgnoringCtrlBreakIsTerminated) {
  TempDir dir;
  const fs::path script =
      write_script(dir.path, "main.py", "#!stand-in ignore-break\n#!stand-in out started\n#!stand-in forever\n");
  const auto [outcome, code] = start_and_stop(script);
  EXPECT_EQ(outcome, ChildProcess::StopOutcome::stopped);
  EXPECT_EQ(code, 1);  // the forced termination's code
}

TEST(ChildProcess, StopOfAnEndedProgramIsAlreadyDead) {
  TempDir dir;
  const fs::path script = write_script(dir.path, "main.py", "#!stand-in out bye\n");
  const auto outcome = run<ChildProcess::StopOutcome>([&]() -> net::awaitable<ChildProcess::StopOutcome> {
    ProcessOptions options;
    options.own_process_group = true;
    std::vector<std::string> argv{stand_in(), path_to_utf8(script)};
    auto child = ChildProcess::start(co_await net::this_coro::executor, argv, options);
    while (co_await child->read_line(OutputStream::out)) {
    }
    co_await child->wait();
    co_return co_await child->stop(std::chrono::seconds(5));
  });
  EXPECT_EQ(outcome, ChildProcess::StopOutcome::already_dead);
}

// A normal exit ends nothing the program started: a detached helper (as a
// viewer os.startfile opens) lives on after the handle is let go, tracked
// until the shutdown's sweep ends it.
TEST(ChildProcess, ANormalExitLeavesWhatItStartedUntilShutdown) {
  TempDir dir;
  const fs::path beat = dir.path / "beat.txt";
  const fs::path script =
      write_script(dir.path, "main.py", "#!stand-in detach " + path_to_utf8(beat) + "\n#!stand-in out opened\n");
  const auto [code, lingering] = run<std::pair<int, bool>>([&]() -> net::awaitable<std::pair<int, bool>> {
    ProcessOptions options;
    options.own_process_group = true;
    std::vector<std::string> argv{stand_in(), path_to_utf8(script)};
    auto child = ChildProcess::start(co_await net::this_coro::executor, argv, options);
    while (co_await child->read_line(OutputStream::out)) {
    }
    const int exit_code = co_await child->wait();
    co_return std::make_pair(exit_code, child->group_alive());
  });  // the handle is gone here
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(lingering) << "the helper counts as the program's";
  // The helper rewrites the file (truncate, then write) every 50 ms, so a
  // read can land between the two and see it empty: only non-empty reads
  // count, and a second distinct one within a second means it still beats.
  auto changes = [&](std::chrono::seconds first_wait) {
    std::string before;
    // A process starts slowly under Wine (more so on a loaded machine).
    const auto start_by = std::chrono::steady_clock::now() + first_wait;
    while ((before = read_bytes(beat)).empty() && std::chrono::steady_clock::now() < start_by)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (before.empty()) return false;
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::string now = read_bytes(beat);
      if (!now.empty() && now != before) return true;
    }
    return false;
  };
  EXPECT_TRUE(changes(std::chrono::seconds(30))) << "the helper was ended with the program";
  EXPECT_EQ(sweep_adopted_children(/*end_marked=*/true), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(changes(std::chrono::seconds(1))) << "the shutdown's sweep left the helper running";
}

// ---- files, encodings, folders ------------------------------------------------------

TEST(Platform, ExecutablePathIsThisProgram) {
  const fs::path p = executable_path();
  EXPECT_TRUE(p.is_absolute());
  EXPECT_EQ(path_to_utf8(p.filename()), "vintrel_windows_test.exe");
  EXPECT_TRUE(fs::exists(p));
}

TEST(Platform, TextFilesUseCrLfAndTheAnsiCodePage) {
  TempDir dir;
  set_base_dir(dir.path);
  save_app_config(AppConfig{{"HOST", "127.0.0.1"}, {"PORT", "0"}, {"BROWSER", "caf\xC3\xA9"}});
  const std::string bytes = read_bytes(dir.path / "app.config");
  // Written in the ANSI code page (one byte for "é" in code page 1252).
  const std::string want = "HOST=127.0.0.1\r\nPORT=0\r\nBROWSER=" + to_system_encoding("caf\xC3\xA9") + "\r\n";
  EXPECT_EQ(bytes, want);
  if (::GetACP() == 1252) {
    EXPECT_EQ(to_system_encoding("caf\xC3\xA9"), "caf\xE9");
  }
  EXPECT_EQ(from_system_encoding(to_system_encoding("caf\xC3\xA9")), "caf\xC3\xA9");
  EXPECT_EQ(config_value(load_app_config(), "BROWSER"), "caf\xC3\xA9");

  // CR LF and lone CR both end a line.
  std::ofstream(dir.path / "app.config", std::ios::binary) << "HOST=h1\r\nPORT=8\rBROWSER=edge\r\n";
  const AppConfig c = load_app_config();
  EXPECT_EQ(config_value(c, "HOST"), "h1");
  EXPECT_EQ(config_value(c, "PORT"), "8");
  EXPECT_EQ(config_value(c, "BROWSER"), "edge");
  EXPECT_EQ(to_text_mode("a\nb\n"), "a\r\nb\r\n");
}

TEST(Platform, NonAsciiNamesReachTheDiskAsWritten) {
  TempDir dir;
  const std::string name = "\xD0\xBF\xD1\x80\xD0\xBE\xD0\xB5\xD0\xBA\xD1\x82 \xE2\x9C\x85";  // "проект ✅"
  const fs::path folder = dir.path / path_from_utf8(name);
  fs::create_directories(folder / "app" / "ui");
  write_file_atomic(folder / "app" / "ui" / "window.py", "x");
  append_to_file(folder / path_from_utf8("l\xC3\xB6g.txt"), "line\n");
  // The wide name on disk is the one the UTF-8 text names.
  EXPECT_TRUE(fs::exists(dir.path / fs::path(L"\u043F\u0440\u043E\u0435\u043A\u0442 \u2705")));
  EXPECT_EQ(read_whole_file(folder / path_from_utf8("l\xC3\xB6g.txt")), "line\n");
  const json tree = json::parse(routes::project_tree_json(folder, preferred_separator()));
  std::vector<std::string> paths;
  for (const auto& e : tree) paths.push_back(e["path"].get<std::string>());
  EXPECT_EQ(paths, (std::vector<std::string>{"app", "l\xC3\xB6g.txt", "app\\ui", "app\\ui\\window.py"}));
}

TEST(Platform, OwnerOnlyFilesHaveAProtectedAccessListForTheUser) {
  TempDir dir;
  const fs::path key = dir.path / ".crypt_key";
  write_file_atomic(key, "secret", fs::perms::owner_read | fs::perms::owner_write);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(key.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  EXPECT_EQ(read_whole_file(key), "secret");
  if (on_wine()) {
    ::LocalFree(sd);
    // Wine keeps no access list on a file: it turns the list into Unix mode
    // bits and makes one from them when asked (an owner-only list comes back
    // as owner, SYSTEM and Everyone with read).
    GTEST_SKIP() << "Wine does not keep a file's access list";
  }
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  EXPECT_EQ(dacl->AceCount, 1);
  ::LocalFree(sd);
}

// Safe file access on Windows: handles checked where they really are.
TEST(SafeFilesOnWindows, WritesListsAndRemovesInsideWithNonAsciiNames) {
  TempDir dir;
  const fs::path root = dir.path / path_from_utf8("pr\xC3\xB6jects");
  fs::create_directories(root / path_from_utf8("caf\xC3\xA9"));
  {  // the project's folders are held open only in here: an open folder cannot be removed
    const OpenFolder project = open_folder_inside(root, root / path_from_utf8("caf\xC3\xA9"));
    const OpenFolder deep = open_subfolder(project, path_from_utf8("a\\\xC3\xBC"), /*make_missing=*/true);
    write_file_in(deep, "m\xC3\xA4in.py", "print(1)\r\n");
    write_file_in(deep, "m\xC3\xA4in.py", "print(2)\r\n");  // replaced whole
    append_file_in(project, "log.txt", "one\n", project.path() / "log.txt");
    append_file_in(project, "log.txt", "two\n", project.path() / "log.txt");
    EXPECT_EQ(read_regular_file(project.path() / "a" / path_from_utf8("\xC3\xBC") / path_from_utf8("m\xC3\xA4in.py")),
              "print(2)\r\n");
    EXPECT_EQ(read_regular_file(project.path() / "log.txt"), "one\ntwo\n");
    EXPECT_EQ(*read_regular_file_inside(root, project.path() / "log.txt", 100), "one\ntwo\n");
    EXPECT_FALSE(read_regular_file_inside(root, project.path() / "missing.txt", 100).has_value());
    EXPECT_THROW(read_regular_file(project.path() / "log.txt", 3), FileTooLarge);

    FolderEntries entries;
    ASSERT_TRUE(list_folder_in(project, entries));
    EXPECT_EQ(entries.dirs, std::vector<std::string>{"a"});
    EXPECT_EQ(entries.enter, std::vector<std::string>{"a"});
    EXPECT_EQ(entries.files, std::vector<std::string>{"log.txt"});
    EXPECT_EQ(entry_kind_in(project, "a"), EntryKind::folder);
    std::uintmax_t size = 0;
    EXPECT_EQ(entry_kind_in(project, "log.txt", &size), EntryKind::file);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(entry_kind_in(project, "nothing"), EntryKind::missing);

    // Climbing out, by "..", an absolute path or a drive, is refused.
    EXPECT_THROW(open_subfolder(project, "..", false), AccessDenied);
    EXPECT_THROW(open_subfolder(project, path_from_utf8("a\\..\\.."), false), AccessDenied);
    EXPECT_THROW(open_subfolder(project, root, false), AccessDenied);
    EXPECT_THROW(open_folder_inside(root, root), AccessDenied);
    EXPECT_THROW(open_folder_inside(root / path_from_utf8("caf\xC3\xA9"), dir.path), AccessDenied);
  }

  OpenFolder root_folder = open_folder(root);
  remove_folder_in(root_folder, "caf\xC3\xA9");
  EXPECT_FALSE(fs::exists(root / path_from_utf8("caf\xC3\xA9")));
}

TEST(SafeFilesOnWindows, DevicesStreamsAndFoldersAreNotFiles) {
  TempDir dir;
  const OpenFolder folder = open_folder(dir.path);
  // A name with ':' would write a file's alternate data stream; a device name
  // such as NUL opens the device, never a file.
  EXPECT_THROW(write_file_in(folder, "x.txt:hidden", "data"), std::system_error);
  EXPECT_THROW(append_file_in(folder, "x.txt:hidden", "data", dir.path / "x"), FileError);
  EXPECT_FALSE(fs::exists(dir.path / "x.txt"));
  try {
    read_regular_file(dir.path / "NUL");
    ADD_FAILURE() << "NUL was read as a file";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find("is not a regular file"), std::string::npos) << e.what();
  }
  try {
    read_regular_file(dir.path);
    ADD_FAILURE() << "a folder was read as a file";
  } catch (const FileError& e) {
    EXPECT_EQ(e.code, EISDIR);
  }
  EXPECT_EQ(RegularFile::open(dir.path / "NUL", true).status(), RegularFile::Status::not_regular);
  EXPECT_EQ(RegularFile::open(dir.path, true).status(), RegularFile::Status::not_regular);
  EXPECT_EQ(RegularFile::open(dir.path / "none", true).status(), RegularFile::Status::missing);
  write_file_in(folder, "t.txt", "h\xC3\xA9llo");
  RegularFile f = RegularFile::open(dir.path / "t.txt", false);
  ASSERT_EQ(f.status(), RegularFile::Status::ok);
  const RegularFile::Facts facts = f.scan();
  EXPECT_EQ(facts.size, 6u);
  EXPECT_TRUE(facts.text);
  EXPECT_EQ(facts.sha256, sha256_hex("h\xC3\xA9llo"));
}

// A directory link inside the project that leads out of it: found where it
// really leads when opened, and refused.
TEST(SafeFilesOnWindows, JunctionLeadingOutIsRefused) {
  TempDir dir;
  fs::create_directories(dir.path / "root" / "p");
  fs::create_directories(dir.path / "outside");
  const fs::path link = dir.path / "root" / "p" / "out";
  if (!::CreateSymbolicLinkW(link.c_str(), (dir.path / "outside").c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    GTEST_SKIP() << "no directory links here (error " << ::GetLastError() << ")";
  // Wine 8 answers CreateSymbolicLinkW with success and makes nothing.
  if (::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "this system reports a directory link made but makes none (Wine)";
  const OpenFolder project = open_folder_inside(dir.path / "root", dir.path / "root" / "p");
  EXPECT_THROW(open_subfolder(project, "out", false), AccessDenied);
  EXPECT_THROW(open_subfolder(project, path_from_utf8("out\\new"), true), AccessDenied);
  EXPECT_FALSE(fs::exists(dir.path / "outside" / "new"));
  EXPECT_EQ(entry_kind_in(project, "out"), EntryKind::link);
  std::ofstream(dir.path / "outside" / "secret.txt") << "s";
  EXPECT_THROW(read_regular_file_inside(dir.path / "root", dir.path / "root" / "p" / "out" / "secret.txt", 100),
               AccessDenied);
  // Removing the project removes the link, never what it leads to.
  OpenFolder root = open_folder(dir.path / "root");
  remove_folder_in(root, "p");
  EXPECT_TRUE(fs::exists(dir.path / "outside" / "secret.txt"));
}

TEST(Platform, EnvironmentIsUtf8AndCaseBlind) {
  ::SetEnvironmentVariableW(L"Vintrel_Mixed", L"\u00E9\u2705");
  EXPECT_EQ(get_env("VINTREL_MIXED").value_or(""), "\xC3\xA9\xE2\x9C\x85");
  EXPECT_FALSE(get_env("VINTREL_SURELY_UNSET").has_value());
  const Environment env = current_environment();
  EXPECT_EQ(env.count("VINTREL_MIXED"), 1u);
  EXPECT_EQ(env.count("Vintrel_Mixed"), 0u);
}

// ---- TLS: the system's chain engine decides ------------------------------------------

namespace {
struct Issued {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string der() const {
    const int n = i2d_X509(cert, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    i2d_X509(cert, &p);
    return out;
  }
};

// A certificate for `name` issued by `issuer` (itself when null); a CA when
// `ca`, else a server certificate for DNS name `name`.
Issued issue(const std::string& name, const Issued* issuer, bool ca) {
  static long serial = ::GetTickCount();
  Issued out;
  // RSA: Wine's chain engine checks no ECDSA signature.
  out.key = EVP_RSA_gen(2048);
  out.cert = X509_new();
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 86400);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(out.cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(signer));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, out.cert, nullptr, nullptr, 0);
  const std::vector<std::pair<int, std::string>> extensions =
      ca ? std::vector<std::pair<int, std::string>>{{NID_basic_constraints, "critical,CA:TRUE"},
                                                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                                     {NID_subject_key_identifier, "hash"}}
         : std::vector<std::pair<int, std::string>>{{NID_basic_constraints, "CA:FALSE"},
                                                     {NID_ext_key_usage, "serverAuth"},
                                                     {NID_subject_alt_name, "DNS:" + name}};
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(out.cert, e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256());
  return out;
}

}  // namespace

TEST(TlsTrust, RefusalsNameTheSystemsReason) {
  EXPECT_EQ(chain_policy_refusal_text(0x800B0109),
            "certificate refused by the system: the certificate chain ends in a root certificate the system does "
            "not trust (0x800B0109)");
  EXPECT_EQ(chain_policy_refusal_text(0x800B010F),
            "certificate refused by the system: the certificate is not for this host name (0x800B010F)");
  EXPECT_EQ(chain_policy_refusal_text(0x12345678),
            "certificate refused by the system: the system refused the certificate chain (0x12345678)");
}

// The handshake leaves the chain to the system: OpenSSL's store stays empty,
// and what the system does not trust is refused: a self-signed certificate,
// and a chain that stops short of a trusted root (Wine's own policy check
// lets that one through; the chain's trust status does not). Acceptance
// through the system's stores needs a real Windows machine: adding a root
// there asks the user.
TEST(TlsTrust, TheSystemRefusesWhatItDoesNotTrust) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  use_system_trust_roots(ctx);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))), 0);
  SSL_CTX_free(ctx);

  const Issued root = issue("Vintrel Test Root " + std::to_string(::GetCurrentProcessId()), nullptr, true);
  const Issued middle = issue("Vintrel Test Intermediate", &root, true);
  const Issued server = issue("localhost", &middle, false);
  const Issued alone = issue("localhost", nullptr, false);
  const auto self_signed = system_chain_refusal({alone.der()}, "localhost");
  ASSERT_TRUE(self_signed.has_value());
  EXPECT_NE(self_signed->find("certificate refused by the system"), std::string::npos) << *self_signed;
  const auto unrooted = system_chain_refusal({server.der(), middle.der()}, "localhost");
  ASSERT_TRUE(unrooted.has_value());
  EXPECT_NE(unrooted->find("0x800B010A"), std::string::npos) << *unrooted;
  EXPECT_TRUE(system_chain_refusal({}, "localhost").has_value());
  for (const Issued* i : {&root, &middle, &server, &alone}) {
    X509_free(i->cert);
    EVP_PKEY_free(i->key);
  }
}

// ---- long paths ---------------------------------------------------------------------

TEST(Platform, LongPathsTakeTheExtendedLengthForm) {
  const std::wstring deep(250, L'a');
  struct Case {
    std::wstring in, want;
  };
  for (const Case& c : {Case{L"C:\\short\\x", L"C:\\short\\x"},
                        Case{L"C:\\" + deep, L"\\\\?\\C:\\" + deep},
                        Case{L"C:/" + deep + L"/./b", L"\\\\?\\C:\\" + deep + L"\\b"},
                        Case{L"\\\\server\\share\\" + deep, L"\\\\?\\UNC\\server\\share\\" + deep},
                        Case{L"\\\\?\\C:\\" + deep, L"\\\\?\\C:\\" + deep},
                        Case{L"rel\\" + deep, L"rel\\" + deep}}) {
    EXPECT_EQ(extended_length_path(fs::path(c.in)), c.want) << path_to_utf8(fs::path(c.in)).substr(0, 20);  // wide text
  }
}

// A project whose .venv nests beyond MAX_PATH, with a read-only file at the
// bottom (as pip leaves some), is removed whole.
TEST(SafeFilesOnWindows, AFolderDeeperThanMaxPathIsRemovedWhole) {
  TempDir dir;
  fs::path deep = dir.path / "proj" / ".venv";
  while (deep.native().size() < 400) deep /= L"site-packages-nested-folder";  // wide text
  std::wstring made;
  for (const auto& part : deep.lexically_relative(dir.path)) {
    made += (made.empty() ? L"" : L"\\") + part.native();
    ASSERT_TRUE(::CreateDirectoryW(extended_length_path(dir.path / made).c_str(), nullptr)) << ::GetLastError();
  }
  const std::wstring file = extended_length_path(deep / L"module.pyd");  // wide text
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
  ::CloseHandle(h);

  OpenFolder root = open_folder(dir.path);
  EXPECT_EQ(entry_kind_in(root, "proj"), EntryKind::folder);
  remove_folder_in(root, "proj");
  EXPECT_EQ(::GetFileAttributesW(extended_length_path(dir.path / "proj").c_str()), INVALID_FILE_ATTRIBUTES);
}

// vintrel.exe carries the manifest that lets it take long paths.
TEST(Platform, TheExecutableDeclaresItselfLongPathAware) {
  const fs::path exe = here().parent_path().parent_path() / "vintrel.exe";
  if (!fs::exists(exe)) GTEST_SKIP() << "no vintrel.exe beside the tests' build folder";
  HMODULE image = ::LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr) << ::GetLastError();
  HRSRC found = ::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr) << "no application manifest";
  const char* data = static_cast<const char*>(::LockResource(::LoadResource(image, found)));
  const std::string manifest(data, ::SizeofResource(image, found));
  ::FreeLibrary(image);
  EXPECT_NE(manifest.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("http://schemas.microsoft.com/SMI/2016/WindowsSettings"), std::string::npos);
}

TEST(Platform, FreePortCanBeBound) {
  const int port = get_free_port();
  EXPECT_GT(port, 0);
  EXPECT_LT(port, 65536);
}

// The test program, like vintrel.exe, also serves as the Ctrl+Break helper of
// its own child processes.
int main(int argc, char** argv) {
  if (const auto helper_exit = run_as_platform_helper()) return *helper_exit;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
