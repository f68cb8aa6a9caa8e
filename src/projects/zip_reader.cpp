/*
 * Reads zip archives held in memory, in two steps. read_zip_directory() finds the end record,
 * walks the central directory and checks names, types, sizes and positions against the limits,
 * throwing ZipError at the first problem, so a caller gets the full list of entries or none.
 * unpack_zip_entry() then takes one of those entries with the same archive bytes and returns its
 * content after checking length and checksum. Neither writes to disk. The second relies on the
 * first for the compression method and the size limits, so entries should come from the directory
 * reader.
 */
#include "projects/zip_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>

#include "projects/project_names.hpp"
#include "base/text.hpp"

namespace vintrel {

namespace {

// Signatures as u32() reads them, lowest byte first: 0x04034b50 is the bytes 50 4B 03 04 in the
// archive, "PK" followed by 3 and 4.
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
// These sizes cover only the fixed part of each record; names, extra fields and comments follow
// and are added from their own length fields.
constexpr std::size_t END_RECORD_SIZE = 22;
constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
constexpr std::size_t LOCAL_HEADER_SIZE = 30;
// The comment's length is a 16-bit field, which bounds how far back the end record can lie.
constexpr std::size_t MAX_COMMENT = 0xFFFF;

// Zip numbers are little-endian: the bytes 34 12 give 0x1234. The casts to unsigned char stop
// bytes of 0x80 and above from being sign-extended. Nothing here checks bounds, so callers must
// first make sure that all the bytes read lie inside `b`; the same holds for u32() and u64().
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}
std::uint64_t u64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(u32(b, at)) | (static_cast<std::uint64_t>(u32(b, at + 4)) << 32);
}

std::string shown(std::string_view name) {
  // Names are shown in messages: invalid bytes and control characters are
  // replaced so the message stays one readable line.
  std::string out = utf8_replace_invalid(name.substr(0, 200));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// Reads the zip64 extended information of a central header: each value that
// the header marks with all bits set is found there, in this order.
void read_zip64_extra(std::string_view extra, bool need_size, bool need_packed, bool need_offset,
                      std::uint64_t& size, std::uint64_t& packed, std::uint64_t& offset) {
  std::size_t at = 0;
  // Extra data is a chain of records, each a 2-byte id, a 2-byte length and that many bytes. A
  // record that claims more than is left ends the search, which then fails below as a missing
  // record.
  while (at + 4 <= extra.size()) {
    const std::uint16_t id = u16(extra, at);
    const std::uint16_t len = u16(extra, at + 2);
    if (at + 4 + len > extra.size()) break;
    if (id == 0x0001) {
      std::string_view field = extra.substr(at + 4, len);
      std::size_t p = 0;
      // Values have no labels, only an order, and one that is not marked in the header takes no
      // room. If just the offset is marked, it is the first 8 bytes; taking an unmarked value
      // would shift all those after it.
      auto take = [&](std::uint64_t& v) {
        if (p + 8 > field.size()) throw ZipError("a zip64 record is cut short");
        v = u64(field, p);
        p += 8;
      };
      if (need_size) take(size);
      if (need_packed) take(packed);
      if (need_offset) take(offset);
      return;
    }
    at += 4 + len;
  }
  throw ZipError("a zip64 size is missing its record");
}

}  // namespace

