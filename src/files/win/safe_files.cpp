// Windows side of safe file access (safe_files.hpp) and of the file probe's
// regular files (file_probe.hpp).
//
// Windows has no openat: work inside a folder goes through the folder's real
// path. The folder is opened first and kept open without FILE_SHARE_DELETE,
// so while the work lasts it can be neither renamed nor removed, and the path
// checked after the open stays the folder that was checked. Every file and
// folder opened is checked after the open: GetFinalPathNameByHandleW gives
// where it really is (junctions and symbolic links resolved), and that must
// lie inside the folder it must stay in. Where a link must not be followed,
// the open uses FILE_FLAG_OPEN_REPARSE_POINT and a reparse point found there
// counts as a link. Only disk files are read or appended to: a device name
// such as CON or a named pipe is refused (GetFileType), so nothing waits.
#include "files/safe_files.hpp"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "files/file_probe.hpp"
#include "files/safe_files_system.hpp"
#include "base/platform.hpp"

namespace fs = std::filesystem;

namespace vintrel {

using namespace safe_files_system;

namespace {

int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
      return EINVAL;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

int last_errno() { return errno_of(::GetLastError()); }

// The handle `h` of an open, or NO_HANDLE with the reason in `error` when the
// system refused it.
HANDLE with_error(HANDLE h, int& error) {
  if (h != INVALID_HANDLE_VALUE && h != nullptr) return h;
  error = last_errno();
  return NO_HANDLE;
}

[[noreturn]] void throw_system_error(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (ok()) ::CloseHandle(h);
  }
  bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  HANDLE release() {
    HANDLE out = h;
    h = INVALID_HANDLE_VALUE;
    return out;
  }
};

// Every path handed to the system goes in the extended-length form when it is
// long: a project's .venv easily nests beyond MAX_PATH, which the plain form
// refuses unless the machine has long paths turned on.
std::wstring long_form(const fs::path& path) { return extended_length_path(path); }

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A folder opened for work inside it: it cannot be renamed or removed while
// the handle is open (no FILE_SHARE_DELETE). Links are followed.
HANDLE open_folder_handle(const fs::path& path, DWORD extra_flags = 0) {
  return ::CreateFileW(long_form(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | extra_flags, nullptr);
}

}  // namespace

// Where an open file or folder really is, without the "\\?\" prefix.
std::optional<fs::path> safe_files_system::real_path_of(HANDLE h) {
  std::wstring buf(512, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0)
        buf = L"\\\\" + buf.substr(8);
      else if (buf.rfind(L"\\\\?\\", 0) == 0)
        buf = buf.substr(4);
      return fs::path(buf);  // wide text
    }
    buf.resize(n + 1);
  }
  return std::nullopt;
}

namespace {

bool attributes_of(HANDLE h, DWORD& attributes, std::uint64_t* size = nullptr) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return false;
  attributes = info.dwFileAttributes;
  if (size) *size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return true;
}

const char* kind_name(HANDLE h, DWORD attributes) {
  switch (::GetFileType(h)) {
    case FILE_TYPE_PIPE: return "a pipe";
    case FILE_TYPE_CHAR: return "a character device";
    default: break;
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a link";
  return "not a file";
}

// Whether the open handle is a plain disk file (not a folder, device, pipe
// or reparse point).
bool is_regular(HANDLE h, DWORD& attributes, std::uint64_t* size = nullptr) {
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    attributes = 0;
    return false;
  }
  if (!attributes_of(h, attributes, size)) return false;
  return !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
}

}  // namespace

std::string safe_files_system::read_open_file(HANDLE h, const fs::path& path, std::uintmax_t limit) {
  DWORD attributes = 0;
  std::uint64_t size = 0;
  if (!is_regular(h, attributes, &size)) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) throw_file_error(EISDIR, path);
    throw FileError(EINVAL, "'" + path_to_utf8(path) + "' is not a regular file (" + kind_name(h, attributes) + ")");
  }
  if (size > limit) throw FileTooLarge(path, size, limit);
  std::string out;
  out.reserve(static_cast<size_t>(size));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) throw_file_error(last_errno(), path);
    if (n == 0) return out;
    out.append(buf, n);
    // The file may grow while it is read.
    if (out.size() > limit) throw FileTooLarge(path, out.size(), limit);
  }
}

