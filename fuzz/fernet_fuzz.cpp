// Fernet tokens: opening any text never crashes and never opens a text that
// was not sealed with the key; sealing any bytes opens to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "providers/key_sealing.hpp"

using namespace vintrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string key = "bXlfZml4ZWRfZnV6el9rZXlfb2ZfdGhpcnR5X3R3b18=";  // 32 bytes
  static const std::string other_key = fernet::generate_key();
  const std::string input(reinterpret_cast<const char*>(data), size);

  (void)fernet::b64_decode(input);
  const auto opened = fernet::open_token(key, input);
  if (opened && fernet::open_token(other_key, input)) std::abort();  // one token, two keys

  const std::string token = fernet::make_token(key, input, 1700000000);
  const auto back = fernet::open_token(key, token);
  if (!back || *back != input) std::abort();
  if (fernet::b64_encode(*fernet::b64_decode(token)) != token) std::abort();
  if (fernet::open_token(other_key, token)) std::abort();
  return 0;
}
