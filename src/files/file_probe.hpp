// Looking at a project file's bytes before showing or replacing them: whether
// they are text (valid UTF-8 without NUL bytes), their SHA-256 (the version
// the editor saves against), and reading at most a bounded amount.
//
// Only regular files are read: opening a FIFO or a device would block the
// event loop, so anything else counts as "not a regular file".
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vintrel {

// Lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// Text: valid UTF-8 and no NUL byte.
bool is_text_bytes(std::string_view bytes);

// Length of `bytes` without a UTF-8 sequence cut off at its end (for checking
// the first part of a longer file).
std::size_t without_cut_sequence(std::string_view bytes);

// A regular file opened for reading; closed on destruction.
class RegularFile {
 public:
  enum class Status { ok, missing, not_regular, failed };

  // Opens `path`; with follow_links false, a link (on Windows any reparse
  // point) as the last component counts as not regular. `error` gets errno
  // when the status is `failed`.
  static RegularFile open(const std::filesystem::path& path, bool follow_links);

  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&&) = delete;
  ~RegularFile();

  Status status() const { return status_; }
  int error() const { return error_; }
  std::uint64_t size() const { return size_; }
  // Reads up to `limit` bytes from the current position. Throws
  // std::system_error on a read failure.
  std::string read(std::size_t limit);

  // SHA-256 and text check of the whole rest of the file, read in chunks (the
  // file may be larger than anything worth holding in memory at once).
  struct Facts {
    std::uint64_t size = 0;
    bool text = true;
    std::string sha256;
  };
  Facts scan();

  // Hands the open descriptor (a HANDLE on Windows) over to the caller, who
  // closes it from then on; -1 when none is open.
  std::intptr_t release_handle() {
    const std::intptr_t h = handle_;
    handle_ = -1;
    return h;
  }

 private:
  RegularFile() = default;
  // The system's side (posix/safe_files.cpp, win/safe_files.cpp): one read of
  // at most `n` bytes (0 at the end; throws std::system_error) and the close.
  std::size_t read_some(char* buf, std::size_t n);
  void close_handle();
  Status status_ = Status::failed;
  // A descriptor on POSIX systems, a HANDLE on Windows; -1 when none.
  std::intptr_t handle_ = -1;
  int error_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace vintrel
