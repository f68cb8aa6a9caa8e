/*
 * Builds the text of log, chat and context entries, and appends to or reads whole files. The entry
 * builders touch no disk: each returns one finished string, so a caller can gather several before
 * a single append.
 */
#include "projects/records.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <system_error>

#include "base/platform.hpp"
#include "files/safe_files.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;

namespace vintrel {

// ---------------------------------------------------------------------------
// Record entries

std::string log_entry(const LocalTime& t, std::string_view message) {
  std::string out = "[" + log_stamp(t) + "] ";
  out.append(message);
  out.push_back('\n');
  return out;
}

// JSON escaping turns a line feed inside `content` into \n, so a message of several lines still
// fills one line of the log.
std::string chat_entry(const LocalTime& t, const std::string& role, const std::string& content) {
  json entry = json::object();
  entry["timestamp"] = iso_time(t);
  entry["role"] = role;
  entry["content"] = content;
  return dump_json_ascii(entry) + "\n";
}

std::string context_entry(const LocalTime& t, std::string_view prompt, const std::vector<std::string>& changed_files) {
  std::string files;
  // The separator precedes every name but the first: a and b give "a, b", and an empty list leaves
  // FILES_MODIFIED blank.
  for (size_t i = 0; i < changed_files.size(); ++i) {
    if (i) files += ", ";
    files += changed_files[i];
  }
  std::string out = "\n\n=== UPDATE " + log_stamp(t) + " ===\nUSER_REQUEST: ";
  out.append(prompt);
  out += "\nFILES_MODIFIED: " + files + "\n";
  return out;
}


// ---------------------------------------------------------------------------
// File helpers

namespace {
[[noreturn]] void throw_file_error(int err, const fs::path& path) {
  throw FileError(err, "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path_to_utf8(path) + "'");
}
}  // namespace

void append_to_file(const fs::path& path, std::string_view bytes) {
  OpenFolder folder;
  try {
    // A bare file name has an empty parent path, so the current folder stands in.
    folder = open_folder(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  } catch (const FileError& e) {
    // Keeps the error code but names the file the caller asked for, not its folder.
    throw_file_error(e.code, path);
  }
  append_file_in(folder, path_to_utf8(path.filename()), bytes, path);
}

std::string read_whole_file(const fs::path& path) { return read_regular_file(path); }

}  // namespace vintrel
