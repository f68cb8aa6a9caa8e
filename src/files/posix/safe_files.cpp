// POSIX side of safe file access (safe_files.hpp): descriptors, openat and
// /proc/self/fd for the real path of an open folder.
#include "files/safe_files.hpp"
#include "files/file_probe.hpp"
#include "files/safe_files_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

namespace vintrel {

using namespace safe_files_system;

namespace {

const char* kind_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// The descriptor `fd` of an open, or -1 with errno kept in `error`.
int with_error(int fd, int& error) {
  if (fd < 0) error = errno;
  return fd;
}

fs::path real_root(const fs::path& root) {
  std::error_code ec;
  fs::path real = fs::canonical(root, ec);
  if (ec) throw_file_error(ec.value(), root);
  return real;
}

}  // namespace

void safe_files_system::close_handle(int fd) noexcept { ::close(fd); }

int safe_files_system::open_file_for_reading(const fs::path& path, int& error) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  return with_error(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY), error);
}

// Reads an open file to its end, refusing more than `limit` bytes. The file
// is checked to be a regular file first, so reads never wait on a writer.
std::string safe_files_system::read_open_file(int fd, const fs::path& path, std::uintmax_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_file_error(errno, path);
  if (S_ISDIR(st.st_mode)) throw_file_error(EISDIR, path);
  if (!S_ISREG(st.st_mode))
    throw FileError(EINVAL, "'" + path.string() + "' is not a regular file (" + kind_name(st.st_mode) + ")");
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  if (size > limit) throw FileTooLarge(path, size, limit);
  // Regular files ignore O_NONBLOCK, but clear it anyway so no later read can
  // end early with EAGAIN.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string out;
  out.reserve(static_cast<size_t>(size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      // The file may grow while it is read.
      if (out.size() > limit) throw FileTooLarge(path, out.size(), limit);
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      throw_file_error(errno, path);
    }
  }
}

// The path of an open file or folder as the system resolved it.
std::optional<fs::path> safe_files_system::real_path_of(int fd) {
  char buf[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0) return std::nullopt;
  fs::path p(std::string(buf, static_cast<size_t>(n)));
  // A folder removed while open shows as "/x (deleted)" and lies nowhere.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// ---------------------------------------------------------------------------
// Folders

namespace {
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
}

int safe_files_system::open_folder_for_work(const fs::path& path, int& error) {
  return with_error(::open(path.c_str(), FOLDER_FLAGS), error);
}

OpenFolder open_subfolder(const OpenFolder& base, const fs::path& relative, bool make_missing) {
  if (!make_missing) {
    // One lookup by the system; the folder it ends in is checked on the open
    // handle, which is all that later steps use.
    const std::string rel = relative.empty() ? std::string(".") : relative.string();
    const fs::path shown = relative.empty() ? base.path_ : base.path_ / relative;
    if (relative.is_absolute()) throw AccessDenied();
    Fd fd(::openat(base.fd_, rel.c_str(), FOLDER_FLAGS));
    if (fd.fd < 0) throw_file_error(errno, shown);
    const auto real = real_path_of(fd.fd);
    if (!real || !is_same_or_inside(*real, base.real_)) throw AccessDenied();
    OpenFolder out;
    out.fd_ = fd.release();
    out.path_ = shown;
    out.real_ = *real;
    return out;
  }
  OpenFolder current;
  current.fd_ = ::fcntl(base.fd_, F_DUPFD_CLOEXEC, 0);
  if (current.fd_ < 0) throw_file_error(errno, base.path_);
  current.path_ = base.path_;
  current.real_ = base.real_;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name.find('/') != std::string::npos) throw AccessDenied();
    // ".." goes to the parent of the folder opened so far, as the system
    // resolves it; the check below keeps it from climbing out of `base`.
    const fs::path shown = current.path_ / name;
    int fd = ::openat(current.fd_, name.c_str(), FOLDER_FLAGS);
    if (fd < 0 && errno == ENOENT && make_missing) {
      if (::mkdirat(current.fd_, name.c_str(), 0777) != 0 && errno != EEXIST) throw_file_error(errno, shown);
      fd = ::openat(current.fd_, name.c_str(), FOLDER_FLAGS);
    }
    if (fd < 0) throw_file_error(errno, shown);
    OpenFolder next;
    next.fd_ = fd;
    next.path_ = shown;
    const auto real = real_path_of(fd);
    // Checked on the open handle: whatever a link pointed to at lookup, this
    // is the folder every later step works in.
    if (!real || !is_same_or_inside(*real, base.real_)) throw AccessDenied();
    next.real_ = *real;
    current = std::move(next);
  }
  return current;
}

// ---------------------------------------------------------------------------
// Writing

