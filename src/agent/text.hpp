// Text helpers shared by the records, the settings and the child-process output.
#pragma once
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

}  // namespace vintrel
