/*
 * Decides whether a write to a project may go on, and words the refusal when it may not. An empty
 * optional means yes throughout. The overwrite check looks at the file now on disk and answers
 * with an HTTP status, while the path and size checks judge only the values passed in and give a
 * plain message. None of them writes anything or calls another, so a caller has to run each check
 * it needs before its write.
 */
#include "web/routes/save_checks.hpp"

#include <cstring>
#include <string>

#include "workspace/project_manager.hpp"
#include "projects/project_names.hpp"
#include "files/file_probe.hpp"
#include "projects/history.hpp"
#include "files/safe_files.hpp"
#include "base/text.hpp"

namespace vintrel {

std::optional<RouteAnswer> check_overwrite(const std::filesystem::path& target, const json& body) {
  RegularFile existing = RegularFile::open(target, /*follow_links=*/false);
  if (existing.status() != RegularFile::Status::ok) return std::nullopt;
  const RegularFile::Facts facts = existing.scan();
  if (!facts.text) return refusal(422, "Refusing to overwrite a binary file");
  // Without a text base_version the comparison is skipped, and the save may replace whatever text
  // is there.
  auto base = body.find("base_version");
  if (base != body.end() && base->is_string() && base->get_ref<const std::string&>() != facts.sha256)
    return refusal(409, "The file changed on disk since it was opened");
  return std::nullopt;
}

namespace {

constexpr std::size_t MAX_NAME_BYTES = 255;
constexpr std::size_t MAX_PATH_BYTES = 1024;

bool is_record_name(std::string_view name) {
  for (const char* record : {"vintrel.json", "vintrel.log", "chat_history.jsonl", "prompts.log", "context.txt"})
    if (name == record) return true;
  // The prefix is 12 bytes long, so "vintrel.log.3" leaves "3" and counts as a record, while
  // "vintrel.log.old" does not.
  if (!name.starts_with("vintrel.log.")) return false;
  const std::string_view rest = name.substr(12);
  return !rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> project_path_problem(std::string_view relative) {
  if (relative.empty()) return "A name is needed";
  if (relative.size() > MAX_PATH_BYTES) return "The path is too long (at most 1024 bytes)";
  if (!is_valid_utf8(relative)) return "The name is not valid UTF-8";
  for (const unsigned char c : relative) {
    // Has to come before the strchr below, which would also match a NUL byte, as the end of its
    // own string.
    if (c < 0x20 || c == 0x7F) return "A name cannot hold control characters";
    if (std::strchr("\\:*?\"<>|", static_cast<char>(c)))
      return std::string("A name cannot hold the character ") + static_cast<char>(c);
  }
  if (relative.front() == '/') return "The path must be relative to the project folder";
  std::size_t start = 0;
  bool top = true;
  // With <= a trailing slash still gives a last, empty part: "src/" has size 4, start becomes 4,
  // and the path is refused.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    if (part.empty()) return "The path has an empty part";
    if (part == "." || part == "..") return "The path cannot hold . or ..";
    if (part.size() > MAX_NAME_BYTES) return "A name is too long (at most 255 bytes)";
    if (is_windows_reserved_name(part)) return "\"" + std::string(part) + "\" is a name Windows reserves";
    // Not tied to the last part, so ".venv/lib" is refused too; "tools/.venv" passes here.
    if (top && part == ".venv") return "The project's environment (.venv) is Vintrel's own";
    const bool last = end == relative.size();
    // Only a path of a single part can match: "docs/context.txt" is allowed.
    if (top && last && is_record_name(part)) return std::string(part) + " is one of the project's records";
    if (is_temp_file_name(part)) return "\"" + std::string(part) + "\" is the name of a write under way";
    top = false;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> file_size_problem(std::uint64_t size) {
  // Exactly 16777216 bytes still pass. The message spells the limit out, so it must change along
  // with the constant.
  if (size <= MAX_PROJECT_FILE_BYTES) return std::nullopt;
  return "The file is too large (" + std::to_string(size) + " bytes; at most 16 MiB)";
}

}  // namespace vintrel
