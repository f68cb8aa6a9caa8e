/*
 * Judges whether bytes are text and fingerprints them with SHA-256, either for bytes already in
 * memory or for an open regular file. RegularFile owns one descriptor and pulls bytes through
 * read_some, so read and scan share a file position and whichever runs second sees only what the
 * first left. scan feeds each chunk to the digest and to the text check, holding back a sequence
 * cut at the chunk's end until the next chunk completes it.
 */
#include "files/file_probe.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "base/text.hpp"

namespace vintrel {

namespace {
struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

Digest new_sha256() {
  Digest ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
  return ctx;
}

// Ends the digest, so the context takes no more bytes afterwards. The byte 0xA7 becomes "a7", high
// half first.
std::string finish_hex(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &len) != 1) throw std::runtime_error("SHA-256 failed");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0xF]);
  }
  return out;
}
}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Digest ctx = new_sha256();
  EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
  return finish_hex(ctx.get());
}

bool is_text_bytes(std::string_view bytes) {
  // NUL is valid UTF-8, so it needs its own test.
  return std::memchr(bytes.data(), 0, bytes.size()) == nullptr && is_valid_utf8(bytes);
}

std::size_t without_cut_sequence(std::string_view bytes) {
  // Step back over at most three continuation bytes to the lead byte of the
  // last sequence; if that sequence needs more bytes than remain, cut there.
  std::size_t i = bytes.size();
  std::size_t back = 0;
  while (i > 0 && back < 3 && (static_cast<unsigned char>(bytes[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  if (i == 0) return bytes.size();
  const auto lead = static_cast<unsigned char>(bytes[i - 1]);
  std::size_t need = 1;
  if ((lead & 0xE0) == 0xC0)
    need = 2;
  else if ((lead & 0xF0) == 0xE0)
    need = 3;
  else if ((lead & 0xF8) == 0xF0)
    need = 4;
  // For "a" E2 82, one step back reaches E2, which needs 3 bytes but has 2, so the result is 1.
  return back + 1 < need ? i - 1 : bytes.size();
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : status_(other.status_), handle_(other.handle_), error_(other.error_), size_(other.size_) {
  // Leaves one owner, so the descriptor is closed once.
  other.handle_ = -1;
}

RegularFile::~RegularFile() {
  if (handle_ != -1) close_handle();
}

std::string RegularFile::read(std::size_t limit) {
  std::string out;
  if (handle_ == -1) return out;
  // A reported size of 0 may still hide content, so reading then starts with 65536 bytes; a full
  // buffer doubles, up to `limit`.
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, size_ ? size_ : 65536)));
  std::size_t have = 0;
  while (have < limit) {
    if (have == out.size()) out.resize(std::min(limit, out.size() * 2));
    const std::size_t n = read_some(out.data() + have, out.size() - have);
    if (n == 0) break;
    have += n;
  }
  out.resize(have);
  return out;
}

RegularFile::Facts RegularFile::scan() {
  Facts facts;
  Digest ctx = new_sha256();
  std::string carry;  // the start of a UTF-8 sequence cut by the chunk's end
  std::string chunk(256 * 1024, '\0');
  for (;;) {
    const std::size_t n = read_some(chunk.data(), chunk.size());
    if (n == 0) break;
    const std::string_view bytes(chunk.data(), n);
    facts.size += bytes.size();
    EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
    // Once the text check fails it stays failed, but size and hash still need the remaining
    // chunks.
    if (!facts.text) continue;
    std::string joined = carry;
    joined.append(bytes);
    const std::size_t whole = without_cut_sequence(joined);
    facts.text = is_text_bytes(std::string_view(joined).substr(0, whole));
    carry = joined.substr(whole);
  }
  // A sequence still incomplete at the end of the file is not valid UTF-8.
  if (!carry.empty()) facts.text = false;
  facts.sha256 = finish_hex(ctx.get());
  return facts;
}

}  // namespace vintrel