// Returns the name with forward slashes and no trailing slash, or throws. Messages quote the raw
// name through shown(), so they stay readable even when the name is refused for its bytes. The
// length limit applies to the raw bytes, before any change.
std::string checked_entry_name(std::string_view raw, const ZipLimits& limits) {
  if (raw.empty()) throw ZipError("an entry has no name");
  if (raw.size() > limits.max_name_length) throw ZipError("the name '" + shown(raw) + "...' is too long");
  if (raw.find('\0') != std::string_view::npos) throw ZipError("the name '" + shown(raw) + "' holds a NUL byte");
  if (!is_valid_utf8(raw))
    throw ZipError("the name '" + shown(raw) + "' is not UTF-8 (re-pack the archive with a tool that writes UTF-8 names)");
  std::string name(raw);
  // Some Windows tools write "\" between folders; it is never part of a name.
  std::replace(name.begin(), name.end(), '\\', '/');
  // Tested after the backslashes are replaced, so "\dir" is refused just as "/dir" is.
  if (name.front() == '/') throw ZipError("the name '" + shown(raw) + "' is an absolute path");
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
    throw ZipError("the name '" + shown(raw) + "' starts with a drive letter");
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (name.empty()) throw ZipError("an entry has no name");
  std::size_t depth = 0;
  std::size_t start = 0;
  // Walks the parts between slashes. "a/b.txt" gives "a", then "b.txt", after which start is 8,
  // past the size of 7, and the loop ends. "a//b" gives an empty part and is refused.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string_view part = std::string_view(name).substr(start, end - start);
    if (part.empty()) throw ZipError("the name '" + shown(raw) + "' has an empty folder name");
    if (part == "." || part == "..") throw ZipError("the name '" + shown(raw) + "' leads outside the project ('..')");
    // Bytes of 0x80 and above pass, so names in other scripts are kept; the whole name is already
    // known to be valid UTF-8.
    for (char c : part) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f) throw ZipError("the name '" + shown(raw) + "' holds a control character");
      if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
        throw ZipError("the name '" + shown(raw) + "' holds a character Windows cannot have in a file name (" +
                       std::string(1, c) + ")");
    }
    if (is_windows_reserved_name(part))
      throw ZipError("the name '" + shown(raw) + "' uses a name Windows reserves or ends with a dot or a space");
    // The file itself counts as a level: with a max_depth of 2, "a/b" is accepted and "a/b/c"
    // refused.
    if (++depth > limits.max_depth) throw ZipError("the name '" + shown(raw) + "' lies too many folders deep");
    start = end + 1;
  }
  return name;
}

