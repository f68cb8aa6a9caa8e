// Folders and files of the program, and the settings file app.config.
#pragma once
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/vocabulary.hpp"

namespace vintrel {

// The base directory holds the user's data: app.config, README.md, config/ and
// projects/. It is the folder of the running executable; start-up sets it once.
void set_base_dir(const std::filesystem::path& dir);
const std::filesystem::path& base_dir();  // BASE_DIR
std::filesystem::path config_dir();       // CONFIG_DIR
std::filesystem::path providers_file();   // PROVIDERS_FILE
std::filesystem::path keys_file();        // KEYS_FILE
std::filesystem::path key_file();         // KEY_FILE
std::filesystem::path app_config_file();  // APP_CONFIG_FILE
std::filesystem::path projects_root();
std::filesystem::path readme_file();      // README_FILE

// Folder of the executable that is running now.
std::filesystem::path executable_dir();

// The resource directory holds the program's own assets (static/, templates/).
// The VINTREL_RESOURCE_DIR environment setting names it when set. Otherwise it
// is looked up in order: "resources" beside the executable; the install
// location "../share/vintrel"; the source tree the program was built from. The
// first that holds a "static" folder wins; when none does, the first candidate
// is returned so that the caller can name it.
void set_resource_dir(const std::filesystem::path& dir);
const std::filesystem::path& resource_dir();
std::filesystem::path get_resource_path(const std::filesystem::path& relative);
std::filesystem::path static_dir();    // STATIC_DIR
std::filesystem::path template_dir();  // TEMPLATE_DIR
std::filesystem::path find_resource_dir();

// Settings map: upper-case keys to text values; HOST, PORT, BROWSER first.
using AppConfig = std::vector<std::pair<std::string, std::string>>;

// Reads app.config; writes the defaults when the file is missing. Never fails
// because of the file's content or a read error.
AppConfig load_app_config();
// Replaces app.config with the given keys (upper-cased) in order. Values that
// are text are written unchanged, numbers in decimal form. Throws on failure.
void save_app_config(const json& data);
void save_app_config(const AppConfig& data);

// Value of a key in a settings map, or the empty text.
std::string config_value(const AppConfig& config, const std::string& key);

// Writes a whole file through a temporary file in the same folder and a rename,
// so a reader finds either the old or the new content, never half of it.
// The file is created with `mode` permissions when it does not exist yet.
void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::others_read);

}  // namespace vintrel
