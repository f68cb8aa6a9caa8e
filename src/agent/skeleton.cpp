#include <filesystem>
#include <string>

#include "agent/config_utils.hpp"
#include "agent/platform.hpp"
#include "agent/core.hpp"
#include "agent/records.hpp"
#include "agent/utils.hpp"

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

constexpr std::string_view MAIN_PY = "# Skeleton Project\nprint('Hello from Vintrel Skeleton!')\n";

// How the first message shows the name: text as received, anything else as JSON.
std::string shown_name(const json& name) { return name.is_string() ? name.get<std::string>() : name.dump(); }
}  // namespace

net::awaitable<bool> ProjectManager::create_skeleton_project(json name, LogFn log_callback) {
  const std::string project_name = shown_name(name);
  co_await log_callback("🦴 Creating skeleton for '" + project_name + "'...");

  const fs::path project_path = _get_project_path(name);
  if (is_windows_reserved_name(name.get_ref<const std::string&>())) {
    co_await log_callback("❌ '" + project_name +
                          "' cannot be a project name: Windows reserves it (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9) "
                          "or it ends with a dot or a space.");
    co_return false;
  }

  // From the existence test to the start of the environment creation nothing
  // waits, so two requests for one name cannot both pass the test.
  std::error_code ec;
  if (fs::exists(project_path, ec) || fs::is_symlink(project_path, ec)) {
    co_await log_callback("❌ Project '" + project_name + "' already exists.");
    co_return false;
  }

  fs::create_directories(project_path);
  _copy_default_icon(project_path);
  write_file_atomic(project_path / "knowledgebase.txt", to_system_encoding(to_text_mode(KNOWLEDGE_BASE)));
  write_file_atomic(project_path / "main.py", to_system_encoding(to_text_mode(MAIN_PY)));
  write_file_atomic(project_path / "requirements.txt", "");

  // Whether the environment was made or not, the skeleton completes; a later
  // generation makes a missing environment.
  co_await create_virtualenv(path_to_utf8(project_path), log_callback, system_python);

  _update_metadata(name, 0.0);
  co_await log_callback("✅ Skeleton ready. Created knowledgebase.txt.");
  co_return true;
}

}  // namespace vintrel
