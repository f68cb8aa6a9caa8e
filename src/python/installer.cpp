#include "python/installer.hpp"
#include "python/python_environment.hpp"
#include "files/safe_files.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <set>
#include <stdexcept>

#include "base/platform.hpp"
#include "process/child_process.hpp"
#include "projects/records.hpp"
#include "base/text.hpp"
#include "python/venv.hpp"

namespace vintrel {

std::vector<std::string> fallback_requirements(std::string_view file_text) {
  std::vector<std::string> reqs;
  for (const auto& line : split_lines(file_text)) {
    std::string trimmed = strip_unicode_space(line);
    if (trimmed.empty()) continue;
    if (line.front() == '#') continue;  // only a "#" in the very first column starts a comment
    reqs.push_back(std::move(trimmed));
  }
  return reqs;
}

bool names_standard_library_module(std::string_view req) {
  return req.find("tkinter") != std::string_view::npos || req.find("sqlite3") != std::string_view::npos;
}

std::string first_error_line(std::string_view stderr_bytes, std::string_view req) {
  if (!is_valid_utf8(stderr_bytes))
    throw std::runtime_error("Error output of pip install " + std::string(req) + " is not valid UTF-8");
  const auto lf = stderr_bytes.find('\n');
  return std::string(lf == std::string_view::npos ? stderr_bytes : stderr_bytes.substr(0, lf));
}

std::string read_text_file_strict(const std::filesystem::path& path) {
  std::string bytes = read_regular_file(path, PROJECT_FILE_LIMIT);
  if (!is_valid_utf8(bytes)) throw std::runtime_error("'" + path_to_utf8(path) + "' is not valid UTF-8 text");
  return normalize_newlines(bytes);
}

std::string read_requirements_text(const std::filesystem::path& path) {
  std::string bytes = read_regular_file(path, PROJECT_FILE_LIMIT);
  // Written as UTF-8 everywhere now; a file from an older version, or one a
  // Windows editor saved, may still be in the ANSI code page.
  if (!is_valid_utf8(bytes)) bytes = from_system_encoding(bytes);
  if (!is_valid_utf8(bytes)) throw std::runtime_error("'" + path_to_utf8(path) + "' is not valid UTF-8 text");
  return normalize_newlines(bytes);
}

net::awaitable<void> install_dependencies(std::filesystem::path project_path, LogFn logger_func) {
  const std::string pip_exe = get_venv_pip_executable(path_to_utf8(project_path));
  const std::filesystem::path req_file = project_path / "requirements.txt";

  std::error_code ec;
  if (!std::filesystem::exists(req_file, ec)) {
    co_await logger_func(std::string("No requirements.txt found. Skipping installation."));
    co_return;
  }
  if (!exists_at_utf8(pip_exe)) {
    co_await logger_func("❌ Pip not found at " + pip_exe + ". Virtualenv might be corrupted.");
    co_return;
  }
  co_await logger_func("Installing dependencies using " + pip_exe + "...");

  // pip runs with Vintrel's own environment in UTF-8 mode and its working
  // folder; its output is collected whole and reported once the run has ended.
  std::vector<std::string> bulk_argv{pip_exe, std::string("install"), std::string("-r"), path_to_utf8(req_file)};
  // Named first: GCC 12 destroys an aggregate temporary inside a co_await twice.
  ProcessOptions bulk_options = tool_process_options();
  const ProcessResult bulk = co_await run_and_collect(std::move(bulk_argv), std::move(bulk_options));
  if (bulk.exit_code == 0) {
    if (!bulk.out.empty()) co_await logger_func(utf8_drop_invalid(bulk.out));
    co_await logger_func(std::string("✅ Dependencies installed successfully."));
    co_return;
  }

  co_await logger_func(std::string("⚠️ Bulk install failed. Switching to individual package installation..."));
  int success_count = 0;
  int fail_count = 0;
  for (const std::string& req : fallback_requirements(read_requirements_text(req_file))) {
    // The requirement is one argument exactly as written: pip, not a shell,
    // decides what its specifiers or spaces mean.
    std::vector<std::string> argv{pip_exe, std::string("install"), req};
    // Named first: GCC 12 destroys an aggregate temporary inside a co_await twice.
    ProcessOptions tool_options = tool_process_options();
    const ProcessResult one = co_await run_and_collect(std::move(argv), std::move(tool_options));
    if (one.exit_code == 0) {
      co_await logger_func("  [OK] " + req);
      ++success_count;
    } else if (names_standard_library_module(req)) {
      co_await logger_func("  [SKIP] '" + req + "' is a Standard Library module.");
      ++fail_count;
    } else {
      const std::string err_msg = first_error_line(one.err, req);
      co_await logger_func("  [FAIL] " + req + ": " + err_msg);
      ++fail_count;
    }
  }
  co_await logger_func("🏁 Installation complete: " + std::to_string(success_count) + " installed, " +
                       std::to_string(fail_count) + " skipped/failed.");
}

namespace {

// The normalised distribution names of a requirements text: the name at the
// start of each entry (before any version, extra or marker), lower case, with
// runs of "-", "_" and "." as one "-". Comments and pip options are passed over.
std::set<std::string> requirement_names(const std::string& text) {
  std::set<std::string> names;
  for (const auto& line : split_lines(text)) {
    const std::string entry = strip_unicode_space(line);
    if (entry.empty() || entry[0] == '#' || entry[0] == '-') continue;
    std::string name;
    for (char c : entry) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (std::isalnum(u)) {
        name.push_back(static_cast<char>(std::tolower(u)));
      } else if (c == '-' || c == '_' || c == '.') {
        if (!name.empty() && name.back() != '-') name.push_back('-');
      } else {
        break;
      }
    }
    while (!name.empty() && name.back() == '-') name.pop_back();
    if (!name.empty()) names.insert(name);
  }
  return names;
}

}  // namespace

std::vector<std::string> packages_no_longer_required(const std::string& before, const std::string& after) {
  const std::set<std::string> was = requirement_names(before);
  const std::set<std::string> now = requirement_names(after);
  std::vector<std::string> removed;
  std::set_difference(was.begin(), was.end(), now.begin(), now.end(), std::back_inserter(removed));
  // The environment's own tooling stays whatever a requirements file named:
  // without pip nothing can be installed again.
  std::erase_if(removed, [](const std::string& name) { return name == "pip" || name == "setuptools" || name == "wheel"; });
  return removed;
}

}  // namespace vintrel
