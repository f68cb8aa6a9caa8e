// Reading zip archives that a user hands in to become a project.
//
// The archive is held whole in memory (it arrived as one request body) and
// read from its central directory. Only what plain zip tools write for a
// folder of source files is accepted: entries stored or compressed with
// deflate, no encryption, one disk. Every entry is checked before anything is
// unpacked: its name (relative, with "/" as separator, no "..", no drive, no
// control characters, nothing Windows cannot hold), its kind (files and
// folders only: links and devices are refused), its sizes against the
// limits, the compression ratio, and that its data lies inside the archive
// without overlapping another entry's. Unpacking then checks that each entry
// gives exactly its declared size and checksum.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vintrel {

// Why an archive was refused; the message says it in the user's words.
struct ZipError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ZipLimits {
  std::uint64_t max_entries = 10000;                  // files and folders together
  std::uint64_t max_file_size = 16 * 1024 * 1024;     // one file, unpacked
  std::uint64_t max_total_size = 64 * 1024 * 1024;    // all files, unpacked
  std::uint64_t max_ratio = 100;                      // unpacked size / packed size ...
  std::uint64_t ratio_floor = 1024 * 1024;            // ... checked for files above this size
  std::size_t max_name_length = 1024;                 // bytes of one entry's name
  std::size_t max_depth = 32;                         // folders in one entry's name
};

struct ZipEntry {
  std::string name;  // checked, "/"-separated, without a trailing "/"
  bool is_folder = false;
  std::uint16_t method = 0;  // 0 stored, 8 deflate
  std::uint64_t packed_size = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::uint64_t data_offset = 0;  // where the entry's data starts in the archive
};

// Reads and checks the central directory and every local header. Throws
// ZipError naming the first fault found.
std::vector<ZipEntry> read_zip_directory(std::string_view archive, const ZipLimits& limits = {});

// The bytes of one entry of `archive` (as read_zip_directory gave it),
// unpacked and checked against its size and checksum. Throws ZipError.
std::string unpack_zip_entry(std::string_view archive, const ZipEntry& entry);

// Checks one relative name of a file to be placed in a project ("/" as
// separator; a "\\" is taken as a separator too): gives it in "/" form, or
// throws ZipError saying what is wrong with it. Shared by zip and folder
// imports.
std::string checked_entry_name(std::string_view raw, const ZipLimits& limits = {});

}  // namespace vintrel
