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

#include "agent/types.hpp"

namespace vintrel {

// A moment of local wall-clock time, as the records show it.
struct LocalTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int microsecond = 0;
};

// Source of "now" for the records. The machine's local clock unless a test
// sets another one; setting an empty function restores the machine's clock.
using RecordClock = std::function<LocalTime()>;
void set_record_clock(RecordClock clock);
LocalTime record_now();

// "YYYY-MM-DD HH:MM:SS" (project log, context file).
std::string log_stamp(const LocalTime& t);
// "YYYY-MM-DD HH:MM:SS.ffffff", without ".ffffff" when the microsecond is 0 (metadata file).
std::string plain_time(const LocalTime& t);
// As plain_time with "T" between date and time (chat log).
std::string iso_time(const LocalTime& t);

// Fewest significant digits that read back as the same double; plain decimal
// notation with at least one decimal for 0 and magnitudes in [1e-4, 1e16),
// exponent notation ("1.5e-05", "1e+16") otherwise.
std::string short_number(double value);

// JSON text with every character outside space..tilde escaped (\n \r \t \b \f,
// otherwise \uXXXX in lower-case hex, surrogate pairs above U+FFFF), so the
// result is plain ASCII. With indent < 0 the value is written on one line with
// ", " and ": " separators; with indent >= 0 each member and element goes on a
// line of its own, indented by `indent` spaces per level, with "," and ": ".
// Numbers that are not integers use short_number. Invalid UTF-8 in a text is
// written as U+FFFD.
std::string dump_json_ascii(const json& value, int indent = -1);

// One project-log entry: "[{stamp}] {message}\n".
std::string log_entry(const LocalTime& t, std::string_view message);
// One chat-log line: {"timestamp": ..., "role": ..., "content": ...} and "\n".
std::string chat_entry(const LocalTime& t, const std::string& role, const std::string& content);
// One context-file entry (starts with two line breaks).
std::string context_entry(const LocalTime& t, std::string_view prompt, const std::vector<std::string>& changed_files);

// Line breaks as text mode writes them: CR LF on Windows, unchanged elsewhere.
std::string to_text_mode(std::string_view text);

// Failure to open, read or write a record file; what() names the system's
// error and the path, e.g. "[Errno 2] No such file or directory: '/p/vintrel.log'".
struct FileError : std::runtime_error {
  FileError(int error_number, const std::string& text) : std::runtime_error(text), code(error_number) {}
  int code;
};

// Appends bytes to a file, creating the file but never its folder. Throws
// FileError on failure.
void append_to_file(const std::filesystem::path& path, std::string_view bytes);
// Reads a whole file; throws FileError like append_to_file.
std::string read_whole_file(const std::filesystem::path& path);

}  // namespace vintrel