std::string prepare_file_in(const OpenFolder& folder, const std::string& name, std::string_view content,
                            fs::perms mode, ExistingMode existing) {
  const fs::path shown = folder.path() / name;
  auto fail = [&](int err) -> void {
    throw std::system_error(err, std::generic_category(), "cannot write " + shown.string());
  };
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) fail(EISDIR);
  const int dir = folder.native_handle();
  auto perms = static_cast<mode_t>(mode);
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) fail(EISDIR);
    // The old file's permission bits stay, but the owner can always read
    // and write it again (a file of mode 000 would be lost to the editor).
    if (S_ISREG(st.st_mode) && existing == ExistingMode::keep) perms = (st.st_mode & 07777) | S_IRUSR | S_IWUSR;
  }
  const std::string tmp = temp_file_name(name);
  const int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, perms);
  if (fd < 0) fail(errno);
  auto fail_tmp = [&](int err) {
    ::close(fd);
    ::unlinkat(dir, tmp.c_str(), 0);
    fail(err);
  };
  // The creation mode is filtered by the umask; set the intended bits exactly.
  if (::fchmod(fd, perms) != 0) fail_tmp(errno);
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_tmp(errno);
    }
    done += static_cast<size_t>(n);
  }
  // On disk before the rename, so a power loss leaves the old or the new file.
  if (::fsync(fd) != 0) fail_tmp(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    fail(err);
  }
  return tmp;
}

void commit_file_in(const OpenFolder& folder, const std::string& temp_name, const std::string& name) {
  const int dir = folder.native_handle();
  if (::renameat(dir, temp_name.c_str(), dir, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, temp_name.c_str(), 0);
    throw std::system_error(err, std::generic_category(), "cannot replace " + (folder.path() / name).string());
  }
}

void discard_file_in(const OpenFolder& folder, const std::string& temp_name) noexcept {
  ::unlinkat(folder.native_handle(), temp_name.c_str(), 0);
}

void remove_file_in(const OpenFolder& folder, const std::string& name) {
  const fs::path shown = folder.path() / name;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    throw std::system_error(EINVAL, std::generic_category(), "cannot remove " + shown.string());
  if (::unlinkat(folder.native_handle(), name.c_str(), 0) != 0 && errno != ENOENT)
    throw std::system_error(errno, std::generic_category(), "cannot remove " + shown.string());
}

void rename_entry_in(const OpenFolder& from, const std::string& from_name, const OpenFolder& to,
                     const std::string& to_name) {
  const fs::path shown = from.path() / from_name;
  auto fail = [&](int err) {
    throw std::system_error(err, std::generic_category(),
                            "cannot move " + shown.string() + " to " + (to.path() / to_name).string());
  };
  for (const std::string* name : {&from_name, &to_name})
    if (name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos) fail(EINVAL);
  // The system refuses to replace an existing entry itself, so nothing made
  // there between a check and the move can be overwritten.
  if (::renameat2(from.native_handle(), from_name.c_str(), to.native_handle(), to_name.c_str(), RENAME_NOREPLACE) == 0)
    return;
  if (errno != EINVAL && errno != ENOSYS) fail(errno);
  // A file system without the no-replace move: a hard link cannot replace
  // either, but folders cannot be linked, so for them the check stands
  // just before the move.
  struct stat st {};
  if (::fstatat(to.native_handle(), to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) fail(EEXIST);
  if (::fstatat(from.native_handle(), from_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::linkat(from.native_handle(), from_name.c_str(), to.native_handle(), to_name.c_str(), 0) != 0) fail(errno);
    if (::unlinkat(from.native_handle(), from_name.c_str(), 0) != 0) fail(errno);
    return;
  }
  if (::renameat(from.native_handle(), from_name.c_str(), to.native_handle(), to_name.c_str()) != 0) fail(errno);
}

namespace {
constexpr int APPEND_FLAGS = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// Appends to an open file after checking that it is a regular file.
void append_open_file(Fd& fd, std::string_view bytes, const fs::path& shown_path) {
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) throw_file_error(errno, shown_path);
  if (!S_ISREG(st.st_mode))
    throw FileError(EINVAL, "'" + shown_path.string() + "' is not a regular file (" + kind_name(st.st_mode) + ")");
  if (const int flags = ::fcntl(fd.fd, F_GETFL); flags >= 0) ::fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_file_error(errno, shown_path);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd.release()) != 0) throw_file_error(errno, shown_path);
}
}  // namespace

void append_file_in(const OpenFolder& folder, const std::string& name, std::string_view bytes,
                    const fs::path& shown_path) {
  Fd fd(::openat(folder.native_handle(), name.c_str(), APPEND_FLAGS | O_CREAT, 0666));
  if (fd.fd < 0) throw_file_error(errno, shown_path);
  append_open_file(fd, bytes, shown_path);
}

