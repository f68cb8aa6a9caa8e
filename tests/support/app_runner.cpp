/*
 * Gives a test a live program: links the built executable into a base folder, spawns it with a
 * rebuilt environment and puts both output streams on pipes. One thread per stream cuts the bytes
 * into lines and stores them in Shared, whose mutex and condition variable connect the threads to
 * the waiting test. start() finds the port in those lines, then probes it until a connection
 * succeeds. stop(), wait_exit() and running() learn of the exit through reap(), which records the
 * status. The free functions prepare what a test needs around it: folders, files and a Python
 * interpreter.
 */
#include "support/app_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace vintrel::test {

// m guards out, err and open_streams. The reader threads hold this through their own shared_ptr
// and never touch the App object.
struct App::Shared {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> out, err;
  int open_streams = 0;
  std::vector<std::thread> readers;
};

fs::path make_temp_dir(const std::string& prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  for (int i = 0; i < 100; ++i) {
    fs::path p = fs::temp_directory_path() / (prefix + std::to_string(rng() % 100000000000ULL));
    std::error_code ec;
    // create_directory gives false for a name already taken, so the loop draws another.
    if (fs::create_directory(p, ec)) return p;
  }
  throw std::runtime_error("cannot make a temporary folder");
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

fs::path make_project_folder(const fs::path& folder, const std::map<std::string, std::string>& files, bool python) {
  // Emptying the folder first keeps files of an earlier project out and lets create_symlink
  // succeed, which fails on an existing name.
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const auto& [rel, content] : files) write_file(folder / rel, content);
  if (python) {
    fs::create_directories(folder / ".venv" / "bin");
    fs::create_symlink(python3_path(), folder / ".venv" / "bin" / "python");
  }
  return folder;
}

std::pair<int, std::string> run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, out};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = ::pclose(pipe);
  // An end by signal gives -1, like a failed popen. Standard error is not captured; it goes where
  // the test's own goes.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string python3_path() {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  size_t start = 0;
  // With "/a:/b" (size 5) start goes 0, 3, 6, so both entries are tried and the loop ends. An
  // empty entry gives plain "python3", looked up in the current directory.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    fs::path candidate = fs::path(p.substr(start, end - start)) / "python3";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "python3";
}

const std::string& real_python() {
  // If the lambda throws, the static stays unset and the next call tries again.
  static const std::string path = [] {
    std::string out;
    FILE* p = ::popen("python3 -c 'import sys; print(sys.executable)'", "r");
    char buf[4096];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (out.empty()) throw std::runtime_error("python3 not found");
    return out;
  }();
  return path;
}

const fs::path& vintrel_exe_path() {
  static const fs::path p = [] {
    const char* other = std::getenv("VINTREL_TEST_EXECUTABLE");
    // An empty variable counts as unset.
    return other && *other ? fs::path(other) : fs::path(VINTREL_EXE_PATH);
  }();
  return p;
}

const fs::path& test_resource_dir() {
  static const fs::path p = VINTREL_TEST_RESOURCE_DIR;
  return p;
}

App::App(AppOptions options) : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  base_dir_ = options_.base_dir ? *options_.base_dir : make_temp_dir("vintrel-e2e-");
  fs::create_directories(base_dir_);
  if (options_.app_config) write_file(base_dir_ / "app.config", *options_.app_config);
  for (const auto& [rel, content] : options_.files) write_file(base_dir_ / rel, content);
  // The executable alone in its base directory: a hard link where possible
  // (cheap, and the program still sees this folder as its own), else a copy.
  const fs::path exe = base_dir_ / "vintrel";
  std::error_code ec;
  // A reused base directory may still hold the name, and create_hard_link fails on an existing
  // one.
  fs::remove(exe, ec);
  fs::create_hard_link(vintrel_exe_path(), exe, ec);
  if (ec) fs::copy_file(vintrel_exe_path(), exe, fs::copy_options::overwrite_existing);
  if (options_.start) start(true);
}

App::~App() {
  if (pid_ > 0 && !exited_) {
    if (stop(SIGINT, 10s) == -1) {
      ::kill(pid_, SIGKILL);
      reap(5s);
    }
  }
  // A reader ends when its pipe has no writer left, so the program is stopped before the joins.
  for (auto& t : shared_->readers)
    if (t.joinable()) t.join();
  if (!keep_ && !options_.base_dir) {
    std::error_code ec;
    fs::remove_all(base_dir_, ec);
  }
}

long App::resident_kib() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

std::string App::host_header() const { return "127.0.0.1:" + std::to_string(port_); }

