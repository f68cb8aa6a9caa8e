// The parts of safe file access that are the same on every system; the
// system calls are in posix/safe_files.cpp and win/safe_files.cpp.
#include "files/safe_files.hpp"

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "base/platform.hpp"
#include "files/safe_files_system.hpp"

namespace fs = std::filesystem;

namespace vintrel {

using namespace safe_files_system;

// The number is also kept in FileError::code, which lets append_file_inside report the same error
// under another path.
void safe_files_system::throw_file_error(int err, const fs::path& path) {
  throw FileError(err, "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path_to_utf8(path) + "'");
}

FileTooLarge::FileTooLarge(const fs::path& path, std::uintmax_t size, std::uintmax_t limit)
    : FileError(EFBIG, "'" + path_to_utf8(path) + "' is too large to read: " + std::to_string(size) +
                           " bytes, more than the limit of " + std::to_string(limit) + " bytes") {}

// ---------------------------------------------------------------------------
// Reading

std::string read_regular_file(const fs::path& path, std::uintmax_t limit) {
  int error = 0;
  const OwnedHandle file(open_file_for_reading(path, error));
  if (!file) throw_file_error(error, path);
  return read_open_file(file.get(), path, limit);
}

std::optional<std::string> read_regular_file_inside(const fs::path& root, const fs::path& target,
                                                    std::uintmax_t limit) {
  // Resolved first, because the opened file's real path has no links left and is compared with it
  // component by component.
  const fs::path root_real = real_folder_path(root);
  int error = 0;
  const OwnedHandle file(open_file_for_reading(target, error));
  if (!file) {
    // A dangling link leads nowhere: nothing is there.
    if (error == ENOENT) return std::nullopt;
    throw_file_error(error, target);
  }
  // Checked on the open handle, so a link swapped in after a check cannot
  // lead the read out of the folder.
  const auto real = real_path_of(file.get());
  // An unknown real path is refused too. The root itself needs its own test, since
  // is_same_or_inside accepts equality.
  if (!real || *real == root_real || !is_same_or_inside(*real, root_real)) throw AccessDenied();
  return read_open_file(file.get(), target, limit);
}

// ---------------------------------------------------------------------------
// Temporary files

bool is_temp_file_name(std::string_view name) {
  // Accepts what temp_file_name builds: ".a.txt.tmp42" loses its 2 digits and leaves ".a.txt.tmp".
  // ".tmp42" leaves only ".tmp", with no name in it, and is refused.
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
  // The remainder gives one to nine digits, the ending is_temp_file_name looks for.
  return "." + std::string(name) + ".tmp" + std::to_string(rng() % 1000000000ULL);
}

// Goes by name and not by age, so it must not run while a prepared file still waits for
// commit_file_in. A folder that cannot be listed is passed over without an error.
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
      // Links are skipped before the folder test, which would follow them and could take the walk
      // outside `folder`.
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
// Folders

OpenFolder::OpenFolder(OpenFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, NO_HANDLE)), path_(std::move(other.path_)), real_(std::move(other.real_)) {}
OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed before the new one is taken; open_subfolder relies on this
    // as it replaces the current folder at each step down.
    if (fd_ != NO_HANDLE) close_handle(fd_);
    fd_ = std::exchange(other.fd_, NO_HANDLE);
    path_ = std::move(other.path_);
    real_ = std::move(other.real_);
  }
  return *this;
}
OpenFolder::~OpenFolder() {
  if (fd_ != NO_HANDLE) close_handle(fd_);
}

OpenFolder open_folder(const fs::path& folder) {
  int error = 0;
  OwnedHandle h(open_folder_for_work(folder, error));
  if (!h) throw_file_error(error, folder);
  const auto real = real_path_of(h.get());
  // An open folder with no real path, such as one removed meanwhile, is reported as missing.
  if (!real) throw_file_error(ENOENT, folder);
  OpenFolder out;
  out.fd_ = h.release();
  out.path_ = folder;
  out.real_ = *real;
  return out;
}

// ---------------------------------------------------------------------------
// Writing

void write_file_in(const OpenFolder& folder, const std::string& name, std::string_view content, fs::perms mode,
                   ExistingMode existing) {
  // The temporary file is complete before the rename begins, so a failed write leaves the old file
  // untouched.
  commit_file_in(folder, prepare_file_in(folder, name, content, mode, existing), name);
}

// `root_real` must already be resolved, as it is compared as given. The file must lie in a folder
// below the root: with root /p, /p/logs/a.log is accepted and /p/a.log is refused.
void append_file_inside(const fs::path& root_real, const fs::path& file, std::string_view bytes) {
  // The usual case, a record that exists: opened without following a link at
  // its place, then its folder checked on the open handle.
  int error = 0;
  OwnedHandle existing(open_existing_for_append(file, error));
  if (existing) {
    const auto real = real_path_of(existing.get());
    if (!real || real->parent_path() == root_real || !is_same_or_inside(real->parent_path(), root_real))
      throw AccessDenied();
    // Ownership passes with the handle, which append_to_open_file closes.
    append_to_open_file(existing.release(), bytes, file);
    return;
  }
  // Only a missing file leads on to creating one; other errors end here.
  if (error != ENOENT) throw_file_error(error, file);
  // A new record: its folder is opened and checked first, so nothing is made
  // outside.
  OpenFolder folder;
  try {
    folder = open_folder(file.parent_path());
  } catch (const FileError& e) {
    // Same error number, but naming the file the caller asked for instead of its folder.
    throw_file_error(e.code, file);
  }
  if (folder.real_path() == root_real || !is_same_or_inside(folder.real_path(), root_real)) throw AccessDenied();
  append_file_in(folder, path_to_utf8(file.filename()), bytes, file);
}

// ---------------------------------------------------------------------------
// Containment

bool is_same_or_inside(const fs::path& path, const fs::path& folder) {
  // Compares whole components, so for folder /p/a the path /p/a/x is inside but /p/ab is not.
  // Nothing is resolved here, so callers pass real paths.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Follows links, so a dangling link counts as absent, and so does a path that cannot be examined.
bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

OpenFolder open_folder_inside(const fs::path& root, const fs::path& folder) {
  const fs::path root_real = real_folder_path(root);
  OpenFolder out = open_folder(folder);
  // Tested on the folder already opened, so the handle returned is the one that passed. The root
  // itself is refused.
  if (out.real_ == root_real || !is_same_or_inside(out.real_, root_real)) throw AccessDenied();
  return out;
}

}  // namespace vintrel
