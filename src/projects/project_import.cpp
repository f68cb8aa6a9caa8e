#include "projects/project_import.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <system_error>

#include "base/platform.hpp"
#include "base/vocabulary.hpp"

namespace fs = std::filesystem;

namespace vintrel {

bool is_left_out_of_import(std::string_view name) {
  std::size_t start = 0;
  bool top = true;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    const bool last = end == name.size();
    if (part == ".venv" || part == ".git" || part == "__pycache__" || part == "__MACOSX") return true;
    if (last && (part == ".DS_Store" || part.ends_with(".pyc"))) return true;
    if (top && last &&
        (part == "vintrel.json" || part == "vintrel.log" || part.starts_with("vintrel.log.") ||
         part == "chat_history.jsonl" || part == "prompts.log" || part == "context.txt"))
      return true;
    top = false;
    start = end + 1;
  }
  return false;
}

namespace {

// The first folder of a name, or "" for a name at the top.
std::string_view top_folder(std::string_view name) {
  const auto slash = name.find('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

void write_new_file(const fs::path& path, std::string_view bytes) {
  // The folder is new and only this function writes into it, so plain
  // writes cannot meet a link; the names were checked before.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot write " + path_to_utf8(path));
}

}  // namespace

ImportedFiles unpack_archive_into(std::string_view archive, const fs::path& target, const ZipLimits& limits) {
  // Everything is checked before the first file is written.
  const std::vector<ZipEntry> entries = read_zip_directory(archive, limits);

  // A folder zipped whole puts everything in one top folder: its content is
  // the project. (The archivers' __MACOSX folder does not count.)
  ImportedFiles out;
  std::string common;
  bool one_top = true;
  for (const auto& e : entries) {
    if (e.name == "__MACOSX" || e.name.starts_with("__MACOSX/")) continue;
    const std::string_view top = top_folder(e.name);
    const std::string_view first = top.empty() ? std::string_view(e.name) : top;
    if (top.empty() && !e.is_folder) one_top = false;  // a file at the top
    if (common.empty()) {
      common = std::string(first);
    } else if (common != first) {
      one_top = false;
    }
  }
  if (common.empty()) one_top = false;
  const std::size_t drop = one_top ? common.size() + 1 : 0;
  if (one_top) out.dropped_folder = common;

  std::error_code ec;
  if (!fs::create_directory(target, ec) || ec)
    throw std::system_error(ec ? ec : std::make_error_code(std::errc::file_exists),
                            "cannot make " + path_to_utf8(target));
  try {
    std::set<std::string> made;
    for (const auto& e : entries) {
      if (e.name.size() <= drop) continue;  // the dropped folder itself
      const std::string name = e.name.substr(drop);
      if (is_left_out_of_import(name)) {
        // Reported once per left-out folder or file, not per file inside it.
        std::string shown_name = name;
        for (const char* folder : {".venv", ".git", "__pycache__", "__MACOSX"}) {
          const std::string f(folder);
          auto at = ("/" + name + "/").find("/" + f + "/");
          if (at != std::string::npos) {
            shown_name = name.substr(0, at + f.size()) + "/";
            break;
          }
        }
        if (out.skipped.empty() || out.skipped.back() != shown_name) {
          if (std::find(out.skipped.begin(), out.skipped.end(), shown_name) == out.skipped.end())
            out.skipped.push_back(shown_name);
        }
        continue;
      }
      const fs::path path = target / path_from_utf8(name);
      if (e.is_folder) {
        fs::create_directories(path);
        continue;
      }
      fs::create_directories(path.parent_path());
      write_new_file(path, unpack_zip_entry(archive, e));
      out.files.push_back(name);
    }
  } catch (...) {
    fs::remove_all(target, ec);
    throw;
  }
  std::sort(out.files.begin(), out.files.end());
  std::sort(out.skipped.begin(), out.skipped.end());
  for (const auto& f : out.files) {
    if (f.ends_with(".py")) out.python_files.push_back(f);
    if (f == "main.py") out.has_main = true;
  }
  return out;
}

std::string launcher_main_py(const std::string& target) {
  // The target's path as Python text: JSON string escapes are Python's too,
  // and the text stays UTF-8, which is how Python reads its sources.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    parts.push_back(target.substr(start, end - start));
    start = end + 1;
  }
  std::string joined;
  for (const auto& p : parts) joined += (joined.empty() ? "" : ", ") + json(p).dump(-1, ' ', false);
  return "# Starts " + json(target).dump(-1, ' ', false) +
         ", the program's own entry point: Run always starts main.py.\n"
         "import os\n"
         "import runpy\n"
         "import sys\n"
         "\n"
         "HERE = os.path.dirname(os.path.abspath(__file__))\n"
         "TARGET = os.path.join(HERE, " +
         joined +
         ")\n"
         "\n"
         "if __name__ == \"__main__\":\n"
         "    # The program finds its own modules as when it is started directly.\n"
         "    sys.path.insert(0, os.path.dirname(TARGET))\n"
         "    sys.argv[0] = TARGET\n"
         "    runpy.run_path(TARGET, run_name=\"__main__\")\n";
}

}  // namespace vintrel