void App::start(bool wait_ready) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the original descriptors out of the spawned program; the copies adddup2 makes
  // as 1 and 2 stay open there.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  // The order decides who wins: the inherited values, the two set here, the removals, then
  // options_.env. A name both removed and given in env ends up set.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["RUN_MAIN"] = "1";
  env["VINTREL_RESOURCE_DIR"] = test_resource_dir().string();
  for (const auto& name : options_.unset_env) env.erase(name);
  for (const auto& [k, v] : options_.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // envp points into env_strings, so that vector must be complete before the pointers are taken
  // and must outlive the spawn.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string exe = (base_dir_ / "vintrel").string();
  std::vector<char*> argv;
  for (auto& part : options_.launcher) argv.push_back(part.data());
  argv.push_back(const_cast<char*>(exe.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // Reading standard input gives end of file at once instead of taking the test's own input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // posix_spawn does not search PATH, so the first element must be a path. It returns the error
  // code itself.
  const int rc = posix_spawn(&pid_, argv.front(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + exe);
  }
  exited_ = false;
  {
    std::lock_guard lock(shared_->m);
    // Set before the threads exist, so that no reader can count down first.
    shared_->open_streams = 2;
  }
  auto shared = shared_;
  for (auto [fd, is_out] : {std::pair{out_pipe[0], true}, std::pair{err_pipe[0], false}}) {
    shared_->readers.emplace_back([shared, fd = fd, is_out = is_out] {
      std::string pending;
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        // pending carries an unfinished line over to the next read: "ab\ncd" stores "ab" and keeps
        // "cd".
        pending.append(buf, static_cast<size_t>(n));
        size_t pos;
        std::lock_guard lock(shared->m);
        while ((pos = pending.find('\n')) != std::string::npos) {
          (is_out ? shared->out : shared->err).push_back(pending.substr(0, pos));
          pending.erase(0, pos + 1);
        }
        shared->cv.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(shared->m);
      if (!pending.empty()) (is_out ? shared->out : shared->err).push_back(pending);
      // Counted down after the last line is stored, under the same lock: whoever sees 0 also sees
      // all the output.
      --shared->open_streams;
      shared->cv.notify_all();
    });
  }
  if (!wait_ready) return;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::unique_lock lock(shared_->m);
  for (;;) {
    for (const auto& line : shared_->out) {
      const auto at = line.find("starting at http://");
      if (at != std::string::npos) {
        port_ = static_cast<unsigned short>(std::stoi(line.substr(line.rfind(':') + 1)));
        break;
      }
    }
    if (port_) break;
    // Both streams closed means no banner can come any more, so this fails at once instead of
    // waiting out the 30 seconds.
    if (shared_->open_streams == 0 ||
        shared_->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      std::string all;
      for (const auto& l : shared_->out) all += l + "\n";
      for (const auto& l : shared_->err) all += l + "\n";
      throw std::runtime_error("the program did not print its banner:\n" + all);
    }
  }
  // The banner comes just before the listen; wait until the port answers.
  lock.unlock();
  // Up to 200 tries with 25 ms between them, about 5 seconds, each on a new socket. start()
  // returns normally even when none connects.
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return;
    std::this_thread::sleep_for(25ms);
  }
}

std::vector<std::string> App::stdout_lines() {
  // The lines are copied under the lock, as the readers may still be adding to them.
  std::lock_guard lock(shared_->m);
  return shared_->out;
}

std::vector<std::string> App::stderr_lines() {
  std::lock_guard lock(shared_->m);
  return shared_->err;
}

bool App::wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(shared_->m);
  for (;;) {
    // Lines read before the call count too, so text printed early is not missed.
    for (const auto& line : shared_->out)
      if (line.find(text) != std::string::npos) return true;
    if (shared_->cv.wait_until(lock, deadline) == std::cv_status::timeout) return false;
  }
}

// Polls so that the wait can be limited. The deadline is checked after waitpid, so a timeout of 0
// still makes one check; when time runs out exited_ stays false.
void App::reap(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // SIGKILL (9) gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (r < 0) {
      // waitpid has no such child to report, so polling on is pointless; exit_status_ keeps its
      // value.
      exited_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(10ms);
  }
  // Let the readers collect the last output before the caller looks at it.
  std::unique_lock lock(shared_->m);
  // Limited to 2 seconds because a process the program started may still hold a pipe open.
  shared_->cv.wait_for(lock, 2s, [&] { return shared_->open_streams == 0; });
}

int App::stop(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  // Once the process is reaped its number may belong to another one, so no signal is sent.
  if (!exited_) ::kill(pid_, signal);
  return wait_exit(timeout);
}

int App::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  reap(timeout);
  return exited_ ? exit_status_ : -1;
}

bool App::running() {
  if (exited_ || pid_ <= 0) return false;
  // Collects the exit if there was one, without waiting for it.
  reap(0ms);
  return !exited_;
}

}  // namespace vintrel::test
