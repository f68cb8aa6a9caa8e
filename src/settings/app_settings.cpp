#include "settings/app_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "base/platform.hpp"
#include "files/safe_files.hpp"
#include "base/text.hpp"
#include <iostream>

namespace fs = std::filesystem;

namespace vintrel {
namespace {
fs::path g_base_dir;
fs::path g_resource_dir;
bool g_resource_dir_set = false;
}  // namespace

void set_base_dir(const fs::path& dir) { g_base_dir = fs::absolute(dir).lexically_normal(); }

const fs::path& base_dir() {
  if (g_base_dir.empty()) g_base_dir = executable_dir();
  return g_base_dir;
}
fs::path config_dir() { return base_dir() / "config"; }
fs::path providers_file() { return config_dir() / "providers.yaml"; }
fs::path keys_file() { return config_dir() / "providers.key"; }
fs::path key_file() { return config_dir() / ".crypt_key"; }
fs::path app_config_file() { return base_dir() / "app.config"; }
fs::path projects_root() { return base_dir() / "projects"; }
fs::path readme_file() { return base_dir() / "README.md"; }

fs::path executable_dir() { return executable_path().parent_path(); }

fs::path find_resource_dir() {
  // An explicit setting is taken as it is, so a wrong one is reported rather
  // than silently replaced by another copy of the assets.
  if (const auto env = get_env("VINTREL_RESOURCE_DIR"); env && !env->empty())
    return fs::absolute(path_from_utf8(*env)).lexically_normal();
  std::vector<fs::path> candidates;
  const fs::path exe_dir = executable_dir();
  candidates.push_back(exe_dir / "resources");
  candidates.push_back((exe_dir / ".." / VINTREL_INSTALL_RESOURCE_SUBDIR).lexically_normal());
  // The source tree serves only an executable that still lives in its build
  // tree; a copy elsewhere (a release, a test's folder) never reaches back into
  // it. With no folder found, the executable serves the copies built into it
  // (embedded_assets.hpp).
  const fs::path rel = exe_dir.lexically_relative(path_from_utf8(VINTREL_BUILD_TREE_DIR).lexically_normal());
  if (!rel.empty() && *rel.begin() != "..") candidates.emplace_back(VINTREL_SOURCE_RESOURCE_DIR);
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_directory(c / "static", ec)) return fs::absolute(c).lexically_normal();
  }
  return fs::absolute(candidates.front()).lexically_normal();
}

void set_resource_dir(const fs::path& dir) {
  g_resource_dir = dir;
  g_resource_dir_set = true;
}
const fs::path& resource_dir() {
  if (!g_resource_dir_set) set_resource_dir(find_resource_dir());
  return g_resource_dir;
}
fs::path get_resource_path(const fs::path& relative) { return resource_dir() / relative; }
fs::path static_dir() { return get_resource_path("static"); }
fs::path template_dir() { return get_resource_path("templates"); }

// ---------------------------------------------------------------------------
// app.config

namespace {
const AppConfig DEFAULT_APP_CONFIG = {{"HOST", "127.0.0.1"}, {"PORT", "0"}, {"BROWSER", "default"}};

void set_value(AppConfig& config, const std::string& key, const std::string& value) {
  for (auto& [k, v] : config) {
    if (k == key) {
      v = value;
      return;
    }
  }
  config.emplace_back(key, value);
}

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string strip(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}
}  // namespace

std::string config_value(const AppConfig& config, const std::string& key) {
  for (const auto& [k, v] : config)
    if (k == key) return v;
  return {};
}

AppConfig load_app_config() {
  AppConfig config = DEFAULT_APP_CONFIG;
  const fs::path file = app_config_file();
  std::error_code ec;
  if (!fs::exists(file, ec) && !ec) {
    save_app_config(config);
    return config;
  }
  std::string content;
  try {
    content = read_regular_file(file, SMALL_FILE_LIMIT);
  } catch (const std::exception& e) {
    // The program still starts, with the defaults, and says why.
    std::cout << "⚠️ " << e.what() << "; using the default settings." << std::endl;
    return config;
  }
  content = from_system_encoding(content);
  // Lines end at LF, CR LF or a lone CR. Reading stops at the first line whose
  // bytes are not valid text; what was read before it stays.
  for (const std::string& line : split_lines(content)) {
    if (!is_valid_utf8(line)) break;
    if (line.find('=') == std::string::npos) continue;
    const std::string stripped = strip(line);
    const size_t eq = stripped.find('=');
    set_value(config, upper_ascii(stripped.substr(0, eq)), stripped.substr(eq + 1));
  }
  return config;
}

void save_app_config(const AppConfig& data) {
  // One line per setting: a line break in a key or value, or "=" in a key,
  // would turn into other settings when the file is read back.
  for (const auto& [k, v] : data) {
    if (k.empty() || k.find_first_of("=\r\n") != std::string::npos)
      throw std::invalid_argument("Invalid setting name '" + k + "'");
    if (v.find_first_of("\r\n") != std::string::npos)
      throw std::invalid_argument("The value of " + upper_ascii(k) + " must be a single line");
  }
  fs::create_directories(base_dir());
  std::string out;
  for (const auto& [k, v] : data) out += upper_ascii(k) + "=" + v + "\n";
  write_file_atomic(app_config_file(), to_system_encoding(to_text_mode(out)));
}

void save_app_config(const json& data) {
  if (!data.is_object()) throw std::invalid_argument("settings must be a JSON object");
  AppConfig config;
  for (const auto& [k, v] : data.items()) {
    std::string text;
    if (v.is_string())
      text = v.get<std::string>();
    else if (v.is_boolean())
      text = v.get<bool>() ? "True" : "False";
    else if (v.is_null())
      text = "None";
    else
      text = v.dump();  // numbers in decimal form; lists and objects as JSON text
    config.emplace_back(k, text);
  }
  save_app_config(config);
}

void write_file_atomic(const fs::path& path, std::string_view content, fs::perms mode) {
  OpenFolder folder;
  try {
    folder = open_folder(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  } catch (const FileError& e) {
    throw std::system_error(e.code, std::generic_category(), "cannot write " + path_to_utf8(path));
  }
  write_file_in(folder, path_to_utf8(path.filename()), content, mode);
}

}  // namespace vintrel