std::vector<ZipEntry> read_zip_directory(std::string_view a, const ZipLimits& limits) {
  if (a.size() < END_RECORD_SIZE) throw ZipError("this is not a zip archive (too short)");
  // The end record is the last thing in the archive, followed only by its comment.
  std::size_t end_at = std::string_view::npos;
  // The end record can start at most 22 + 65535 bytes before the end, so the search stops there
  // however large the archive is.
  const std::size_t lowest = a.size() > END_RECORD_SIZE + MAX_COMMENT ? a.size() - END_RECORD_SIZE - MAX_COMMENT : 0;
  // Searches backwards. The condition lowers `at` before the body runs, hence the + 1: an archive
  // of exactly 22 bytes starts at 1 and tests offset 0.
  for (std::size_t at = a.size() - END_RECORD_SIZE + 1; at-- > lowest;) {
    // The comment length must lead exactly to the end of the archive. Signature bytes that merely
    // occur inside a comment rarely meet that, and bytes added after the comment make the record
    // fail.
    if (u32(a, at) == END_SIGNATURE && at + END_RECORD_SIZE + u16(a, at + 20) == a.size()) {
      end_at = at;
      break;
    }
  }
  if (end_at == std::string_view::npos) throw ZipError("this is not a zip archive, or it is cut short");
  const std::uint16_t disk = u16(a, end_at + 4), cd_disk = u16(a, end_at + 6);
  const std::uint16_t disk_entries = u16(a, end_at + 8), entries = u16(a, end_at + 10);
  const std::uint32_t cd_size = u32(a, end_at + 12), cd_offset = u32(a, end_at + 16);
  // All bits set means the real value is in a zip64 end record, which is not read here. Single
  // entries may still use zip64 fields, handled below.
  if (entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF)
    throw ZipError("this zip64 archive is beyond the import limits");
  if (disk != 0 || cd_disk != 0 || disk_entries != entries) throw ZipError("archives split over several parts are not supported");
  if (entries > limits.max_entries)
    throw ZipError("the archive holds " + std::to_string(entries) + " entries; at most " +
                   std::to_string(limits.max_entries) + " are imported");
  // Added in 64 bits so that two large 32-bit values cannot wrap round and pass.
  if (static_cast<std::uint64_t>(cd_offset) + cd_size > end_at) throw ZipError("the archive's directory is damaged");

  std::vector<ZipEntry> out;
  out.reserve(entries);
  // `names` holds exact names, `folded` their lower-case forms, and `folders_needed` the
  // lower-case path of each parent folder that an entry implies.
  std::set<std::string> names, folded, folders_needed;
  std::uint64_t total = 0;
  // The bytes an entry occupies, from its local header to the end of its packed data; collected
  // for the overlap check after the loop.
  struct Range {
    std::uint64_t begin, end;
  };
  std::vector<Range> ranges;
  std::size_t at = cd_offset;
  const std::size_t cd_end = static_cast<std::size_t>(cd_offset) + cd_size;
  for (std::uint32_t i = 0; i < entries; ++i) {
    // The fixed part must fit before any field is read, as the number readers do not check bounds;
    // the variable part is checked once its lengths are known.
    if (at + CENTRAL_HEADER_SIZE > cd_end || u32(a, at) != CENTRAL_SIGNATURE)
      throw ZipError("the archive's directory is damaged");
    const std::uint16_t made_by = u16(a, at + 4);
    const std::uint16_t flags = u16(a, at + 8);
    const std::uint16_t method = u16(a, at + 10);
    const std::uint32_t crc = u32(a, at + 16);
    std::uint64_t packed = u32(a, at + 20);
    std::uint64_t size = u32(a, at + 24);
    const std::uint16_t name_len = u16(a, at + 28), extra_len = u16(a, at + 30), comment_len = u16(a, at + 32);
    const std::uint16_t start_disk = u16(a, at + 34);
    const std::uint32_t external = u32(a, at + 38);
    std::uint64_t local = u32(a, at + 42);
    if (at + CENTRAL_HEADER_SIZE + name_len + extra_len + comment_len > cd_end)
      throw ZipError("the archive's directory is damaged");
    const std::string_view raw_name = a.substr(at + CENTRAL_HEADER_SIZE, name_len);
    const std::string_view extra = a.substr(at + CENTRAL_HEADER_SIZE + name_len, extra_len);
    // Moves to the next header already here; the rest of the pass uses only the values and views
    // taken above.
    at += CENTRAL_HEADER_SIZE + name_len + extra_len + comment_len;

    // Replaces just the values marked with all bits set. This must come before the size checks and
    // the local header lookup, which need the real numbers.
    if (packed == 0xFFFFFFFF || size == 0xFFFFFFFF || local == 0xFFFFFFFF)
      read_zip64_extra(extra, size == 0xFFFFFFFF, packed == 0xFFFFFFFF, local == 0xFFFFFFFF, size, packed, local);
    if (start_disk != 0 && start_disk != 0xFFFF) throw ZipError("archives split over several parts are not supported");
    if ((flags & 0x0001) || (flags & 0x0040) || method == 99)
      throw ZipError("'" + shown(raw_name) + "' is encrypted; encrypted archives are not imported");

    ZipEntry e;
    e.name = checked_entry_name(raw_name, limits);
    // Looks at the raw name because checked_entry_name() strips the trailing slash. It also throws
    // on an empty name, so back() has a character to read.
    e.is_folder = raw_name.back() == '/' || raw_name.back() == '\\';
    // Unix tools keep the file's type in the high half of the external
    // attributes: links (and devices, pipes) are never imported.
    const unsigned host = made_by >> 8;
    // The mask keeps the type bits and drops the permissions: external attributes of 0x81A40000
    // give mode 0100644, whose type is 0100000, a regular file.
    const unsigned type = (external >> 16) & 0170000;
    // Host 3 is Unix. A type of 0 means the tool recorded none, and the entry is then judged by
    // its name alone.
    if (host == 3 && type != 0) {
      if (type == 0120000) throw ZipError("'" + shown(raw_name) + "' is a symbolic link; links are not imported");
      if (type == 0040000) {
        e.is_folder = true;
      } else if (type != 0100000) {
        throw ZipError("'" + shown(raw_name) + "' is not a regular file");
      }
    }
    // Windows marks reparse points (links) in the low half.
    if (host == 0 && (external & 0x400)) throw ZipError("'" + shown(raw_name) + "' is a link; links are not imported");
    // For host 0 the 0x10 attribute marks a directory, even when the name has no trailing slash.
    if ((external & 0x10) && host == 0) e.is_folder = true;

    if (method != 0 && method != 8)
      throw ZipError("'" + shown(raw_name) + "' uses compression method " + std::to_string(method) +
                     "; only stored and deflate entries are imported");
    if (e.is_folder && size != 0) throw ZipError("the folder entry '" + shown(raw_name) + "' holds data");
    if (size > limits.max_file_size)
      throw ZipError("'" + e.name + "' is " + std::to_string(size) + " bytes; one file may be at most " +
                     std::to_string(limits.max_file_size) + " bytes");
    // Sums the declared sizes, so an archive that is too large is refused before anything is
    // unpacked. unpack_zip_entry() later holds each entry to its declared size.
    total += size;
    if (total > limits.max_total_size)
      throw ZipError("the archive unpacks to more than " + std::to_string(limits.max_total_size) + " bytes");
    if (method == 0 && packed != size) throw ZipError("'" + e.name + "' has mismatched sizes");
    // Files up to ratio_floor are exempt, since small repetitive files compress very well. The
    // max() avoids dividing by zero. Division drops the remainder: with a max_ratio of 100, 1009
    // bytes from 10 still pass, while 1010 from 10 are refused.
    if (size > limits.ratio_floor && size / std::max<std::uint64_t>(packed, 1) > limits.max_ratio)
      throw ZipError("'" + e.name + "' expands more than " + std::to_string(limits.max_ratio) +
                     " times; it looks like a zip bomb");

    // The same name twice, or two names that differ in case only (one would
    // overwrite the other on Windows), are refused.
    if (!names.insert(e.name).second) throw ZipError("'" + e.name + "' is in the archive twice");
    if (!folded.insert(ascii_lower(e.name)).second)
      throw ZipError("'" + e.name + "' differs only in upper and lower case from another entry");
    // "Src/ui/a.txt" adds "src" and "src/ui". The comparison with file names waits until all
    // entries are read, because a file may come before or after the entry that needs a folder of
    // that name.
    for (std::size_t slash = e.name.find('/'); slash != std::string::npos; slash = e.name.find('/', slash + 1))
      folders_needed.insert(ascii_lower(e.name.substr(0, slash)));

    // The local header: same name, and, unless the sizes follow the data,
    // the same sizes and checksum.
    if (local + LOCAL_HEADER_SIZE > cd_offset || u32(a, local) != LOCAL_SIGNATURE)
      throw ZipError("'" + e.name + "' has a damaged header");
    const std::uint16_t l_flags = u16(a, local + 6);
    const std::uint16_t l_method = u16(a, local + 8);
    const std::uint16_t l_name_len = u16(a, local + 26), l_extra_len = u16(a, local + 28);
    // The method decides how the data is unpacked, so the two headers must agree on it.
    if (l_method != method || (l_flags & 0x0001)) throw ZipError("'" + e.name + "' has a damaged header");
    if (local + LOCAL_HEADER_SIZE + l_name_len + l_extra_len > cd_offset ||
        a.substr(local + LOCAL_HEADER_SIZE, l_name_len) != raw_name)
      throw ZipError("'" + e.name + "' has a damaged header (its two names differ)");
    // With flag 0x0008 set, sizes and checksum follow the data and the local fields need not hold
    // them, so the central header's values are used alone.
    if (!(l_flags & 0x0008)) {
      const std::uint32_t l_crc = u32(a, local + 14), l_packed = u32(a, local + 18), l_size = u32(a, local + 22);
      // Both local sizes with all bits set point to a local zip64 record. That record is not read;
      // the checksum is still compared.
      const bool zip64_local = l_packed == 0xFFFFFFFF && l_size == 0xFFFFFFFF;
      if (l_crc != crc || (!zip64_local && (l_packed != packed || l_size != size)))
        throw ZipError("'" + e.name + "' has mismatched sizes");
    }
    e.method = method;
    e.crc = crc;
    e.size = size;
    e.packed_size = packed;
    // Uses the local header's own extra length, which may differ from the central one; the central
    // length could put the start of the data in the wrong place.
    e.data_offset = local + LOCAL_HEADER_SIZE + l_name_len + l_extra_len;
    if (e.data_offset + packed > cd_offset) throw ZipError("'" + e.name + "' reaches past the end of its data");
    ranges.push_back(Range{local, e.data_offset + packed});
    out.push_back(std::move(e));
  }
  // Entries that share their data multiply what a small archive unpacks to.
  std::sort(ranges.begin(), ranges.end(), [](const Range& x, const Range& y) { return x.begin < y.begin; });
  // Once sorted by start, comparing neighbours is enough: if any two ranges overlap, some
  // neighbouring pair does too. A range may begin exactly where the one before it ends.
  for (std::size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].begin < ranges[i - 1].end) throw ZipError("entries of the archive overlap; it looks like a zip bomb");
  // A file and a folder of the same name cannot both be made.
  for (const auto& e : out)
    if (!e.is_folder && folders_needed.count(ascii_lower(e.name)))
      throw ZipError("'" + e.name + "' is both a file and a folder in the archive");
  return out;
}

