/*
 * Creates project folders with their first files and Python environment, and prepares the
 * environment of a folder that exists already. The starting points come from one JSON list among
 * the assets: starting_points turns it into a menu, and load_starting_point reads one entry with
 * its files. create_skeleton_project makes its refusals first, then writes the files without
 * waiting, and only then awaits the slow environment and package steps. prepare_environment shares
 * those last steps and the test for whether a requirements text names anything.
 */
#include <filesystem>
#include <string>

#include "settings/app_settings.hpp"
#include "settings/embedded_assets.hpp"
#include "python/installer.hpp"
#include "base/json_limits.hpp"
#include "base/platform.hpp"
#include "projects/records.hpp"
#include "workspace/skeleton.hpp"
#include "projects/project_names.hpp"
#include "files/safe_files.hpp"
#include "base/text.hpp"
#include "python/venv.hpp"

namespace fs = std::filesystem;

namespace vintrel {

namespace {
// Technical rules sent to the model with every generation of the project.
constexpr std::string_view KNOWLEDGE_BASE = R"KB(=== TECHNICAL KNOWLEDGE BASE ===

1. PyQt5 Imports:
   - QWidget, QPushButton, QVBoxLayout, QHBoxLayout, QLabel, QFileDialog are in 'PyQt5.QtWidgets'.
   - QPixmap, QImage, QIcon are in 'PyQt5.QtGui'.
   - QSize is in 'PyQt5.QtCore'.
   - DO NOT import QPixmap from QtWidgets.
   - DO NOT access QSize via Qt.QSize. Import QSize directly.

2. Pillow (PIL) & PyQt5 Integration:
   - To display PIL images in Qt, use: QPixmap.fromImage().
   - Do NOT use deprecated ImageQt if avoidable.

3. File Dialogs:
   - Always define proper filters.
   - Example: QFileDialog.getOpenFileName(self, "Open", "", "Images (*.png *.jpg)")

4. rembg:
   - Requires onnxruntime.
   - Install using: pip install "rembg[cpu]"

5. Web Apps (Flask):
   - Use get_free_port() if port not specified.
   - Open browser automatically on launch.
   - Respect config.conf if present.
   - Support PyInstaller frozen mode using resource_path() pattern.

6. Build System:
   - Application must work both:
       a) inside virtualenv
       b) as PyInstaller onefile executable
   - External files (templates, assets, fonts, config) must be accessible using resource_path().
   - Do NOT assume working directory equals project root.

7. Safety:
   - NO harmful code.
   - NO resource exhaustion attacks.
   - Code must run safely in a standard virtual environment.
)KB";

// Written for a blank project only; a starting point gets no main.py beyond what its own file list
// holds.
constexpr std::string_view MAIN_PY = "# Skeleton Project\nprint('Hello from Vintrel Skeleton!')\n";

// How the first message shows the name: text as received, anything else as JSON.
std::string shown_name(const json& name) { return name.is_string() ? name.get<std::string>() : name.dump(); }

// Whether a requirements text names anything to install.
bool names_requirements(std::string_view text) {
  // The first line that is neither blank nor a comment decides: "# tools\n\n  flask\n" gives true
  // at its third line, while "" and "# none\n" give false and spare a pip run. An option line such
  // as "-r more.txt" counts as a requirement too.
  for (const auto& line : split_lines(text)) {
    // Stripped first, so an indented comment is still seen as a comment and a line of spaces as
    // blank.
    const std::string entry = strip_unicode_space(line);
    if (!entry.empty() && entry[0] != '#') return true;
  }
  return false;
}
}  // namespace

std::string_view skeleton_knowledge_base() { return KNOWLEDGE_BASE; }

