// Text helpers shared by the records, the settings and the child-process output.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vintrel {

// Splits at LF, CR LF and lone CR; a final line break does not add an empty line.
std::vector<std::string> split_lines(std::string_view text);
// CR LF and lone CR become LF.
std::string normalize_newlines(std::string_view text);
bool is_valid_utf8(std::string_view text);
// Offset of the first byte that does not start a valid UTF-8 sequence; npos when all is valid.
size_t invalid_utf8_offset(std::string_view text);
// Decodes UTF-8, dropping every byte that is not part of a valid sequence.
std::string utf8_drop_invalid(std::string_view bytes);
// Decodes UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_replace_invalid(std::string_view bytes);

// Line breaks as text mode writes them: CR LF on Windows, unchanged elsewhere.
std::string to_text_mode(std::string_view text);

// Removes white space from both ends of UTF-8 text. White space is the Unicode
// set (ASCII blanks and line breaks, the separators U+001C..U+001F, U+0085,
// no-break space, the U+2000 block spaces, line/paragraph separators, ...).
std::string strip_unicode_space(std::string_view text);

// The text with the ASCII letters A-Z made lower case; every other byte,
// UTF-8 sequences among them, is kept as it is.
std::string ascii_lower(std::string_view text);
// The text without the characters of `blanks` at either end (by default
// ASCII white space: space, tab, line feed, carriage return, form feed,
// vertical tab).
std::string_view trim_ascii(std::string_view text, std::string_view blanks = " \t\n\r\f\v");
// Decodes %XX escapes (and "+" as a space with `plus_as_space`, as in a query
// string). Gives nullopt for a "%" without two hexadecimal digits after it.
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space = false);

// The text with the secret, and every run of at least 8 of its characters
// in a row (a service often echoes a key shortened or with its prefix cut),
// replaced by `mask`. A secret shorter than 4 characters cannot be told
// apart from ordinary text and is left alone.
std::string mask_secret(std::string_view text, std::string_view secret, std::string_view mask = "********");

}  // namespace vintrel
