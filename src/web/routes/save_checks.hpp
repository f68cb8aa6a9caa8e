// Checks a write passes before it changes a project's files: a save from the
// editor, and the file operations of the tree (new, rename, delete, upload)
// and of imports.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "web/routes/routes.hpp"

namespace vintrel {

// Looks at the file a save would replace (a link there is replaced, not
// followed, so only a regular file counts):
//  - a file whose bytes are not text (invalid UTF-8 or a NUL byte) is never
//    replaced: the editor only ever had a text with those bytes dropped, so
//    the save could only destroy data (422);
//  - with a text "base_version" in the body, a file whose SHA-256 differs was
//    changed on disk since the editor opened it (409).
// Gives the refusal, or nullopt when the save may go on.
std::optional<RouteAnswer> check_overwrite(const std::filesystem::path& target, const json& body);

// The largest file that an upload or an import puts into a project (the
// history records files up to this size).
inline constexpr std::uint64_t MAX_PROJECT_FILE_BYTES = 16 * 1024 * 1024;

// Why `relative` (components joined with '/', from the project folder) may
// not name a file or folder that the user makes, renames, moves, removes or
// uploads in a project; nullopt when it may. Refused, so that every project
// stays usable on every system and Vintrel's own files stay its own:
//  - an empty path, an absolute one, empty components, "." and "..";
//  - bytes that are not UTF-8, control characters, and \ : * ? " < > |;
//  - names Windows reserves (CON, NUL, COM1..., a trailing dot or blank);
//  - components longer than 255 bytes, paths longer than 1024;
//  - the project's environment (.venv and everything in it), its records at
//    the top (vintrel.json, vintrel.log and its rotated copies,
//    chat_history.jsonl, prompts.log, context.txt) and the temporary files of
//    writes under way.
// The text check only: the place on disk is checked when it is opened.
std::optional<std::string> project_path_problem(std::string_view relative);

// Why a file of `size` bytes may not be put into a project, or nullopt.
std::optional<std::string> file_size_problem(std::uint64_t size);

}  // namespace vintrel
