// The parts of safe file access that are the same on every system; the
// system calls are in posix/safe_files.cpp and win/safe_files.cpp.
#include "files/safe_files.hpp"

#include <cerrno>
#include <random>
#include <system_error>

#include "base/platform.hpp"

namespace fs = std::filesystem;

namespace vintrel {

FileTooLarge::FileTooLarge(const fs::path& path, std::uintmax_t size, std::uintmax_t limit)
    : FileError(EFBIG, "'" + path_to_utf8(path) + "' is too large to read: " + std::to_string(size) +
                           " bytes, more than the limit of " + std::to_string(limit) + " bytes") {}

// ---------------------------------------------------------------------------
// Temporary files

bool is_temp_file_name(std::string_view name) {
  if (name.size() < 6 || name.front() != '.') return false;
  size_t digits = 0;
  while (digits < name.size() && name[name.size() - 1 - digits] >= '0' && name[name.size() - 1 - digits] <= '9')
    ++digits;
  if (digits == 0) return false;
  const std::string_view head = name.substr(0, name.size() - digits);
  return head.size() > 5 && head.ends_with(".tmp");
}

std::string temp_file_name(std::string_view name) {
  static std::mt19937_64 rng{std::random_device{}()};
  return "." + std::string(name) + ".tmp" + std::to_string(rng() % 1000000000ULL);
}

std::size_t remove_stale_temp_files(const fs::path& folder) {
  std::size_t removed = 0;
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = path_to_utf8(it->path().filename());
      std::error_code tec;
      if (it->is_symlink(tec)) continue;
      if (it->is_directory(tec)) {
        if (name != ".venv") pending.push_back(it->path());
      } else if (it->is_regular_file(tec) && is_temp_file_name(name)) {
        if (fs::remove(it->path(), tec)) ++removed;
      }
    }
  }
  return removed;
}

// ---------------------------------------------------------------------------
// Containment

bool is_same_or_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

OpenFolder open_folder_inside(const fs::path& root, const fs::path& folder) {
  const fs::path root_real = real_folder_path(root);
  OpenFolder out = open_folder(folder);
  if (out.real_ == root_real || !is_same_or_inside(out.real_, root_real)) throw AccessDenied();
  return out;
}

}  // namespace vintrel
