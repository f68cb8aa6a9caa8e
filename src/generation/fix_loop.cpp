// The fix loop: run a project's program, and while it fails, ask the model to
// fix the error it printed and run it again, within a number of attempts and
// the spending limit. Each fix is an ordinary generation (recorded, priced,
// undoable); each run is an ordinary run (output forwarded, last run log kept,
// stoppable with "stop").
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <cmath>
#include <filesystem>
#include <regex>
#include <set>
#include <system_error>

#include "base/platform.hpp"
#include "files/safe_files.hpp"
#include "generation/fix_loop.hpp"
#include "generation/fix_checks.hpp"
#include "python/installer.hpp"
#include "process/child_process.hpp"
#include "python/python_environment.hpp"
#include "base/text.hpp"
#include "python/venv.hpp"

namespace fs = std::filesystem;

namespace vintrel {

namespace {

// How much standard error a run keeps while it runs.
constexpr std::size_t KEPT_ERROR_BYTES = 64 * 1024;

struct TrialRun {
  bool started = false;  // false: main.py or the interpreter is missing, or the start failed
  bool timed_out = false;
  bool stopped = false;  // ended by a "stop" from another connection
  int exit_code = 0;
  std::string error_output;  // the end of standard error
};

}  // namespace

namespace {

// One output line of a trial run: kept when it is standard error, and
// forwarded and recorded like a line of an ordinary run.
net::awaitable<void> forward_trial_line(ProgramRuns* runs, std::string* error_output, std::string name, LogFn log,
                                        OutputStream stream, std::string raw) {
  std::string text = utf8_replace_invalid(raw);
  if (stream == OutputStream::err) {
    *error_output += text;
    *error_output += '\n';
    if (error_output->size() > KEPT_ERROR_BYTES) error_output->erase(0, error_output->size() - KEPT_ERROR_BYTES);
  }
  std::string line = strip_unicode_space(text);
  if (line.empty()) co_return;
  std::string message = (stream == OutputStream::out ? "[OUT] " : "[ERR] ") + line;
  co_await log(message);
  runs->last_run_logs[name].append(message + "\n");
}

net::awaitable<TrialRun> trial_run(ProgramRuns& runs, const fs::path& project_path, const std::string& name,
                                   std::chrono::milliseconds time_limit, LogFn log,
                                   const std::function<void(const std::shared_ptr<ChildProcess>&)>& track) {
  TrialRun run;
  const std::string python = program_interpreter(project_path);
  const fs::path script = project_path / "main.py";
  runs.last_run_logs[name].clear();
  runs.run_terminals.erase(name);  // this run's output is only the written one
  if (!exists_at(script)) {
    co_await log("❌ Error: main.py not found.");
    co_return run;
  }
  if (!exists_at_utf8(python)) {
    co_await log("❌ Error: Virtualenv python not found.");
    co_return run;
  }

  std::vector<std::string> argv{python, path_to_utf8(script)};
  ProcessOptions options;
  options.working_dir = project_path;
  options.env = program_environment(python);
  options.own_process_group = true;
  options.empty_stdin = true;  // nobody answers a prompt for input during the loop

  auto ex = co_await net::this_coro::executor;
  std::shared_ptr<ChildProcess> child;
  std::string failure;
  try {
    child = ChildProcess::start(ex, std::move(argv), std::move(options));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!child) {
    co_await log("❌ Execution Exception: " + failure);
    co_return run;
  }
  run.started = true;
  runs.active_processes[name] = child;
  track(child);

  // After the time limit a program still running is stopped (with its group).
  struct Watch {
    bool finished = false;
    bool timed_out = false;
  };
  auto watch = std::make_shared<Watch>();
  auto timer = std::make_shared<net::steady_timer>(ex, time_limit);
  net::co_spawn(
      ex,
      [timer, child, watch]() -> net::awaitable<void> {
        auto [ec] = co_await timer->async_wait(use_tuple);
        if (ec || watch->finished || child->exited()) co_return;
        watch->timed_out = true;
        co_await child->stop(std::chrono::seconds(5));
      },
      net::detached);

  std::string error_output;
  ProgramRuns* self = &runs;
  std::string* errors = &error_output;
  // A plain coroutine with its values copied in: a coroutine lambda's captures
  // would live in a handler copy that can go before the call has finished.
  const LineHandler on_line = [self, errors, name, log](OutputStream stream, std::string raw) {
    return forward_trial_line(self, errors, name, log, stream, std::move(raw));
  };
  try {
    co_await forward_lines(*child, on_line);
    run.exit_code = co_await child->wait();
  } catch (...) {
    watch->finished = true;
    timer->cancel();
    child->kill();
    if (auto it = runs.active_processes.find(name); it != runs.active_processes.end() && it->second == child)
      runs.active_processes.erase(it);
    throw;
  }
  watch->finished = true;
  timer->cancel();
  run.timed_out = watch->timed_out;
  run.error_output = std::move(error_output);
  co_await log(exit_message(run.exit_code));
  runs.last_run_logs[name].append(exit_log_line(run.exit_code));
  // A stop removes the table entry; the loop must not take the stop for a crash.
  auto entry = runs.active_processes.find(name);
  const bool still_ours = entry != runs.active_processes.end() && entry->second == child;
  run.stopped = !still_ours && !run.timed_out && run.exit_code != 0;
  if (still_ours) runs.active_processes.erase(entry);
  co_return run;
}

// Counts a project's fix loop as running for as long as it lives, however
// the loop ends (a marker line, a thrown error, a dropped connection).
class FixLoopMark {
 public:
  FixLoopMark(std::map<std::string, int>& table, std::string name) : table_(table), name_(std::move(name)) {
    ++table_[name_];
  }
  ~FixLoopMark() {
    if (auto it = table_.find(name_); it != table_.end() && --it->second <= 0) table_.erase(it);
  }
  FixLoopMark(const FixLoopMark&) = delete;
  FixLoopMark& operator=(const FixLoopMark&) = delete;

