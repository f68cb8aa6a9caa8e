// Writes zip archives for the tests, including the malformed and hostile ones
// an import must refuse: every field a test may want to bend is a member.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vintrel::test {

struct ZipMember {
  std::string name;
  std::string data;
  bool deflate = true;
  std::uint16_t made_by = 0x031E;          // Unix, version 3.0
  std::uint32_t external = 0100644u << 16; // a regular file, rw-r--r--
  std::uint16_t flags = 0x0800;            // UTF-8 names
  bool data_descriptor = false;            // sizes after the data (flag bit 3)
  // Overrides of what the headers say (the data stays as it is).
  std::int64_t declared_size = -1;         // central and local uncompressed size
  std::int64_t crc = -1;
  std::string local_name;                  // empty: same as name
};

// The archive's bytes; each member's data deflated (raw deflate, level 9)
// unless `deflate` is false.
std::string make_zip(const std::vector<ZipMember>& members);

// A member that is a symbolic link to `target`.
ZipMember zip_link(const std::string& name, const std::string& target);

}  // namespace vintrel::test
