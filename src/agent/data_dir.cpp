/*
 * Decides where data goes without creating any folder: the one-argument overload copies two
 * environment variables into a map, and the other works from that map and the folder's
 * permissions.
 */
#include "agent/data_dir.hpp"

#include <cstdlib>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "agent/platform.hpp"

namespace fs = std::filesystem;

namespace vintrel {
namespace {

std::string get(const std::map<std::string, std::string>& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

bool writable(const fs::path& dir) {
#ifdef _WIN32
  (void)dir;
  return true;
#else
  // A folder that does not exist fails this test too, so it counts as not writable.
  return ::access(dir.c_str(), W_OK) == 0;
#endif
}

}  // namespace

fs::path choose_base_dir(const fs::path& exe_dir, const std::map<std::string, std::string>& env) {
#ifdef _WIN32
  // Windows programs are unpacked from the zip into a folder of their own.
  (void)env;
  return exe_dir;
#else
  // Only the last component counts: "/opt/bin" matches, but "/opt/bin/" has an empty filename and
  // does not.
  const bool installed = exe_dir.filename() == "bin";
  if (!installed && writable(exe_dir)) return exe_dir;
  // XDG: a relative XDG_DATA_HOME is invalid and must be ignored.
  const std::string xdg = get(env, "XDG_DATA_HOME");
  if (!xdg.empty() && path_from_utf8(xdg).is_absolute()) return path_from_utf8(xdg) / "vintrel";
  const std::string home = get(env, "HOME");
  if (!home.empty()) return path_from_utf8(home) / ".local" / "share" / "vintrel";
  return exe_dir;
#endif
}

fs::path choose_base_dir(const fs::path& exe_dir) {
  std::map<std::string, std::string> env;
  // An unset variable gives null, from which no string may be built, so it stays out of the map.
  for (const char* name : {"XDG_DATA_HOME", "HOME"})
    if (const char* value = std::getenv(name)) env[name] = value;
  return choose_base_dir(exe_dir, env);
}

}  // namespace vintrel
