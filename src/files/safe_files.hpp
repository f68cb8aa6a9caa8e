// Safe file access: reading files without ever blocking the event loop, and
// writing, listing and removing inside a folder without leaving it.
//
// Reading: only regular files are read. A FIFO, a device or a socket named
// like a record would make a plain open or read wait for ever (and with it
// every client), so files are opened non-blocking, checked with fstat and
// only then read; what is read is capped.
//
// Writing inside a folder: the folder is opened first and its real path (links
// resolved, as the system opened it) is checked to lie inside the folder it
// must stay in; every further step works relative to the open handle, so a
// link swapped in after the check cannot redirect the write. Sub-folders are
// opened one component at a time and checked the same way; a link that stays
// inside is fine, one that leads out is refused with AccessDenied.
//
// The calls of the operating system stay behind this small interface:
// posix/safe_files.cpp (descriptors, openat) and win/safe_files.cpp (handles
// opened without following reparse points, the real path checked after the
// open with GetFinalPathNameByHandleW).
#pragma once
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/containment.hpp"
#include "files/file_error.hpp"

namespace vintrel {

// Cap for the small files Vintrel reads whole: the registry files, the seal
// key, app.config and a project's metadata file.
inline constexpr std::uintmax_t SMALL_FILE_LIMIT = 1024 * 1024;
// Cap for a project file read for the editor or the generation context.
inline constexpr std::uintmax_t PROJECT_FILE_LIMIT = 16 * 1024 * 1024;
inline constexpr std::uintmax_t NO_SIZE_LIMIT = std::numeric_limits<std::uintmax_t>::max();

// A file bigger than the cap that applies to it.
struct FileTooLarge : FileError {
  FileTooLarge(const std::filesystem::path& path, std::uintmax_t size, std::uintmax_t limit);
};

// Reads a whole regular file, at most `limit` bytes. Throws FileError when it
// cannot be opened (e.g. "[Errno 2] No such file or directory: '/p/x'"), when
// it is a folder ("[Errno 21] Is a directory: ..."), when it is anything else
// but a regular file ("'/p/x' is not a regular file (a FIFO)"), and
// FileTooLarge when it holds more than `limit` bytes. Never blocks.
std::string read_regular_file(const std::filesystem::path& path, std::uintmax_t limit = NO_SIZE_LIMIT);

// Names that write_file_atomic gives its temporary files: ".{name}.tmp{digits}".
// Such a file is left behind only when a write is cut short (kill -9, power loss).
bool is_temp_file_name(std::string_view name);
std::string temp_file_name(std::string_view name);
// Removes the leftover temporary files below `folder` (not entering folders
// named .venv, nor links). Gives the number removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder);

// A folder opened for work inside it.
class OpenFolder {
 public:
#ifdef _WIN32
  using Handle = void*;  // a HANDLE
  static constexpr Handle NO_HANDLE = nullptr;
#else
  using Handle = int;  // a descriptor
  static constexpr Handle NO_HANDLE = -1;
#endif
  OpenFolder() = default;
  OpenFolder(OpenFolder&& other) noexcept;
  OpenFolder& operator=(OpenFolder&& other) noexcept;
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder();

  const std::filesystem::path& path() const { return path_; }       // as the caller named it
  const std::filesystem::path& real_path() const { return real_; }  // where it really is
  Handle native_handle() const { return fd_; }