// Without a readable list the answer is an empty array, without even the blank entry.
json starting_points() {
  const auto text = read_asset("templates/starters/starters.json");
  if (!text) return json::array();
  json list = parse_json_or_discarded(*text);
  if (!list.is_array()) return json::array();
  json out = json::array();
  // The blank entry is made here and not read from the list. Its id must stay the word that
  // create_skeleton_project tests for, or choosing it would be looked up as a starting point and
  // refused.
  out.push_back(json{{"id", "blank"},
                     {"title", "Blank"},
                     {"description", "A main.py that prints a greeting; describe your program and let the model write it."}});
  for (const auto& item : list) {
    // The order of the tests matters: item is const, and indexing a const object with a key it
    // lacks is undefined. An entry without a text id is passed over, since the id is what selects
    // it later.
    if (!item.is_object() || !item.contains("id") || !item["id"].is_string()) continue;
    json entry = json::object();
    // Copies three keys, so an entry's file list stays out of the menu; a key the entry lacks is
    // left out, not sent as null.
    for (const char* key : {"id", "title", "description"})
      if (item.contains(key)) entry[key] = item[key];
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<StartingPoint> load_starting_point(const std::string& id) {
  const auto text = read_asset("templates/starters/starters.json");
  if (!text) return std::nullopt;
  const json list = parse_json_or_discarded(*text);
  if (!list.is_array()) return std::nullopt;
  for (const auto& item : list) {
    // The object test comes first because value() throws on anything else. With duplicate ids the
    // first entry wins, as the loop returns from it.
    if (!item.is_object() || item.value("id", std::string()) != id) continue;
    StartingPoint point;
    point.id = id;
    point.title = item.value("title", id);
    // For id "web" and a listed file "app/main.py" the asset read is
    // "templates/starters/web/app/main.py".
    const std::string folder = "templates/starters/" + id + "/";
    // An entry without a file list is still accepted and gives a starting point with no files.
    if (auto files = item.find("files"); files != item.end() && files->is_array()) {
      for (const auto& f : *files) {
        if (!f.is_string()) continue;
        auto bytes = read_asset(path_from_utf8(folder + f.get<std::string>()));
        if (!bytes) return std::nullopt;  // an install that lacks a file offers no half project
        point.files.emplace_back(f.get<std::string>(), std::move(*bytes));
      }
    }
    // Unlike a listed file, missing notes or requirements do not fail the load: they become empty
    // text.
    point.notes = read_asset(path_from_utf8(folder + "notes.txt")).value_or("");
    point.requirements = read_asset(path_from_utf8(folder + "requirements.txt")).value_or("");
    return point;
  }
  return std::nullopt;
}

net::awaitable<bool> create_skeleton_project(const ProjectFolders& folders, RecordWriter& records,
                                             const std::string& system_python, json name, LogFn log_callback,
                                             std::string starter) {
  const std::string project_name = shown_name(name);
  co_await log_callback("🦴 Creating skeleton for '" + project_name + "'...");
  // A starting point other than the blank one is read before anything is made.
  std::optional<StartingPoint> point;
  // Empty and "blank" both leave point unset, and point alone chooses between the two kinds of
  // skeleton from here on.
  if (!starter.empty() && starter != "blank") {
    point = load_starting_point(starter);
    if (!point) {
      co_await log_callback("❌ Unknown starting point '" + starter + "'.");
      co_return false;
    }
  }

  // Must come before the next test: it throws for a name that is not text, and get_ref below needs
  // a string. The first message is sent earlier still, which is why it uses shown_name.
  const fs::path project_path = folders.of(name);
  if (is_windows_reserved_name(name.get_ref<const std::string&>())) {
    co_await log_callback("❌ '" + project_name +
                          "' cannot be a project name: Windows reserves it (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9) "
                          "or it ends with a dot or a space or holds one of < > : \" | ? * \\ or a control character.");
    co_return false;
  }

  // From the existence test to the start of the environment creation nothing
  // waits, so two requests for one name cannot both pass the test.
  std::error_code ec;
  // exists follows links, so a link whose target is gone would look like a free name; is_symlink
  // catches it.
  if (fs::exists(project_path, ec) || fs::is_symlink(project_path, ec)) {
    co_await log_callback("❌ Project '" + project_name + "' already exists.");
    co_return false;
  }

  fs::create_directories(project_path);
  records.copy_default_icon(project_path);
  if (!point) {
    write_file_atomic(project_path / "knowledgebase.txt", to_system_encoding(to_text_mode(KNOWLEDGE_BASE)));
    write_file_atomic(project_path / "main.py", to_system_encoding(to_text_mode(MAIN_PY)));
    // The file is made although empty, so prepare_environment later finds it and reports that
    // there is nothing to install.
    write_file_atomic(project_path / "requirements.txt", "");
  } else {
    // The starting point's notes follow the general rules, so the model
    // keeps to the program's shape.
    const std::string knowledge = std::string(KNOWLEDGE_BASE) + "\n" + point->notes;
    write_file_atomic(project_path / "knowledgebase.txt", to_system_encoding(to_text_mode(knowledge)));
    for (const auto& [file, bytes] : point->files) {
      // A listed path may hold folders, so "templates/index.html" needs "templates" made first.
      // For a file at the top the parent is the project folder, and create_directories accepts one
      // that exists.
      const fs::path target = project_path / path_from_utf8(file);
      fs::create_directories(target.parent_path());
      write_file_atomic(target, to_text_mode(bytes));
    }
    // Written after the listed files, so this text replaces a requirements.txt that the list may
    // also have brought.
    write_file_atomic(project_path / "requirements.txt", to_system_encoding(to_text_mode(point->requirements)));
  }

  // Whether the environment was made or not, the skeleton completes; a later
  // generation makes a missing environment.
  const bool venv_made = co_await create_virtualenv(path_to_utf8(project_path), log_callback, system_python);
  // A starting point that needs packages gets them now, so it runs as made.
  if (point && venv_made && names_requirements(point->requirements)) {
    // Reached only with an environment in place, as the packages are installed into it.
    co_await log_callback("📦 Installing what '" + point->title + "' needs...");
    co_await install_dependencies(project_path, log_callback);
  }

  records.update_metadata(name, 0.0);
  if (point) {
    co_await log_callback("✅ Skeleton ready from the starting point '" + point->title + "'. Created knowledgebase.txt.");
  } else {
    co_await log_callback("✅ Skeleton ready. Created knowledgebase.txt.");
  }
  co_return true;
}

net::awaitable<bool> prepare_environment(const ProjectFolders& folders, const std::string& system_python, json name,
                                         LogFn log_callback) {
  const fs::path project_path = folders.of(name);
  std::error_code ec;
  // The overload with ec reports an unreachable path as false instead of throwing, so it gets the
  // same answer as a missing project.
  if (!fs::is_directory(project_path, ec)) {
    co_await log_callback("❌ Project '" + name.get<std::string>() + "' not found.");
    co_return false;
  }
  // Here a missing environment ends the operation, whereas a new skeleton still completes without
  // one.
  if (!co_await create_virtualenv(path_to_utf8(project_path), log_callback, system_python)) co_return false;
  std::string requirements;
  try {
    requirements = read_requirements_text(project_path / "requirements.txt");
  } catch (const std::exception&) {
    requirements.clear();  // none, or unreadable: install_dependencies says which
  }
  if (names_requirements(requirements) || !fs::exists(project_path / "requirements.txt", ec)) {
    co_await log_callback(std::string("📦 Installing the requirements..."));
    co_await install_dependencies(project_path, log_callback);
  } else {
    // The blank skeleton's empty requirements.txt ends up here, and pip is not started.
    co_await log_callback(std::string("📦 requirements.txt names no packages: nothing to install."));
  }
  co_await log_callback(std::string("✅ Environment ready."));
  co_return true;
}

}  // namespace vintrel
