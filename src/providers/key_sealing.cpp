/*
 * Seals texts with a key kept in a file and opens them again, using OpenSSL for the cipher, the
 * MAC and random bytes. encrypt() and decrypt() get the key through checked_seal_key(), which
 * leads to the file being made on first use, and then hand over to make_token() and open_token().
 * Those two share one token layout, so a change to the order or size of a part has to be made in
 * both. Sealed text that does not open comes back as it was, while a damaged key throws.
 */
#include "providers/key_sealing.hpp"
#include "base/platform.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "settings/app_settings.hpp"
#include "files/safe_files.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;

namespace vintrel {
namespace fernet {
namespace {

constexpr unsigned char VERSION_BYTE = 0x80;
constexpr size_t TIMESTAMP_SIZE = 8;
constexpr size_t IV_SIZE = 16;
constexpr size_t HMAC_SIZE = 32;
// 1 + 8 + 16 = 25 bytes; the ciphertext starts at this offset.
constexpr size_t HEADER_SIZE = 1 + TIMESTAMP_SIZE + IV_SIZE;
constexpr size_t BLOCK = 16;

// Value of a Base64 character in either alphabet, or -1.
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  // The two alphabets differ only in the characters for 62 and 63, so one decoder serves both.
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

struct Key {
  std::string signing;     // first 16 bytes
  std::string encryption;  // last 16 bytes
};

// The length is checked before slicing because AES-128 reads 16 key bytes through a bare pointer
// and cannot notice a shorter half.
Key split_key(std::string_view key) {
  auto raw = b64_decode(key);
  if (!raw) throw std::runtime_error("Fernet key is not valid URL-safe Base64");
  if (raw->size() != 32) throw std::runtime_error("Fernet key must be 32 url-safe base64-encoded bytes");
  return Key{raw->substr(0, 16), raw->substr(16, 16)};
}

// Frees the context on every way out of aes_cbc(), its throws and early returns included.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

std::array<unsigned char, HMAC_SIZE> hmac_sha256(const std::string& key, std::string_view data) {
  std::array<unsigned char, HMAC_SIZE> out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len) ||
      len != HMAC_SIZE)
    throw std::runtime_error("HMAC-SHA256 failed");
  return out;
}

// AES-128-CBC with PKCS#7 padding; std::nullopt when decryption or unpadding fails.
std::optional<std::string> aes_cbc(bool encrypting, const std::string& key, const unsigned char* iv,
                                   std::string_view input) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("cannot allocate cipher context");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, iv, encrypting ? 1 : 0) != 1)
    throw std::runtime_error("cannot initialise AES-128-CBC");
  // Padding adds 1 to 16 bytes, so one extra block is enough: 5 bytes encrypt to 16, and 16 bytes
  // to 32.
  std::string out(input.size() + BLOCK, '\0');
  int n1 = 0, n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1)
    return std::nullopt;
  // The last block is written here, behind the n1 bytes already there. When decrypting, bad
  // padding shows up at this call.
  if (EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) return std::nullopt;
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

}  // namespace

