// Running and stopping a project's main.py: the program's output is forwarded
// line by line to the client that asked, into the project log and into the
// project's last run log.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <iostream>
#include <filesystem>
#include <memory>
#include <system_error>

#include "runner/program_runs.hpp"
#include "base/free_memory.hpp"
#include "base/platform.hpp"
#include "files/safe_files.hpp"
#include "python/installer.hpp"
#include "process/child_process.hpp"
#include "python/python_environment.hpp"
#include "projects/records.hpp"
#include "base/text.hpp"
#include "python/venv.hpp"

namespace fs = std::filesystem;

namespace vintrel {

namespace {

// What the two output readers of one run share.
struct RunOutput {
  ProgramRuns& runs;
  RecordWriter& records;
  json project_name;
  std::string name;
  LogFn client;  // the progress function of the client that started the run
  OutputGrouping grouping;
  std::shared_ptr<RunFeed> feed;
  // Project-log entries of sent lines, not yet written.
  std::string log_pending;
  // Set for a run with a terminal: the client gets the output as printed,
  // and the lines only go to the logs (and to viewers that take lines).
  std::shared_ptr<RunTerminal> terminal;
};

// The output lines that one read of a stream brought: each decoded (U+FFFD
// for bad bytes), trimmed and dropped when nothing is left, otherwise sent to
// the client, added to the run log and handed to the attached clients. Their
// project-log entries are written in one append before the reader reads again,
// so the log never lags more than one pipe's worth behind what was read. The
// run log append and the hand-over happen without a wait in between, so a
// client attaching at any moment gets each line exactly once: from the run
// log, or live.
net::awaitable<void> forward_run_batch(RunOutput& out, OutputStream stream, std::vector<std::string> raw) {
  const std::string_view label = stream == OutputStream::out ? "[OUT] " : "[ERR] ";
  std::vector<std::string> messages;
  messages.reserve(raw.size());
  for (const auto& bytes : raw) {
    std::string line = strip_unicode_space(utf8_replace_invalid(bytes));
    if (line.empty()) continue;
    std::string message;
    message.reserve(label.size() + line.size());
    message.append(label).append(line);
    messages.push_back(std::move(message));
  }
  if (messages.empty()) co_return;

  if (out.terminal) {
    // The client has these lines as printed already.
  } else if (out.grouping == OutputGrouping::joined) {
    for (auto& message : group_output(messages, OutputGrouping::joined)) co_await out.client(std::move(message));
  } else {
    for (const auto& message : messages) co_await out.client(message);
  }

  // One time stamp for the lines of one read: log_entry() with it, made once.
  const std::string stamped = log_entry(record_now(), "");
  const std::string_view stamp = std::string_view(stamped).substr(0, stamped.size() - 1);
  std::string entries, run_lines;
  for (const auto& message : messages) {
    entries.append(stamp).append(message).push_back('\n');
    run_lines.append(message).push_back('\n');
  }
  out.log_pending += to_text_mode(entries);
  out.runs.last_run_logs[out.name].append(run_lines);
  co_await out.feed->publish_lines(messages, out.terminal != nullptr);

  // Also what the other stream's reader gathered meanwhile.
  out.records.write_log_entries(out.project_name, std::exchange(out.log_pending, std::string()));
}

// Output as printed: one read's text goes, labelled, into the run's kept
// copy, to the attached viewers that take it, and to the client, with no
// wait in between, so a viewer attaching at any moment gets it exactly once.
net::awaitable<void> show_printed(RunOutput& out, OutputStream stream, std::string text) {
  if (text.empty()) co_return;
  std::string message(stream == OutputStream::out ? TERM_OUT : TERM_ERR);
  message += text;
  out.terminal->screen().append(message);
  co_await out.feed->publish_printed(message);
  co_await out.client(std::move(message));
}

// One stream of a run with a terminal: each read is shown as printed at once
// (a prompt without a line feed included), and split into lines for the
// written logs.
net::awaitable<void> pump_printed(std::shared_ptr<RunOutput> out, std::shared_ptr<ChildProcess> child,
                                  OutputStream stream) {
  Utf8Chunker text;
  LineSplitter lines(DEFAULT_MAX_LINE_LENGTH);
  for (;;) {
    net::awaitable<std::optional<std::string>> read = child->read_some(stream);
    std::optional<std::string> bytes = co_await std::move(read);
    if (!bytes) break;
    co_await show_printed(*out, stream, text.take(*bytes));
    std::vector<std::string> whole = lines.take(*bytes);
    if (!whole.empty()) co_await forward_run_batch(*out, stream, std::move(whole));
  }
  co_await show_printed(*out, stream, text.finish());
  std::vector<std::string> last = lines.finish();
  if (!last.empty()) co_await forward_run_batch(*out, stream, std::move(last));
}

net::awaitable<void> forward_printed(std::shared_ptr<RunOutput> out, std::shared_ptr<ChildProcess> child) {
  using namespace net::experimental::awaitable_operators;
  co_await (pump_printed(out, child, OutputStream::out) && pump_printed(out, child, OutputStream::err));
}

// A typed line, shown to the run's viewers other than the one that typed it
// (its page has echoed it already) and kept in the copy.
net::awaitable<void> echo_input(std::shared_ptr<RunTerminal> terminal, std::shared_ptr<RunFeed> feed, LogFn client,
                                std::uint64_t client_viewer, std::string message, std::uint64_t origin) {
  terminal->screen().append(message);
  co_await feed->publish_printed(message, origin);
  if (origin == 0 || origin != client_viewer) co_await client(std::move(message));
}

// Ends a run's feed (and its terminal) on every way out of the run, failures
// included.
struct FeedEnd {
  std::shared_ptr<RunFeed> feed;
  std::shared_ptr<RunTerminal> terminal;
  ~FeedEnd() {
    if (feed) feed->end();
    if (terminal) terminal->finish();
  }
};

}  // namespace

void ProgramRuns::track(const std::shared_ptr<ChildProcess>& child) {
  std::erase_if(started_programs_, [](const std::weak_ptr<ChildProcess>& w) { return w.expired(); });
  started_programs_.push_back(child);
}

net::awaitable<void> ProgramRuns::run(json project_name, RunOptions run_options, LogFn log_callback) {
  const fs::path project_path = folders_.of(project_name);
  const std::string name = project_name.get<std::string>();
  const OutputGrouping grouping = run_options.grouping;
  // Made before anything is sent, so input typed from the first moment is
  // kept for the program (or answered, when the run is refused).
  std::shared_ptr<RunTerminal> terminal;
  FeedEnd feed_end;
  if (run_options.terminal) {
    const net::any_io_executor executor = co_await net::this_coro::executor;
    terminal = std::make_shared<RunTerminal>(executor);
    feed_end.terminal = terminal;
    if (run_options.on_terminal) run_options.on_terminal(terminal);
  }
  // The output as printed of the project's latest run is this run's (or none).
  if (terminal) run_terminals[name] = terminal;
  else run_terminals.erase(name);

  const std::string python = program_interpreter(project_path);
  const fs::path script = project_path / "main.py";
  LogFn log = records_.composite_log(project_name, log_callback);

  // Emptied before the tests, so a refused run leaves an empty run log.
  last_run_logs[name].clear();

  if (!exists_at(script)) {
    co_await log("❌ Error: main.py not found.");
    co_return;
  }
  if (!exists_at(path_from_utf8(python))) {
    co_await log("❌ Error: Virtualenv python not found.");
    co_return;
  }
  co_await log("▶️ Running " + name + "...");
  if (terminal && !ChildProcess::interrupt_available())
    co_await log_callback(std::string("ℹ️ Ctrl+C cannot interrupt a program on Windows; Stop ends it."));

  std::vector<std::string> argv{python, path_to_utf8(script)};
  ProcessOptions options;
  options.working_dir = project_path;
  options.env = program_environment(python);
  // Its own process group, so that a stop also reaches whatever the program
  // started (workers, helpers) and the output pipes they hold get closed.
  options.own_process_group = true;
  options.piped_stdin = terminal != nullptr;

  std::string failure;
  std::shared_ptr<ChildProcess> child;
  try {
    child = ChildProcess::start(co_await net::this_coro::executor, std::move(argv), std::move(options));
  } catch (const std::exception& e) {
    failure = e.what();
  }

  std::shared_ptr<RunFeed> feed;
  if (child) {
    const net::any_io_executor executor = co_await net::this_coro::executor;
    const LocalTime started = record_now();
    feed = std::make_shared<RunFeed>(executor, started);
    feed_end.feed = feed;
    active_processes[name] = child;
    run_feeds[name] = feed;
    if (terminal) {
      terminal->bind(child);
      const std::uint64_t viewer = run_options.viewer;
      std::weak_ptr<RunTerminal> weak = terminal;
      terminal->echo = [weak, feed, log_callback, viewer](std::string message, std::uint64_t origin) {
        return echo_input(weak.lock(), feed, log_callback, viewer, std::move(message), origin);
      };
    }
    track(child);
    try {
      // Named, not a temporary in the co_await expression: GCC 12 destroys
      // lambda and aggregate temporaries there twice.
      auto output = std::make_shared<RunOutput>(RunOutput{*this, records_, project_name, name, log_callback, grouping, feed, {}, terminal});
      if (terminal) {
        net::awaitable<void> forwarding = forward_printed(output, child);
        co_await std::move(forwarding);
      } else {
        const BatchHandler on_batch = [output](OutputStream stream, std::vector<std::string> raw) {
          return forward_run_batch(*output, stream, std::move(raw));
        };
        co_await forward_line_batches(*child, on_batch);
      }
      const int code = co_await child->wait();
      std::string exit_line = exit_message(code);
      co_await log(exit_line);
      co_await feed->publish(std::move(exit_line));
      last_run_logs[name].append(exit_log_line(code));
      forget(name);
      // What the program started in its group lives on after a normal exit
      // (a viewer, a browser it opened), but stays tracked with the project.
      if (child->group_alive()) {
        prune_lingering();
        lingering_[name].push_back(child);
        // The status lists the project under "background" meanwhile.
        std::cout << "ℹ️ Processes that '" << name << "' started are still running; Stop ends them." << std::endl;
      }
      co_return;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Nobody reads the program's output any more: end it (with its group)
    // rather than leave it blocked on a full pipe with no way to stop it.
    try {
      child->kill();
    } catch (const std::exception&) {
      // A refused signal changes nothing about the failure being reported.
    }
  }

  const std::string failure_line = "❌ Execution Exception: " + failure;
  try {
    co_await log(failure_line);
  } catch (...) {
    forget(name);
    throw;
  }
  if (feed) co_await feed->publish(failure_line);
  forget(name);
}

void ProgramRuns::prune_lingering() {
  for (auto it = lingering_.begin(); it != lingering_.end();) {
    std::erase_if(it->second, [](const std::shared_ptr<ChildProcess>& c) { return !c->group_alive(); });
    it = it->second.empty() ? lingering_.erase(it) : std::next(it);
  }
}

std::vector<std::string> ProgramRuns::background_projects() const {
  std::vector<std::string> names;
  for (const auto& [name, groups] : lingering_)
    if (std::any_of(groups.begin(), groups.end(), [](const auto& c) { return c->group_alive(); }))
      names.push_back(name);
  return names;
}

void ProgramRuns::forget(const std::string& name) {
  active_processes.erase(name);
  run_feeds.erase(name);
  if (active_processes.empty()) return_free_memory();
}

net::awaitable<void> ProgramRuns::stop(json project_name, LogFn log_callback) {
  // Only looked up in the table: the name never becomes a folder here.
  const std::string name = project_name.is_string() ? project_name.get<std::string>() : std::string();
  auto entry = project_name.is_string() ? active_processes.find(name) : active_processes.end();
  if (entry == active_processes.end()) {
    prune_lingering();
    auto left = project_name.is_string() ? lingering_.find(name) : lingering_.end();
    if (left == lingering_.end()) {
      co_await log_callback("⚠️ Project is not currently running.");
      co_return;
    }
    const std::vector<std::shared_ptr<ChildProcess>> groups = std::move(left->second);
    lingering_.erase(left);
    co_await log_callback("🛑 Stopping the processes that '" + name + "' left running...");
    for (const auto& group : groups) co_await group->stop(std::chrono::seconds(5));
    co_await log_callback(std::string("✅ Process stopped."));
    co_return;
  }
  const std::shared_ptr<ChildProcess> child = entry->second;

  if (child->exited()) {
    co_await log_callback("⚠️ Project already stopped.");
    // The program is gone, but what it started may still hold its output
    // open, and its run would then never end: stop the rest of its group.
    if (child->group_alive()) co_await child->stop(std::chrono::seconds(5));
  } else {
    co_await log_callback("🛑 Stopping '" + name + "'...");
    // SIGTERM to the program's group, up to 5 seconds, then SIGKILL.
    const auto outcome = co_await child->stop(std::chrono::seconds(5));
    co_await log_callback(outcome == ChildProcess::StopOutcome::stopped ? "✅ Process stopped."
                                                                        : "⚠️ Process already dead.");
  }
  // A run started meanwhile from another connection has put its own program
  // there; that one was not asked to stop and stays stoppable.
  auto now = active_processes.find(name);
  if (now != active_processes.end() && now->second == child) forget(name);
}

net::awaitable<std::shared_ptr<RunFeed::Attachment>> ProgramRuns::attach(
    json project_name, OutputGrouping grouping, LogFn log_callback, RunFeed::EndFn on_end, bool terminal,
    std::uint64_t viewer, std::shared_ptr<RunTerminal>* terminal_out) {
  if (!project_name.is_string()) co_return nullptr;
  const std::string name = project_name.get<std::string>();
  if (!active_processes.count(name)) co_return nullptr;
  auto found = run_feeds.find(name);
  if (found == run_feeds.end() || found->second->ended()) co_return nullptr;
  const std::shared_ptr<RunFeed> feed = found->second;
  std::shared_ptr<RunTerminal> run_terminal;
  if (terminal) {
    auto t = run_terminals.find(name);
    if (t != run_terminals.end() && !t->second->finished()) run_terminal = t->second;
  }
  if (terminal_out) *terminal_out = run_terminal;

  // What the run log (or, as printed, the run's kept copy) holds now; what
  // the program prints from here on reaches the client live.
  std::vector<std::string> replay;
  auto log = last_run_logs.find(name);
  if (run_terminal) {
    replay = run_terminal->screen().replay();
  } else if (log != last_run_logs.end()) {
    if (log->second.dropped_lines() > 0) replay.push_back(lines_not_shown_notice(log->second.dropped_lines()));
    std::string_view kept = log->second.kept();
    while (!kept.empty()) {
      const auto end = kept.find('\n');
      replay.emplace_back(kept.substr(0, end));
      kept.remove_prefix(end == std::string_view::npos ? kept.size() : end + 1);
    }
  }
  net::awaitable<std::shared_ptr<RunFeed::Attachment>> attaching =
      feed->attach(std::move(replay), grouping, std::move(log_callback), std::move(on_end), run_terminal != nullptr,
                   viewer);
  co_return co_await std::move(attaching);
}

net::awaitable<void> ProgramRuns::stop_all(std::chrono::steady_clock::duration grace) {
  // Every program a run started and that still runs, also one whose table
  // entry another run of the same project has replaced or removed.
  std::vector<std::shared_ptr<ChildProcess>> running;
  for (auto& weak : started_programs_) {
    if (auto child = weak.lock(); child && (!child->exited() || child->group_alive()))
      running.push_back(std::move(child));
  }
  if (running.empty()) {
    lingering_.clear();
    sweep_adopted_children(/*end_marked=*/true);
    co_return;
  }

  // All are stopped at the same time, so the whole takes at most one grace
  // period.
  auto ex = co_await net::this_coro::executor;
  auto remaining = std::make_shared<std::size_t>(running.size());
  auto all_done = std::make_shared<net::steady_timer>(ex, net::steady_timer::time_point::max());
  for (auto& child : running) {
    net::co_spawn(
        ex, [child, grace]() -> net::awaitable<void> { co_await child->stop(grace); },
        [remaining, all_done](std::exception_ptr) {
          // A failed stop (a signal refused) must not keep shutdown waiting.
          if (--*remaining == 0) all_done->cancel();
        });
  }
  while (*remaining > 0) {
    co_await all_done->async_wait(use_tuple);
  }

  // Give the runs of the stopped programs a moment to read to the end and
  // record the exit (each removes its table entry last), so that they are not
  // cut off half-way when the event loop stops.
  auto still_recorded = [&] {
    for (const auto& [name, child] : active_processes)
      if (std::find(running.begin(), running.end(), child) != running.end()) return true;
    return false;
  };
  net::steady_timer poll(ex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (still_recorded() && std::chrono::steady_clock::now() < deadline) {
    poll.expires_after(std::chrono::milliseconds(10));
    co_await poll.async_wait(use_tuple);
  }
  lingering_.clear();
  // Descendants that escaped into a session of their own and were handed to
  // Vintrel when their parent ended: promised to end at shutdown.
  sweep_adopted_children(/*end_marked=*/true);
}

}  // namespace vintrel