 private:
  friend OpenFolder open_folder_inside(const std::filesystem::path&, const std::filesystem::path&);
  friend OpenFolder open_subfolder(const OpenFolder&, const std::filesystem::path&, bool);
  friend OpenFolder open_folder(const std::filesystem::path&);
  Handle fd_ = NO_HANDLE;
  std::filesystem::path path_, real_;
};

// Opens a folder (links followed) without any containment check.
OpenFolder open_folder(const std::filesystem::path& folder);

// Opens `folder` (links followed) and checks that its real path lies strictly
// inside the real path of `root`. Throws AccessDenied when it does not, and
// FileError when the folder cannot be opened (missing, not a folder).
OpenFolder open_folder_inside(const std::filesystem::path& root, const std::filesystem::path& folder);

// Opens the folder `relative` below `base` and checks that it is `base`
// itself or lies inside it. With `make_missing`, it goes one component at a
// time, each checked before the next is made or entered. `relative` is a relative
// path; ".." is resolved by the system, from the folder reached so far (the
// empty path gives `base` again). With `make_missing`,
// missing folders are made (each only after its parent passed the check).
// Throws AccessDenied or FileError.
OpenFolder open_subfolder(const OpenFolder& base, const std::filesystem::path& relative, bool make_missing);

// Whether `path` is `folder` or lies inside it, compared on whole components.
bool is_same_or_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

inline constexpr std::filesystem::perms DEFAULT_FILE_MODE =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read |
    std::filesystem::perms::others_read;

// Writes the whole file `name` (one path component) in `folder` through a
// temporary file and a rename, so a reader finds the old or the new content.
// A link at `name` is replaced, never written through. A new file gets
// `mode`; a file written over keeps its permission bits, with read and write
// for the owner added so that it stays usable. Throws std::system_error
// ("cannot write /p/x: No space left on device").
enum class ExistingMode { keep, replace };
void write_file_in(const OpenFolder& folder, const std::string& name, std::string_view content,
                   std::filesystem::perms mode = DEFAULT_FILE_MODE, ExistingMode existing = ExistingMode::keep);

// The two steps of write_file_in, for writing several files all or nothing
// (a restore): prepare_file_in writes `content` to a new temporary file in
// `folder` (synced, with the mode write_file_in would give `name`) and gives
// its name; commit_file_in renames it to `name` (a link there is replaced,
// never written through); discard_file_in removes it. Throw as write_file_in.
std::string prepare_file_in(const OpenFolder& folder, const std::string& name, std::string_view content,
                            std::filesystem::perms mode = DEFAULT_FILE_MODE, ExistingMode existing = ExistingMode::keep);
void commit_file_in(const OpenFolder& folder, const std::string& temp_name, const std::string& name);
void discard_file_in(const OpenFolder& folder, const std::string& temp_name) noexcept;

// Removes the file or link `name` in `folder`: never a folder, never what a
// link leads to; nothing there is fine. Throws std::system_error.
void remove_file_in(const OpenFolder& folder, const std::string& name);

// Appends to `name` in `folder`, creating it; a link or anything but a regular
// file there is refused; never blocks. Throws FileError naming `shown_path`.
void append_file_in(const OpenFolder& folder, const std::string& name, std::string_view bytes,
                    const std::filesystem::path& shown_path);

// Moves the entry `from_name` of `from` (a file, a folder or a link, which
// moves as a link) to `to_name` in `to`, both folders opened and checked as
// above. Never replaces: when something already exists at the new place the
// move fails with EEXIST and nothing changes. Throws std::system_error.
void rename_entry_in(const OpenFolder& from, const std::string& from_name, const OpenFolder& to,
                     const std::string& to_name);

// What is at `name` in `folder`, links not followed.
enum class EntryKind { missing, file, folder, link, other };
EntryKind entry_kind_in(const OpenFolder& folder, const std::string& name, std::uintmax_t* size = nullptr);

// Removes the folder `name` in `parent` with everything in it, never following
// a link (links are removed, not entered). Throws std::system_error.
void remove_folder_in(const OpenFolder& parent, const std::string& name);

// Lists one folder: sub-folders (links to folders included, see `enter`) and
// other entries. `enter` gets the sub-folders that are not links. Gives false
// when the folder cannot be read.
struct FolderEntries {
  std::vector<std::string> dirs, files, enter;
  void clear() {
    dirs.clear();
    files.clear();
    enter.clear();
  }
};
bool list_folder_in(const OpenFolder& folder, FolderEntries& out);

// The real path of a folder (links resolved); FileError when it cannot be resolved.
std::filesystem::path real_folder_path(const std::filesystem::path& folder);

// Appends to the record `file` (created when missing) when its folder's real
// path lies strictly inside `root_real` (a real path, see real_folder_path).
// A link at the file's place, a FIFO, a device or anything but a regular file
// is refused, and nothing waits. Throws AccessDenied or FileError naming `file`.
void append_file_inside(const std::filesystem::path& root_real, const std::filesystem::path& file,
                        std::string_view bytes);

// Reads `target` (links followed) when its real path lies inside the real
// path of `root`: nullopt when nothing is there; AccessDenied when it lies
// outside; FileError as read_regular_file.
std::optional<std::string> read_regular_file_inside(const std::filesystem::path& root,
                                                    const std::filesystem::path& target, std::uintmax_t limit);

// Whether anything (a link counts as what it leads to) is at `path`; a path
// that cannot be looked at counts as absent rather than throwing.
bool exists_at(const std::filesystem::path& path);

}  // namespace vintrel
