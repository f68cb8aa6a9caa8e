// Formats of the per-project records: time texts, the short number form, the
// ASCII-only JSON writer, and the entries of the logs and the context file.
// Everything here is pure text building except the small file helpers at the end.
#pragma once
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/vocabulary.hpp"

#include "base/ascii_json.hpp"
#include "base/local_time.hpp"
#include "base/text.hpp"
#include "files/file_error.hpp"

namespace vintrel {

// One project-log entry: "[{stamp}] {message}\n".
std::string log_entry(const LocalTime& t, std::string_view message);
// One chat-log line: {"timestamp": ..., "role": ..., "content": ...} and "\n".
std::string chat_entry(const LocalTime& t, const std::string& role, const std::string& content);
// One context-file entry (starts with two line breaks).
std::string context_entry(const LocalTime& t, std::string_view prompt, const std::vector<std::string>& changed_files);



// Appends bytes to a file, creating the file but never its folder. Throws
// FileError on failure.
void append_to_file(const std::filesystem::path& path, std::string_view bytes);
// Reads a whole file; throws FileError like append_to_file.
std::string read_whole_file(const std::filesystem::path& path);

}  // namespace vintrel
