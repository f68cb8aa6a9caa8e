// Building a project's one-file executable with PyInstaller, run by the
// interpreter of the project's environment in the project folder.
#include "builder/build_operation.hpp"

#include "builder/builder.hpp"
#include "python/python_environment.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

#include "builder/build_report.hpp"
#include "base/platform.hpp"
#include "files/safe_files.hpp"
#include "generation/generation_steps.hpp"
#include "python/installer.hpp"
#include "process/child_process.hpp"
#include "projects/records.hpp"
#include "base/text.hpp"
#include "python/venv.hpp"

namespace fs = std::filesystem;

namespace vintrel {

// One build under way (the table is only touched from the event loop's thread).
struct BuildWork {
  bool cancelled = false;
  std::shared_ptr<ChildProcess> child;  // the tool running now
};

namespace {

// One output line of the build: bad bytes dropped, trimmed, always sent (an
// empty line too).
net::awaitable<void> forward_build_line(LogFn log, OutputStream, std::string raw) {
  co_await log("BUILD: " + strip_unicode_space(utf8_drop_invalid(raw)));
}

// Runs one tool of a build to its end, collecting both streams, with the
// child kept in `work` so that a delete of the project can stop it.
net::awaitable<ProcessResult> collect_tracked(std::shared_ptr<BuildWork> work, std::vector<std::string> argv,
                                              ProcessOptions options) {
  using namespace net::experimental::awaitable_operators;
  options.own_process_group = true;  // a stop reaches what the tool starts
  work->child = ChildProcess::start(co_await net::this_coro::executor, std::move(argv), std::move(options));
  const std::shared_ptr<ChildProcess> child = work->child;
  auto [out, err] = co_await (child->read_all(OutputStream::out) && child->read_all(OutputStream::err));
  const int code = co_await child->wait();
  work->child.reset();
  co_return ProcessResult{code, std::move(out), std::move(err)};
}

// Installs the requirements into the build's environment: one pip run for the
// whole file, and when it fails one run per requirement, so that a
// standard-library name that pip cannot install (which the generation's
// installer skips too) does not stop the build. Gives whether every other
// requirement is installed; the failures are reported with pip's own lines.
net::awaitable<bool> install_build_requirements(std::shared_ptr<BuildWork> work, fs::path project_path,
                                                std::string python, std::string text, LogFn log) {
  const std::vector<std::string> reqs = fallback_requirements(text);
  if (reqs.empty()) co_return true;
  co_await log(std::string("💰 Installing the project's requirements into its environment..."));
  std::vector<std::string> bulk_argv{python, "-m", "pip", "install", "-r", path_to_utf8(project_path / "requirements.txt")};
  // Named first: GCC 12 destroys an aggregate temporary inside a co_await twice.
  ProcessOptions bulk_options = tool_process_options();
  const ProcessResult bulk = co_await collect_tracked(work, std::move(bulk_argv), std::move(bulk_options));
  if (bulk.exit_code == 0) co_return true;
  if (work->cancelled) co_return false;

  std::vector<std::string> failed;
  std::vector<std::string> lines;
  for (const std::string& req : reqs) {
    std::vector<std::string> argv{python, "-m", "pip", "install", req};
    // Named first: GCC 12 destroys an aggregate temporary inside a co_await twice.
    ProcessOptions tool_options = tool_process_options();
    const ProcessResult one = co_await collect_tracked(work, std::move(argv), std::move(tool_options));
    if (work->cancelled) co_return false;
    if (one.exit_code == 0 || names_standard_library_module(req)) continue;
    failed.push_back(req);
    for (auto& line : pip_failure_lines(one.err, one.out, 8)) lines.push_back(std::move(line));
  }
  if (failed.empty()) co_return true;
  std::string names;
  for (const auto& f : failed) names += (names.empty() ? "" : ", ") + f;
  co_await log("❌ Requirements that could not be installed: " + names +
               ". The executable would stop when it imports them, so the build does not go on.");
  for (auto& line : lines) co_await log("PIP: " + line);
  co_return false;
}

// "⚠️" lines for the modules PyInstaller could not find that the project's own
// files import at their top level, from its warnings file.
std::vector<std::string> missing_module_lines(const fs::path& project_path, const std::string& name) {
  const fs::path warn_file = project_path / PYINSTALLER_WORK_FOLDER / path_from_utf8(name) / path_from_utf8("warn-" + name + ".txt");
  std::error_code ec;
  if (!fs::is_regular_file(warn_file, ec)) return {};
  std::string text;
  try {
    text = read_whole_file(warn_file);
  } catch (const std::exception&) {
    return {};
  }
  std::vector<std::string> lines;
  for (const auto& m : missing_project_modules(utf8_drop_invalid(text), project_modules(project_path)))
    lines.push_back("⚠️ PyInstaller did not find module '" + m.module + "', which " + m.imported_by +
                    " imports: the executable will stop with ModuleNotFoundError when it gets there.");
  return lines;
}

}  // namespace

net::awaitable<void> ProjectBuilds::build(json project_name, LogFn log_callback) {
  const fs::path project_path = folders_.of(project_name);
  const std::string name = project_name.get<std::string>();
  // Always the console interpreter: the build's output is read.
  const std::string python = get_venv_python_executable(path_to_utf8(project_path));
  LogFn log = records_.composite_log(project_name, log_callback);

  if (!exists_at(project_path / "main.py")) {
    co_await log("❌ Could not find main.py to build.");
    co_return;
  }
  // Kept in the table while the build runs, so a delete can stop it.
  const auto work = std::make_shared<BuildWork>();
  under_way_[name].push_back(work);
  struct Release {
    std::map<std::string, std::vector<std::shared_ptr<BuildWork>>>& builds;
    std::string name;
    std::shared_ptr<BuildWork> work;
    ~Release() {
      auto it = builds.find(name);
      if (it == builds.end()) return;
      std::erase(it->second, work);
      if (it->second.empty()) builds.erase(it);
    }
  } release{under_way_, name, work};
  const std::string stopped = "🛑 Build stopped: the project is being deleted.";

  co_await log("🔨 Starting PyInstaller build for " + name + "...");
  co_await log("Ensuring PyInstaller is installed...");

  // Whatever pip reports, the build goes on (an installed PyInstaller may
  // still do); a missing interpreter leaves the operation here (the start
  // fails). pip's own complaint is shown, not only PyInstaller's absence.
  std::vector<std::string> pip_argv{python, "-m", "pip", "install", "pyinstaller"};
  // Named first: GCC 12 destroys an aggregate temporary inside a co_await twice.
  ProcessOptions pip_options = tool_process_options();
  const ProcessResult pip = co_await collect_tracked(work, std::move(pip_argv), std::move(pip_options));
  if (work->cancelled) {
    co_await log_callback(stopped);
    co_return;
  }
  if (pip.exit_code != 0) {
    co_await log("⚠️ pip could not install PyInstaller (exit code " + std::to_string(pip.exit_code) + "):");
    for (auto& line : pip_failure_lines(pip.err, pip.out)) co_await log("PIP: " + line);
  }

  const fs::path req_file = project_path / "requirements.txt";
  std::optional<std::string> requirement_text;
  if (exists_at(req_file)) requirement_text = read_requirements_text(req_file);

  // PyInstaller bundles what the environment holds: a requirement missing
  // there gives an executable that stops at its first import. The build
  // installs them, and does not go on when it cannot.
  if (requirement_text) {
    const bool installed = co_await install_build_requirements(work, project_path, python, *requirement_text, log);
    if (work->cancelled) {
      co_await log_callback(stopped);
      co_return;
    }
    if (!installed) {
      co_await log(std::string("❌ Build Failed. See logs above."));
      co_return;
    }
  }

  const std::string dist_path = path_to_utf8(project_path / "dist");
  const std::string work_path = path_to_utf8(project_path / PYINSTALLER_WORK_FOLDER);
  BuildPlan plan = plan_pyinstaller_build(python, name, dist_path, work_path, requirement_text,
                                          exists_at(project_path / "favicon.ico"));

  if (plan.use_icon) {
    co_await log("🎨 Using favicon.ico for application icon.");
#ifndef _WIN32
    co_await log("🎨 The icon applies to Windows builds: PyInstaller leaves it out of a Linux executable.");
#endif
  }
  co_await log("⚙️ Configured flags: " + join_flags(plan.hidden_imports));

  ProcessOptions options;
  options.working_dir = project_path;
  options.env = tool_environment();
  // Named, not a temporary in the co_await expression: GCC 12 destroys
  // lambda and aggregate temporaries there twice.
  const LineHandler on_line = [log](OutputStream stream, std::string raw) {
    return forward_build_line(log, stream, std::move(raw));
  };
  options.own_process_group = true;  // a stop reaches what PyInstaller starts
  work->child = ChildProcess::start(co_await net::this_coro::executor, std::move(plan.argv), std::move(options));
  const std::shared_ptr<ChildProcess> child = work->child;
  co_await forward_lines(*child, on_line);
  const int code = co_await child->wait();
  work->child.reset();
  if (work->cancelled) {
    co_await log_callback(stopped);
  } else if (code == 0) {
    for (auto& line : missing_module_lines(project_path, name)) co_await log(std::move(line));
    co_await log("🏆 Build Success! Output: " + dist_path);
  } else {
    co_await log("❌ Build Failed. See logs above.");
  }
}

net::awaitable<bool> ProjectBuilds::stop(std::string name, std::chrono::steady_clock::duration wait) {
  // Each build notices the stop when its tool ends and leaves the table;
  // one between two tools starts no other.
  net::steady_timer poll(co_await net::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (under_way_.count(name)) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    const std::vector<std::shared_ptr<BuildWork>> running = under_way_[name];
    for (const auto& work : running) {
      work->cancelled = true;
      if (const std::shared_ptr<ChildProcess> child = work->child; child && !child->exited())
        co_await child->stop(std::chrono::seconds(5));
    }
    poll.expires_after(std::chrono::milliseconds(20));
    co_await poll.async_wait(use_tuple);
  }
  co_return true;
}

}  // namespace vintrel