 private:
  std::map<std::string, int>& table_;
  std::string name_;
};

std::string seconds_text(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", seconds);
  return buf;
}

}  // namespace

std::vector<std::string> FixLoops::projects() const {
  std::vector<std::string> names;
  for (const auto& [name, count] : running_) names.push_back(name);
  return names;
}

net::awaitable<void> FixLoops::fix(json project_name, int attempts, double time_limit, LogFn log_callback) {
  const fs::path project_path = folders_.of(project_name);
  const std::string name = project_name.get<std::string>();
  const FixLoopMark mark(running_, name);
  LogFn log = records_.composite_log(project_name, log_callback);
  const auto limit = std::chrono::milliseconds(static_cast<long long>(std::llround(time_limit * 1000.0)));
  const auto track = [this](const std::shared_ptr<ChildProcess>& child) { runs_.track(child); };

  co_await log("🔧 Fix loop for '" + name + "': up to " + std::to_string(attempts) + " fixes, each run stopped after " +
               seconds_text(time_limit) + " s.");
  std::set<std::string> seen;
  int fixes = 0;
  for (;;) {
    co_await log("▶️ Running " + name + " (run " + std::to_string(fixes + 1) + ")...");
    const TrialRun run = co_await trial_run(runs_, project_path, name, limit, log, track);
    if (!run.started) {
      co_await log(std::string("🏁 Fix loop ended: the program cannot be started."));
      co_return;
    }
    if (run.stopped) {
      co_await log(std::string("🏁 Fix loop ended: the program was stopped."));
      co_return;
    }
    const bool failed = run.timed_out ? shows_traceback(run.error_output) : run.exit_code != 0;
    if (!failed) {
      // Worked out before the co_await: GCC 12 mishandles conditional
      // temporaries inside a co_await expression.
      std::string verdict = "✅ The program ran without error.";
      if (run.timed_out)
        verdict = "✅ Still running without error after " + seconds_text(time_limit) + " s: counted as working and stopped.";
      co_await log(std::move(verdict));
      co_await log(std::string("🏁 Fix loop ended: the program works."));
      co_return;
    }
    const std::string signature = error_signature(run.error_output, run.exit_code);
    co_await log("❌ The program failed: " + signature);
    if (!run.timed_out && needs_input(run.error_output, run.exit_code)) {
      co_await log(std::string("🏁 Fix loop ended: the program needs input. It asked for some and found none (the "
                               "fix loop cannot answer it); run it and type the answers in the output panel."));
      co_return;
    }
    if (!seen.insert(signature).second) {
      co_await log("🏁 Fix loop ended: the same error came back: " + signature);
      co_return;
    }
    if (fixes >= attempts) {
      co_await log("🏁 Fix loop ended after " + std::to_string(attempts) + " fix attempts; the program still fails.");
      co_return;
    }
    ++fixes;
    co_await log("🔧 Asking the model for fix " + std::to_string(fixes) + " of " + std::to_string(attempts) + "...");
    const std::vector<std::string> files = files_in_traceback(run.error_output, project_path);
    const std::string prompt = "Fix the error that stops the program from running: " + signature;
    GenerationOutcome outcome = GenerationOutcome::failed;
    // The files go along as sources, the traceback's ranked right after main.py.
    json context = fix_context(run.exit_code, run.error_output);
    std::string kind = "fix";
    SourceOptions sources{true, files};
    co_await generations_.generate(prompt, std::move(context), project_name, log_callback, &outcome, std::move(kind),
                                   std::move(sources));
    if (outcome == GenerationOutcome::too_large) {
      co_await log(std::string("🏁 Fix loop ended: main.py does not fit the provider's context limit."));
      co_return;
    }
    if (outcome == GenerationOutcome::refused) {
      co_await log(std::string("🏁 Fix loop ended: the spending limit is reached."));
      co_return;
    }
    if (outcome == GenerationOutcome::cancelled) {
      co_await log(std::string("🏁 Fix loop ended: the fix was cancelled."));
      co_return;
    }
    if (outcome != GenerationOutcome::finished) {
      co_await log(std::string("🏁 Fix loop ended: the model gave no usable fix."));
      co_return;
    }
  }
}

}  // namespace vintrel