std::optional<std::string> b64_decode(std::string_view text) {
  // Same rules as the widely used non-strict decoders: unknown characters are
  // skipped, a complete padding ends the data, a dangling group is an error.
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  // Holds the bits not yet written out. For "TQ==" the values 19 and 16 make 19 * 64 + 16 = 1232,
  // and 1232 >> 4 = 77 is the byte "M".
  unsigned int acc = 0;
  int quad_pos = 0, pads = 0;
  for (unsigned char c : text) {
    if (c == '=') {
      // After two characters a group needs two "=", after three just one. A "=" that comes earlier
      // in a group is skipped.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    const int v = b64_value(c);
    if (v < 0) continue;
    // Another Base64 character after a lone "=" makes the padding count start over.
    pads = 0;
    acc = (acc << 6) | static_cast<unsigned int>(v);
    ++quad_pos;
    if (quad_pos == 2) {
      out.push_back(static_cast<char>((acc >> 4) & 0xFF));
      acc &= 0x0F;
    } else if (quad_pos == 3) {
      out.push_back(static_cast<char>((acc >> 2) & 0xFF));
      acc &= 0x03;
    } else if (quad_pos == 4) {
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      quad_pos = 0;
    }
  }
  // A group that lacks only its padding is refused too: "TQ" and "TQ=" both fail.
  if (quad_pos != 0) return std::nullopt;
  return out;
}

std::string b64_encode(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended over their neighbours' bits.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    // One byte left gives two characters and "==", two bytes give three and "=". A 32-byte key
    // thus takes 40 + 4 = 44 characters.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string generate_key() {
  std::array<unsigned char, 32> raw{};
  // Going on after a failure would build a predictable key from an unfilled buffer.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    throw std::runtime_error("the system's random source failed");
  return b64_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::string make_token(std::string_view key, std::string_view plain, std::uint64_t timestamp) {
  const Key k = split_key(key);
  std::string data;
  data.reserve(HEADER_SIZE + plain.size() + BLOCK + HMAC_SIZE);
  data.push_back(static_cast<char>(VERSION_BYTE));
  // Most significant byte first: a timestamp of 258 ends in the bytes 1 and 2.
  for (int shift = 56; shift >= 0; shift -= 8) data.push_back(static_cast<char>((timestamp >> shift) & 0xFF));
  // A new IV for each token, so sealing the same text twice gives different tokens.
  std::array<unsigned char, IV_SIZE> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1)
    throw std::runtime_error("the system's random source failed");
  data.append(reinterpret_cast<const char*>(iv.data()), iv.size());
  auto cipher = aes_cbc(true, k.encryption, iv.data(), plain);
  if (!cipher) throw std::runtime_error("AES-128-CBC encryption failed");
  data += *cipher;
  // Computed once the ciphertext is in place and before the MAC itself is appended, since it
  // covers everything in front of it.
  const auto mac = hmac_sha256(k.signing, data);
  data.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  return b64_encode(data);
}

std::optional<std::string> open_token(std::string_view key, std::string_view token) {
  const Key k = split_key(key);
  auto data = b64_decode(token);
  // The smallest token has 25 + 16 + 32 = 73 bytes, as padding gives even an empty text one block.
  // The offsets below rely on this check.
  if (!data || data->size() < HEADER_SIZE + BLOCK + HMAC_SIZE) return std::nullopt;
  if (static_cast<unsigned char>((*data)[0]) != VERSION_BYTE) return std::nullopt;
  const std::string_view signed_part(data->data(), data->size() - HMAC_SIZE);
  const auto expected = hmac_sha256(k.signing, signed_part);
  // Checked before decryption, so a token with a wrong MAC never reaches the cipher. CRYPTO_memcmp
  // takes the same time wherever the bytes differ, which memcmp does not promise.
  if (CRYPTO_memcmp(expected.data(), data->data() + signed_part.size(), HMAC_SIZE) != 0) return std::nullopt;
  const std::string_view cipher = signed_part.substr(HEADER_SIZE);
  if (cipher.size() % BLOCK != 0) return std::nullopt;
  // The IV follows the version byte and the timestamp, at offset 9.
  return aes_cbc(false, k.encryption, reinterpret_cast<const unsigned char*>(data->data()) + 1 + TIMESTAMP_SIZE,
                 cipher);
}

}  // namespace fernet

std::string _get_or_create_key() {
  const fs::path file = key_file();
  if (fs::exists(file)) return read_regular_file(file, SMALL_FILE_LIMIT);
  const std::string key = fernet::generate_key();
  // The folder may not exist yet on first use; one that is already there is no error.
  fs::create_directories(file.parent_path());
  // Owner-only from the first byte, and never half-written: a temporary file
  // with mode 0600 is renamed into place.
  write_file_atomic(file, key, fs::perms::owner_read | fs::perms::owner_write);
  return key;
}

namespace {
// Checks the seal key before use so that a damaged key file is reported as
// such, whatever the text to seal or open.
std::string checked_seal_key() {
  std::string key = _get_or_create_key();
  auto raw = fernet::b64_decode(key);
  // split_key() would refuse the same key, but its message does not say which file to look at.
  if (!raw || raw->size() != 32)
    throw std::runtime_error("Seal key file " + path_to_utf8(key_file()) +
                             " is damaged: it must hold 32 url-safe base64-encoded bytes");
  return key;
}
}  // namespace

std::string encrypt(std::string_view text) {
  if (text.empty()) return {};
  // Keeps a sealed text from being wrapped a second time; decrypt() removes just one layer.
  if (text.starts_with(SEAL_PREFIX)) return std::string(text);
  const std::string key = checked_seal_key();
  return std::string(SEAL_PREFIX) + fernet::make_token(key, text, static_cast<std::uint64_t>(std::time(nullptr)));
}

std::string decrypt(std::string_view text) {
  if (text.empty() || !text.starts_with(SEAL_PREFIX)) return std::string(text);
  const std::string key = checked_seal_key();
  auto plain = fernet::open_token(key, text.substr(SEAL_PREFIX.size()));
  // The returned text keeps its prefix, so a caller can still see that it was not opened.
  if (!plain || !is_valid_utf8(*plain)) return std::string(text);
  return *plain;
}

}  // namespace vintrel