std::string unpack_zip_entry(std::string_view a, const ZipEntry& e) {
  // Compares with what is left after the offset instead of adding the two, since a sum of large
  // 64-bit values could wrap round.
  if (e.data_offset > a.size() || e.packed_size > a.size() - e.data_offset)
    throw ZipError("'" + e.name + "' reaches past the end of the archive");
  const std::string_view packed = a.substr(e.data_offset, e.packed_size);
  std::string out;
  // Method 0 is stored data, copied as it is. Any other method is treated as deflate, which holds
  // because read_zip_directory() admits only 0 and 8.
  if (e.method == 0) {
    out.assign(packed);
  } else {
    // The buffer gets the declared size and never grows, so a stream that holds more cannot use
    // more memory than the header announced.
    out.resize(e.size);
    z_stream z{};
    // Negative window bits select raw deflate: zip entries carry no zlib header or trailer, and
    // inflate would otherwise reject the first bytes.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw ZipError("cannot start unpacking");
    // zlib takes 32-bit lengths; the limits keep every entry far below that.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(std::min<std::uint64_t>(packed.size(), std::numeric_limits<uInt>::max()));
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(std::min<std::uint64_t>(out.size(), std::numeric_limits<uInt>::max()));
    int rc = inflate(&z, Z_FINISH);
    // Output full but the stream not at its end: the data says more than the
    // header. One more byte of room tells whether anything follows.
    if (rc == Z_BUF_ERROR && z.avail_out == 0) {
      // For a declared size of 10, a stream of 10 bytes can still end here with the probe
      // untouched, while an 11th byte fills the probe and counts as damage.
      unsigned char probe = 0;
      z.next_out = &probe;
      z.avail_out = 1;
      rc = inflate(&z, Z_FINISH);
      if (z.avail_out == 0) rc = Z_DATA_ERROR;
    }
    // Nothing throws between a successful inflateInit2() and inflateEnd(), so zlib's memory is
    // released before the result is judged.
    const uLong produced = z.total_out;
    inflateEnd(&z);
    if (rc != Z_STREAM_END || produced != e.size)
      throw ZipError("'" + e.name + "' is damaged or its size does not match its header");
  }
  // The inner call gives the starting value of the checksum. Stored and inflated data both pass
  // through this check, and it covers the unpacked bytes, not the packed ones.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
  if (crc != e.crc) throw ZipError("'" + e.name + "' is damaged (its checksum does not match)");
  return out;
}

}  // namespace vintrel
