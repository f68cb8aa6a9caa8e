// Sealing of API keys: the seal key file config/.crypt_key and Fernet tokens.
//
// A sealed text is "enc:" followed by a Fernet token (version 0x80, 64-bit
// big-endian timestamp, 16-byte IV, AES-128-CBC ciphertext with PKCS#7
// padding, HMAC-SHA256 over all of it; URL-safe Base64 with padding), so that
// any other Fernet implementation opens our tokens and we open theirs.
//
// How failures surface:
//  - encrypt/decrypt throw std::runtime_error when the seal key file exists
//    but does not decode to a 32-byte key ("Seal key file ... is damaged: ...");
//    the file is left in place.
//  - They throw std::filesystem::filesystem_error / std::system_error when the
//    key file cannot be read or the config folder / key file cannot be written.
//  - A sealed text that does not open is never an error: decrypt gives the
//    input back unchanged.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vintrel {

// Prefix that marks a sealed text.
inline constexpr std::string_view SEAL_PREFIX = "enc:";

// Gives the seal key (the 44 Base64 characters of the key file, as read). When
// config/.crypt_key does not exist, makes a new random key and writes it
// (owner-only permissions, through a temporary file and a rename, no line
// break). Nothing is cached: every call reads the file.
std::string _get_or_create_key();

// Empty text -> empty text (the key file is not touched); a text that already
// begins with "enc:" -> unchanged; otherwise "enc:" + a new Fernet token over
// the text's bytes.
std::string encrypt(std::string_view text);

// Empty text or a text without "enc:" -> unchanged (no key file is made).
// Otherwise opens the token behind the prefix; any failure to open (bad
// Base64, wrong version, short token, HMAC mismatch, bad padding, not UTF-8,
// another key) gives the input back unchanged. Token age is not checked.
std::string decrypt(std::string_view text);

namespace fernet {
// Lenient URL-safe Base64 decoding as the common Fernet implementations do it:
// both alphabets are accepted, other characters are skipped, decoding stops at
// complete padding; an incomplete final group is an error (std::nullopt).
std::optional<std::string> b64_decode(std::string_view text);
std::string b64_encode(std::string_view bytes);  // URL-safe, with padding

// A new random Fernet key (44 characters).
std::string generate_key();
// Makes a token with the given 44-character key and timestamp. Throws
// std::runtime_error when the key does not decode to 32 bytes.
std::string make_token(std::string_view key, std::string_view plain, std::uint64_t timestamp);
// Opens a token; std::nullopt when it does not open. Throws std::runtime_error
// when the key does not decode to 32 bytes.
std::optional<std::string> open_token(std::string_view key, std::string_view token);
}  // namespace fernet

}  // namespace vintrel
