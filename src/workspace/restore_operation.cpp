// Restoring a project to an entry of its history: the files as they were, and
// the environment brought in line with the restored requirements.txt.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/platform.hpp"
#include "workspace/restore_operation.hpp"
#include "projects/history.hpp"
#include "python/installer.hpp"
#include "process/child_process.hpp"
#include "base/text.hpp"
#include "python/venv.hpp"

namespace fs = std::filesystem;

namespace vintrel {

net::awaitable<void> restore_project(const ProjectFolders& folders, RecordWriter& records,
                                     const std::string& system_python, json project_name, std::string id,
                                     LogFn log_callback, std::string* new_entry) {
  const fs::path project_path = folders.of(project_name);
  const std::string name = project_name.get<std::string>();
  std::error_code ec;
  if (!fs::is_directory(project_path, ec)) throw HistoryEntryNotFound("Project not found");
  LogFn log = records.composite_log(project_name, std::move(log_callback));

  // Synchronous: outside changes are kept as an entry, then the files are put
  // back and the result recorded, with nothing else running in between.
  const RestoreResult restored = restore_entry(history_repository_path(folders.root(), name), project_path, id);
  if (new_entry) *new_entry = restored.entry_id;
  co_await log("⏪ Restored '" + name + "' to entry " + id.substr(0, 12) + " (new entry " +
               restored.entry_id.substr(0, 12) + ").");
  for (const auto& file : restored.kept)
    co_await log("⚠️ Kept " + file + " as it is: it is too large for the history (over " +
                 std::to_string(RECORDED_FILE_LIMIT / (1024 * 1024)) + " MB), so removing it would lose it.");
  if (restored.requirements_before == restored.requirements_after) co_return;

  co_await log(std::string("💰 Requirements changed: bringing the environment in line..."));
  // pip installs what is named but never removes what is not: packages that
  // only the replaced requirements named are uninstalled first.
  const std::vector<std::string> removed =
      packages_no_longer_required(restored.requirements_before, restored.requirements_after);
  const std::string pip = get_venv_pip_executable(path_to_utf8(project_path));
  if (!removed.empty() && fs::exists(path_from_utf8(pip), ec)) {
    std::string names;
    for (const auto& r : removed) names += (names.empty() ? "" : ", ") + r;
    co_await log("🧹 Removing packages no longer required: " + names);
    std::vector<std::string> argv{pip, "uninstall", "-y"};
    argv.insert(argv.end(), removed.begin(), removed.end());
    const ProcessResult result = co_await run_and_collect(argv);
    const std::string out = strip_unicode_space(utf8_replace_invalid(result.out + result.err));
    if (!out.empty()) co_await log(out);
  }
  if (!fs::exists(path_from_utf8(get_venv_python_executable(path_to_utf8(project_path))), ec)) {
    co_await log(std::string("⚠️ Virtual environment missing. Creating new one..."));
    co_await create_virtualenv(path_to_utf8(project_path), log, system_python);
  }
  co_await log(std::string("💰 Installing dependencies..."));
  co_await install_dependencies(project_path, log);
}

}  // namespace vintrel
