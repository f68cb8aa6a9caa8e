/*
 * Forwards project operations to the parts that carry them out, and adds one combined operation.
 * The manager's methods are ordinary functions, not coroutines: they move their arguments into a
 * part's operation, or into a free function that also takes the shared folders, and return its
 * awaitable without waiting for it. stop_project_work is the one coroutine here: it ends a
 * project's program, then its waiting generations, then its builds, and answers with the result of
 * the last step.
 */
#include "workspace/project_manager.hpp"

#include <algorithm>

#include "workspace/restore_operation.hpp"
#include "workspace/skeleton.hpp"

namespace vintrel {

// Members are made in the order the class declares them, so a part can take a reference to one
// declared above it. generations gets the member system_python, because the parameter has been
// moved from by then. ai is not listed and is default-made between records and runs. The last five
// are references into folders and runs, not copies.
ProjectManager::ProjectManager(std::filesystem::path projects_root, std::string system_python_path)
    : folders(std::move(projects_root)),
      system_python(std::move(system_python_path)),
      records(folders),
      runs(folders, records),
      generations(folders, records, ai, system_python),
      fix_loops(folders, records, runs, generations),
      builds(folders, records),
      root(folders.root()),
      last_run_logs(runs.last_run_logs),
      active_processes(runs.active_processes),
      run_feeds(runs.run_feeds),
      run_terminals(runs.run_terminals) {}

ProjectManager::~ProjectManager() = default;

// Each operation hands its arguments on to the part that does the work; the
// awaitable it gives runs in that part's own coroutine frame.

net::awaitable<bool> ProjectManager::create_skeleton_project(json name, LogFn log_callback, std::string starter) {
  // folders, records and system_python go in by reference, so the manager must outlive the
  // awaitable.
  return vintrel::create_skeleton_project(folders, records, system_python, std::move(name), std::move(log_callback),
                                          std::move(starter));
}

net::awaitable<bool> ProjectManager::prepare_environment(json name, LogFn log_callback) {
  return vintrel::prepare_environment(folders, system_python, std::move(name), std::move(log_callback));
}

net::awaitable<void> ProjectManager::create_or_update_project(std::string prompt, json context, json project_name,
                                                              LogFn log_callback, GenerationOutcome* outcome,
                                                              std::string kind, SourceOptions sources) {
  return generations.generate(std::move(prompt), std::move(context), std::move(project_name), std::move(log_callback),
                              outcome, std::move(kind), std::move(sources));
}

net::awaitable<void> ProjectManager::cancel_generation(json project_name, LogFn log_callback) {
  return generations.cancel(std::move(project_name), std::move(log_callback));
}

net::awaitable<void> ProjectManager::restore_project(json project_name, std::string id, LogFn log_callback,
                                                     std::string* new_entry) {
  // new_entry is written once the files are back and before the first message, so it must stay
  // valid while the awaitable runs, and it holds the id even if a later pip step throws.
  return vintrel::restore_project(folders, records, system_python, std::move(project_name), std::move(id),
                                  std::move(log_callback), new_entry);
}

net::awaitable<void> ProjectManager::fix_project(json project_name, int attempts, double time_limit,
                                                 LogFn log_callback) {
  return fix_loops.fix(std::move(project_name), attempts, time_limit, std::move(log_callback));
}

net::awaitable<void> ProjectManager::run_project_script(json project_name, LogFn log_callback) {
  return runs.run(std::move(project_name), RunOptions{}, std::move(log_callback));
}

net::awaitable<void> ProjectManager::run_project_script(json project_name, OutputGrouping grouping,
                                                        LogFn log_callback) {
  RunOptions options;
  options.grouping = grouping;
  return runs.run(std::move(project_name), std::move(options), std::move(log_callback));
}

net::awaitable<void> ProjectManager::run_project_script(json project_name, RunOptions options, LogFn log_callback) {
  return runs.run(std::move(project_name), std::move(options), std::move(log_callback));
}

net::awaitable<void> ProjectManager::stop_project_script(json project_name, LogFn log_callback) {
  return runs.stop(std::move(project_name), std::move(log_callback));
}

net::awaitable<std::shared_ptr<RunFeed::Attachment>> ProjectManager::attach_to_run(
    json project_name, OutputGrouping grouping, LogFn log_callback, RunFeed::EndFn on_end, bool terminal,
    std::uint64_t viewer, std::shared_ptr<RunTerminal>* terminal_out) {
  return runs.attach(std::move(project_name), grouping, std::move(log_callback), std::move(on_end), terminal, viewer,
                     terminal_out);
}

net::awaitable<void> ProjectManager::build_executable(json project_name, LogFn log_callback) {
  return builds.build(std::move(project_name), std::move(log_callback));
}

net::awaitable<void> ProjectManager::stop_all_processes(std::chrono::steady_clock::duration grace) {
  return runs.stop_all(grace);
}

net::awaitable<bool> stop_project_work(ProjectManager& manager, std::string name,
                                       std::chrono::steady_clock::duration wait) {
  // The stops below need a callback, but nobody is listening: this one drops the message.
  const LogFn quiet = [](std::string) -> net::awaitable<void> { co_return; };
  // A program that has exited while its child processes live on is listed here, so both tables are
  // asked.
  const std::vector<std::string> lingering = manager.background_projects();
  if (manager.active_processes.count(name) || std::count(lingering.begin(), lingering.end(), name))
    co_await manager.stop_project_script(json(name), quiet);
  // A generation waiting for its reply would otherwise write the reply into
  // a folder made again after the deletion.
  const std::vector<std::string> generating = manager.generating_projects();
  // The list is read after the program's stop has finished, so it also holds a generation that
  // began during that wait.
  if (std::count(generating.begin(), generating.end(), name)) co_await manager.cancel_generation(json(name), quiet);
  // Called even when nothing was found above; its answer is the caller's sign that the folder can
  // go.
  co_return co_await manager.builds.stop(std::move(name), wait);
}

}  // namespace vintrel
