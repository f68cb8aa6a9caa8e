// What the shared part of safe file access (safe_files.cpp) asks of the
// operating system; posix/safe_files.cpp and win/safe_files.cpp provide it.
// Only those three files include this header.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "files/safe_files.hpp"

namespace vintrel::safe_files_system {

// A descriptor (POSIX) or a HANDLE (Windows); NO_HANDLE for none.
using NativeHandle = OpenFolder::Handle;
inline constexpr NativeHandle NO_HANDLE = OpenFolder::NO_HANDLE;

// ---- what each system provides ------------------------------------------
void close_handle(NativeHandle h) noexcept;
// Opens the folder at `path` (links followed) for work inside it. NO_HANDLE
// when it cannot be opened or is no folder, with the reason as an errno
// value in `error`.
NativeHandle open_folder_for_work(const std::filesystem::path& path, int& error);
// Opens the file at `path` (links followed) for reading without waiting:
// a FIFO or a device opens at once and read_open_file refuses it. NO_HANDLE
// when it cannot be opened, with the reason as an errno value in `error`.
NativeHandle open_file_for_reading(const std::filesystem::path& path, int& error);
// Where an open file or folder really is (links resolved); nullopt when
// the system cannot say, or it has been removed.
std::optional<std::filesystem::path> real_path_of(NativeHandle h);
// Reads an open regular file whole, at most `limit` bytes; FileError for a
// folder or anything but a regular file, FileTooLarge past the limit.
std::string read_open_file(NativeHandle h, const std::filesystem::path& path, std::uintmax_t limit);
// Opens the existing file at `path` for appending, without following a link
// at its place and without waiting. NO_HANDLE when it cannot be opened, with
// the reason as an errno value in `error`.
NativeHandle open_existing_for_append(const std::filesystem::path& path, int& error);
// Takes `h` over, checks that it is a regular file and appends all of
// `bytes`; FileError naming `shown_path` otherwise.
void append_to_open_file(NativeHandle h, std::string_view bytes, const std::filesystem::path& shown_path);

// ---- shared -----------------------------------------------------------------
// FileError "[Errno N] text: 'path'".
[[noreturn]] void throw_file_error(int err, const std::filesystem::path& path);

// Owns one open handle.
class OwnedHandle {
 public:
  explicit OwnedHandle(NativeHandle h) : h_(h) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (h_ != NO_HANDLE) close_handle(h_);
  }
  NativeHandle get() const { return h_; }
  NativeHandle release() { return std::exchange(h_, NO_HANDLE); }
  explicit operator bool() const { return h_ != NO_HANDLE; }

 private:
  NativeHandle h_;
};

}  // namespace vintrel::safe_files_system