namespace {

HANDLE open_for_reading(const fs::path& path, bool follow_links) {
  return ::CreateFileW(long_form(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

fs::path real_root(const fs::path& root) {
  Handle h(open_folder_handle(root));
  if (!h.ok()) throw_file_error(last_errno(), root);
  const auto real = real_path_of(h.h);
  if (!real) throw_file_error(last_errno(), root);
  return *real;
}

// A name of one component that names nothing but a file in the folder: no
// separator, no "." or "..", and no ':' (which names a drive or a file's
// alternate data stream on Windows).
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos;
}

bool write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(h, bytes.data(), chunk, &n, nullptr)) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

}  // namespace

void safe_files_system::close_handle(HANDLE h) noexcept { ::CloseHandle(h); }

HANDLE safe_files_system::open_file_for_reading(const fs::path& path, int& error) {
  return with_error(open_for_reading(path, /*follow_links=*/true), error);
}

// ---------------------------------------------------------------------------
// Folders

HANDLE safe_files_system::open_folder_for_work(const fs::path& path, int& error) {
  Handle h(with_error(open_folder_handle(path), error));
  if (!h.ok()) return NO_HANDLE;
  DWORD attributes = 0;
  if (!attributes_of(h.h, attributes)) {
    error = last_errno();
    return NO_HANDLE;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    error = ENOTDIR;
    return NO_HANDLE;
  }
  return h.release();
}

OpenFolder open_subfolder(const OpenFolder& base, const fs::path& relative, bool make_missing) {
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) throw AccessDenied();
  // One component at a time, each opened from the real path of the folder
  // reached so far (held open, so it stays where it was checked) and checked
  // where it really is before the next one.
  Handle current(::CreateFileW(long_form(base.real_).c_str(),
                               FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!current.ok()) throw_file_error(last_errno(), base.path_);
  fs::path shown = base.path_;
  fs::path real = base.real_;
  for (const auto& part : relative) {
    const std::string name = path_to_utf8(part);
    if (name.empty() || name == ".") continue;
    if (name.find(':') != std::string::npos) throw AccessDenied();
    shown /= part;
    // ".." goes to the parent of the real folder reached so far; the check
    // below keeps it from climbing out of `base`.
    const fs::path next_path = name == ".." ? real.parent_path() : real / part;
    Handle next(open_folder_handle(next_path));
    if (!next.ok() && make_missing && name != ".." && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
      if (!::CreateDirectoryW(long_form(next_path).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        throw_file_error(last_errno(), shown);
      next.h = open_folder_handle(next_path);
    }
    if (!next.ok()) throw_file_error(last_errno(), shown);
    DWORD attributes = 0;
    if (!attributes_of(next.h, attributes)) throw_file_error(last_errno(), shown);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) throw_file_error(ENOTDIR, shown);
    const auto next_real = real_path_of(next.h);
    // Checked on the open handle: whatever a link pointed to at lookup, this
    // is the folder every later step works in.
    if (!next_real || !is_same_or_inside(*next_real, base.real_)) throw AccessDenied();
    real = *next_real;
    ::CloseHandle(current.release());
    current.h = next.release();
  }
  OpenFolder out;
  out.fd_ = current.release();
  out.path_ = relative.empty() ? base.path_ : shown;
  out.real_ = real;
  return out;
}

// ---------------------------------------------------------------------------
// Writing

namespace {
// Virus scanners, the search indexer and synchronising folders open a fresh
// file for a moment; the rename then fails with access denied or a sharing
// violation. Such a failure is tried again for up to about half a second
// (a short wait, and only on this rare path); any other failure is final.
bool replace_with_retries(const fs::path& from, const fs::path& to) {
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(long_form(from).c_str(), long_form(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return true;
    const DWORD err = ::GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt >= 9) {
      ::SetLastError(err);
      return false;
    }
    ::Sleep(static_cast<DWORD>(10 + attempt * 10));
  }
}
}  // namespace

std::string prepare_file_in(const OpenFolder& folder, const std::string& name, std::string_view content,
                            fs::perms mode, ExistingMode /*existing*/) {
  const fs::path shown = folder.path() / path_from_utf8(name);
  auto fail = [&](int err) { throw_system_error(err, "cannot write " + path_to_utf8(shown)); };
  if (!is_plain_name(name)) fail(name.find(':') != std::string::npos ? EINVAL : EISDIR);
  const fs::path target = folder.real_path() / path_from_utf8(name);
  const DWORD old = ::GetFileAttributesW(long_form(target).c_str());
  if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_DIRECTORY) && !(old & FILE_ATTRIBUTE_REPARSE_POINT))
    fail(EISDIR);
  const std::string tmp_name = temp_file_name(name);
  const fs::path tmp = folder.real_path() / path_from_utf8(tmp_name);
  // A file for its owner only (the key files) is created with its owner-only
  // access list, so no other user can read it at any moment.
  const CreationSecurity security(static_cast<unsigned>(mode));
  if (security.failed()) fail(EACCES);
  Handle h(::CreateFileW(long_form(tmp).c_str(), GENERIC_WRITE | DELETE, 0,
                         static_cast<SECURITY_ATTRIBUTES*>(security.attributes()), CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) fail(last_errno());
  auto fail_tmp = [&](int err) {
    ::CloseHandle(h.release());
    ::DeleteFileW(long_form(tmp).c_str());
    fail(err);
  };
  const auto real = real_path_of(h.h);
  if (!real || real->parent_path() != folder.real_path()) {
    ::CloseHandle(h.release());
    ::DeleteFileW(long_form(tmp).c_str());
    throw AccessDenied();
  }
  if (!write_all(h.h, content)) fail_tmp(last_errno());
  // On disk before the rename, so a power loss leaves the old or the new file.
  if (!::FlushFileBuffers(h.h)) fail_tmp(last_errno());
  ::CloseHandle(h.release());
  return tmp_name;
}

void commit_file_in(const OpenFolder& folder, const std::string& temp_name, const std::string& name) {
  const fs::path tmp = folder.real_path() / path_from_utf8(temp_name);
  const fs::path target = folder.real_path() / path_from_utf8(name);
  // A link at the target's place is replaced, not written through. A file
  // marked read-only is replaced too (the user asked for the write), and the
  // new file takes the old one's attributes.
  const DWORD old = ::GetFileAttributesW(long_form(target).c_str());
  const bool plain_old = old != INVALID_FILE_ATTRIBUTES && !(old & FILE_ATTRIBUTE_REPARSE_POINT);
  if (plain_old && (old & FILE_ATTRIBUTE_READONLY))
    ::SetFileAttributesW(long_form(target).c_str(), old & ~FILE_ATTRIBUTE_READONLY);
  if (!replace_with_retries(tmp, target)) {
    const int err = last_errno();
    ::DeleteFileW(long_form(tmp).c_str());
    if (plain_old) ::SetFileAttributesW(long_form(target).c_str(), old);
    throw_system_error(err, "cannot replace " + path_to_utf8(folder.path() / path_from_utf8(name)));
  }
  if (plain_old && old != FILE_ATTRIBUTE_NORMAL) ::SetFileAttributesW(long_form(target).c_str(), old);
}

void discard_file_in(const OpenFolder& folder, const std::string& temp_name) noexcept {
  ::DeleteFileW(long_form(folder.real_path() / path_from_utf8(temp_name)).c_str());
}

void rename_entry_in(const OpenFolder& from, const std::string& from_name, const OpenFolder& to,
                     const std::string& to_name) {
  const std::string what = "cannot move " + path_to_utf8(from.path() / path_from_utf8(from_name)) + " to " +
                           path_to_utf8(to.path() / path_from_utf8(to_name));
  if (!is_plain_name(from_name) || !is_plain_name(to_name)) throw_system_error(EINVAL, what);
  // Without MOVEFILE_REPLACE_EXISTING the system refuses an existing target;
  // a link (reparse point) moves as itself.
  const fs::path source = from.real_path() / path_from_utf8(from_name);
  const fs::path target = to.real_path() / path_from_utf8(to_name);
  if (!::MoveFileExW(long_form(source).c_str(), long_form(target).c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    throw_system_error(err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS ? EEXIST : errno_of(err), what);
  }
}

void remove_file_in(const OpenFolder& folder, const std::string& name) {
  const fs::path shown = folder.path() / path_from_utf8(name);
  if (!is_plain_name(name)) throw_system_error(EINVAL, "cannot remove " + path_to_utf8(shown));
  const fs::path target = folder.real_path() / path_from_utf8(name);
  const DWORD attributes = ::GetFileAttributesW(long_form(target).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  // A directory link (junction or symbolic link) is removed as a folder
  // entry; its target is never entered.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    throw_system_error(EISDIR, "cannot remove " + path_to_utf8(shown));
  const BOOL ok = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(long_form(target).c_str())
                                                          : ::DeleteFileW(long_form(target).c_str());
  if (!ok && ::GetLastError() != ERROR_FILE_NOT_FOUND)
    throw_system_error(last_errno(), "cannot remove " + path_to_utf8(shown));
}

namespace {
constexpr DWORD APPEND_ACCESS = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

void append_open_file(Handle& h, std::string_view bytes, const fs::path& shown_path) {
  DWORD attributes = 0;
  if (!is_regular(h.h, attributes))
    throw FileError(EINVAL, "'" + path_to_utf8(shown_path) + "' is not a regular file (" + kind_name(h.h, attributes) +
                                ")");
  if (!write_all(h.h, bytes)) throw_file_error(last_errno(), shown_path);
}
}  // namespace

void append_file_in(const OpenFolder& folder, const std::string& name, std::string_view bytes,
                    const fs::path& shown_path) {
  if (!is_plain_name(name)) throw_file_error(EINVAL, shown_path);
  const fs::path target = folder.real_path() / path_from_utf8(name);
  Handle h(::CreateFileW(long_form(target).c_str(), APPEND_ACCESS, SHARE_ALL, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) throw_file_error(last_errno(), shown_path);
  append_open_file(h, bytes, shown_path);
}

fs::path real_folder_path(const fs::path& folder) { return real_root(folder); }

HANDLE safe_files_system::open_existing_for_append(const fs::path& path, int& error) {
  return with_error(::CreateFileW(long_form(path).c_str(), APPEND_ACCESS, SHARE_ALL, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
                    error);
}

void safe_files_system::append_to_open_file(HANDLE h, std::string_view bytes, const fs::path& shown_path) {
  Handle handle(h);
  append_open_file(handle, bytes, shown_path);
}

EntryKind entry_kind_in(const OpenFolder& folder, const std::string& name, std::uintmax_t* size) {
  if (!is_plain_name(name)) return EntryKind::missing;
  const fs::path target = folder.real_path() / path_from_utf8(name);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(long_form(target).c_str(), GetFileExInfoStandard, &data)) return EntryKind::missing;
  if (size) *size = (static_cast<std::uintmax_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::link;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::folder;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::other;
  return EntryKind::file;
}

// ---------------------------------------------------------------------------
// Removing

namespace {
template <typename Fn>
bool for_each_entry(const fs::path& folder, Fn&& fn) {
  WIN32_FIND_DATAW data{};
  const fs::path pattern = folder / L"*";
  HANDLE find = ::FindFirstFileExW(long_form(pattern).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return false;
  do {
    const wchar_t* n = data.cFileName;
    if (n[0] == L'.' && (n[1] == L'\0' || (n[1] == L'.' && n[2] == L'\0'))) continue;
    fn(std::wstring(n), data.dwFileAttributes);
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return true;
}

void remove_entry(const fs::path& path, DWORD attributes, const fs::path& shown) {
  // Read-only files cannot be deleted until the flag is cleared.
  if (attributes & FILE_ATTRIBUTE_READONLY)
    ::SetFileAttributesW(long_form(path).c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    // A junction or a link to a folder is removed itself, never entered.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      std::vector<std::pair<std::wstring, DWORD>> entries;
      if (!for_each_entry(path, [&](std::wstring name, DWORD a) { entries.emplace_back(std::move(name), a); }))
        throw_system_error(last_errno(), path_to_utf8(shown));
      for (const auto& [name, a] : entries) remove_entry(path / name, a, shown / name);
    }
    if (!::RemoveDirectoryW(long_form(path).c_str())) throw_system_error(last_errno(), path_to_utf8(shown));
  } else if (!::DeleteFileW(long_form(path).c_str())) {
    throw_system_error(last_errno(), path_to_utf8(shown));
  }
}
}  // namespace

void remove_folder_in(const OpenFolder& parent, const std::string& name) {
  const fs::path shown = parent.path() / path_from_utf8(name);
  if (!is_plain_name(name)) throw_system_error(EINVAL, path_to_utf8(shown));
  const fs::path target = parent.real_path() / path_from_utf8(name);
  const DWORD attributes = ::GetFileAttributesW(long_form(target).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) throw_system_error(last_errno(), path_to_utf8(shown));
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    throw_system_error(ENOTDIR, path_to_utf8(shown));
  remove_entry(target, attributes, shown);
}

// ---------------------------------------------------------------------------
// Listing

bool list_folder_in(const OpenFolder& folder, FolderEntries& out) {
  return for_each_entry(folder.real_path(), [&](const std::wstring& wide, DWORD attributes) {
    std::string name = path_to_utf8(fs::path(wide));  // wide text
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      // A link to a folder counts as a folder but is not entered.
      if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) out.enter.push_back(name);
      out.dirs.push_back(std::move(name));
    } else {
      out.files.push_back(std::move(name));
    }
  });
}

// ---------------------------------------------------------------------------
// Regular files for the file probe

RegularFile RegularFile::open(const fs::path& path, bool follow_links) {
  RegularFile f;
  Handle h(open_for_reading(path, follow_links));
  if (!h.ok()) {
    const int err = last_errno();
    if (err == ENOENT || err == ENOTDIR) {
      f.status_ = Status::missing;
    } else {
      f.status_ = Status::failed;
      f.error_ = err;
    }
    return f;
  }
  DWORD attributes = 0;
  std::uint64_t size = 0;
  if (!is_regular(h.h, attributes, &size)) {
    f.status_ = Status::not_regular;
    return f;
  }
  f.handle_ = reinterpret_cast<std::intptr_t>(h.release());
  f.size_ = size;
  f.status_ = Status::ok;
  return f;
}

std::size_t RegularFile::read_some(char* buf, std::size_t n) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buf, want, &got, nullptr))
    throw std::system_error(last_errno(), std::generic_category(), "read");
  return got;
}

void RegularFile::close_handle() {
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

}  // namespace vintrel