fs::path real_folder_path(const fs::path& folder) { return real_root(folder); }

int safe_files_system::open_existing_for_append(const fs::path& path, int& error) {
  return with_error(::open(path.c_str(), APPEND_FLAGS), error);
}

void safe_files_system::append_to_open_file(int h, std::string_view bytes, const fs::path& shown_path) {
  Fd fd(h);
  append_open_file(fd, bytes, shown_path);
}

EntryKind entry_kind_in(const OpenFolder& folder, const std::string& name, std::uintmax_t* size) {
  struct stat st {};
  if (::fstatat(folder.native_handle(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::missing;
  if (size) *size = static_cast<std::uintmax_t>(st.st_size);
  if (S_ISREG(st.st_mode)) return EntryKind::file;
  if (S_ISDIR(st.st_mode)) return EntryKind::folder;
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  return EntryKind::other;
}

// ---------------------------------------------------------------------------
// Removing

namespace {
std::vector<std::string> names_in(int dir_fd, const fs::path& shown) {
  const int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) throw std::system_error(errno, std::generic_category(), shown.string());
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    const int err = errno;
    ::close(dup);
    throw std::system_error(err, std::generic_category(), shown.string());
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const char* n = entry->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    names.emplace_back(n);
  }
  ::closedir(dir);
  return names;
}

void remove_contents(int dir_fd, const fs::path& shown) {
  for (const auto& name : names_in(dir_fd, shown)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM)
      throw std::system_error(errno, std::generic_category(), (shown / name).string());
    // A folder: entered through a handle opened without following links, so
    // a link swapped in meanwhile is not followed out of the tree.
    Fd sub(::openat(dir_fd, name.c_str(), FOLDER_FLAGS | O_NOFOLLOW));
    if (sub.fd < 0) throw std::system_error(errno, std::generic_category(), (shown / name).string());
    remove_contents(sub.fd, shown / name);
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0)
      throw std::system_error(errno, std::generic_category(), (shown / name).string());
  }
}
}  // namespace

void remove_folder_in(const OpenFolder& parent, const std::string& name) {
  const fs::path shown = parent.path() / name;
  Fd fd(::openat(parent.native_handle(), name.c_str(), FOLDER_FLAGS | O_NOFOLLOW));
  if (fd.fd < 0) throw std::system_error(errno, std::generic_category(), shown.string());
  remove_contents(fd.fd, shown);
  if (::unlinkat(parent.native_handle(), name.c_str(), AT_REMOVEDIR) != 0)
    throw std::system_error(errno, std::generic_category(), shown.string());
}

// ---------------------------------------------------------------------------
// Listing

bool list_folder_in(const OpenFolder& folder, FolderEntries& out) {
  const int dup = ::fcntl(folder.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return false;
  }
  const int fd = ::dirfd(dir);
  // Reads the folder with readdir: the entry types come with the listing, so
  // only links (and file systems that give no type) cost an extra stat.
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    bool is_dir = entry->d_type == DT_DIR;
    bool is_link = entry->d_type == DT_LNK;
    struct stat st {};
    if (entry->d_type == DT_UNKNOWN && ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      is_dir = S_ISDIR(st.st_mode);
      is_link = S_ISLNK(st.st_mode);
    }
    // A link to a folder counts as a folder but is not entered.
    if (is_link) is_dir = ::fstatat(fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    if (is_dir) {
      if (!is_link) out.enter.emplace_back(name);
      out.dirs.emplace_back(name);
    } else {
      out.files.emplace_back(name);
    }
  }
  ::closedir(dir);
  return true;
}

// ---------------------------------------------------------------------------
// Regular files for the file probe

RegularFile RegularFile::open(const std::filesystem::path& path, bool follow_links) {
  RegularFile f;
  // O_NONBLOCK: a FIFO opens without waiting for a writer, and is then refused.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (!follow_links) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR)
      f.status_ = Status::missing;
    else if (err == ELOOP && !follow_links)
      f.status_ = Status::not_regular;
    else {
      f.status_ = Status::failed;
      f.error_ = err;
    }
    return f;
  }
  f.handle_ = fd;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    f.status_ = Status::failed;
    f.error_ = errno;
    return f;
  }
  if (!S_ISREG(st.st_mode)) {
    f.status_ = Status::not_regular;
    return f;
  }
  // Reads of a regular file never wait; clear the flag all the same.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  f.size_ = static_cast<std::uint64_t>(st.st_size);
  f.status_ = Status::ok;
  return f;
}

std::size_t RegularFile::read_some(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle_), buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read");
  }
}

void RegularFile::close_handle() {
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace vintrel
