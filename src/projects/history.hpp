// Project history: every change to a project's files kept as a commit of a Git
// repository, so each one can be shown and undone.
//
// The repository of a project lives outside the project folder, in
// {base}/history/{name}.git (a bare repository that is given the project
// folder as its work tree whenever it is opened), so the project folder holds
// only what the user and the model put there. Never recorded: the environment
// (.venv), PyInstaller's output and work folders (dist, build) and its build
// recipes (*.spec) at the top, __pycache__ folders and compiled Python files anywhere, and
// the project's own records (vintrel.json, vintrel.log, chat_history.jsonl,
// prompts.log, context.txt): an undo must never take back the cost account or
// the logs.
//
// Each commit is one entry. Its message is a summary line and a trailer line
// "Vintrel-Entry: {json}" holding the entry's kind and, for generations, the
// prompt, model, token counts and price. Kinds:
//   initial   the project as first found (first snapshot of a repository)
//   outside   changes made outside Vintrel, committed before Vintrel's own
//   generate  the files a generation wrote (also fix, for a fix-loop generation)
//   save      a file saved from the page's editor
//   restore   the project put back as it was at an earlier entry
//
// All calls are synchronous and short (an index update over a small project);
// they run on the event-loop thread and throw HistoryError on failure.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/vocabulary.hpp"

namespace vintrel {

struct HistoryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// An entry id that names no entry of the project's history.
struct HistoryEntryNotFound : HistoryError {
  using HistoryError::HistoryError;
};

// What an entry records beyond its files.
struct EntryInfo {
  std::string kind;
  std::string prompt;
  std::string model;
  long long prompt_tokens = 0;
  long long completion_tokens = 0;
  double price = 0.0;
  std::string file;           // save: the saved file's path
  std::string restored_from;  // restore: the entry restored
  // Files left out of the entry for their size ("data.bin (150.0 MB)"),
  // filled in by the recording itself.
  std::vector<std::string> skipped;
};

// The largest file an entry records; a larger one is left out, with a note
// in the entry.
inline constexpr std::uintmax_t RECORDED_FILE_LIMIT = 16 * 1024 * 1024;

// Whether Vintrel never records (nor restores, nor shows among the user's
// files) the entry `name` at `relative` ('/'-separated, from the project
// folder): the environment (.venv), PyInstaller's dist, build and *.spec at
// the top, __pycache__ and *.pyc anywhere, any .git (so nested repositories
// are recorded as plain files), temporary files of writes cut short, and the
// project's own records at the top (vintrel.json, vintrel.log and its rotated
// copies vintrel.log.N, chat_history.jsonl, prompts.log, context.txt). The
// project's own .gitignore plays no part.
bool is_unrecorded(std::string_view relative, bool is_folder);

// {projects_root}/../history/{name}.git
std::filesystem::path history_repository_path(const std::filesystem::path& projects_root, const std::string& name);

// Commits the work tree when it differs from the newest entry, as kind
// "outside" ("initial" for the first entry of a new repository). Makes the
// repository when missing. Gives the new entry's id, or "" when nothing changed.
std::string record_outside_changes(const std::filesystem::path& repository, const std::filesystem::path& work_tree);

// Commits the work tree as an entry described by `info`. With
// `even_if_unchanged` also when no file changed (a generation that wrote
// nothing is still shown with its price); otherwise gives "" then. Gives the
// new entry's id.
std::string record_entry(const std::filesystem::path& repository, const std::filesystem::path& work_tree,
                         const EntryInfo& info, bool even_if_unchanged = true);

// The entries, newest first: id, parent (the entry before it, null for the
// first), time, kind, prompt, model, tokens, price, the files changed
// ({"path", "status"} with status added, modified, deleted, renamed; at most
// HISTORY_FILES_LISTED of them) and "file_count" (all of them). An empty
// array when the project has no history yet.
//
// Each entry costs a comparison of two trees, so one call gives at most
// `limit` entries (capped at HISTORY_PAGE_LIMIT), starting after the entry
// `before` when it is given (the next page of an earlier answer); an unknown
// `before` throws HistoryEntryNotFound.
inline constexpr std::size_t HISTORY_PAGE = 100;
inline constexpr std::size_t HISTORY_PAGE_LIMIT = 500;
inline constexpr std::size_t HISTORY_FILES_LISTED = 100;
json history_entries(const std::filesystem::path& repository, std::size_t limit = HISTORY_PAGE,
                     const std::string& before = std::string());

// The unified diff of one entry against the entry before it, per file:
// [{"path", "old_path", "status", "binary", "diff"}]. A file larger than
// DIFF_FILE_LIMIT on either side gets no diff, and a diff longer than
// DIFF_TEXT_LIMIT is cut; either way the file's item has "cut": true and a
// "note" saying so. Throws HistoryEntryNotFound for an unknown id. Touches
// only the history repository (safe on a thread of its own).
inline constexpr std::uint64_t DIFF_FILE_LIMIT = 1024 * 1024;
inline constexpr std::size_t DIFF_TEXT_LIMIT = 1024 * 1024;
// All the files of one answer together: once the diffs shown reach it, the
// remaining files are listed with "cut": true and a note, not read.
inline constexpr std::size_t DIFF_ANSWER_LIMIT = 8 * 1024 * 1024;
json entry_diff(const std::filesystem::path& repository, const std::string& id);

// Puts the work tree back as it was at entry `id`: outside changes are
// committed first, with the current content of every file the restore will
// replace (also one too large or otherwise not recorded), then the recorded
// files are written as they were (files added since are removed, except one
// too large for the history, which is left as it is and named in `kept`;
// unrecorded files such as .venv are not touched, links are not made), and
// the result is committed as a "restore" entry. Every file is first written
// to a temporary file beside it; only when all are written are they renamed
// into place (never written into an existing file, so never through a hard
// link), so a restore that fails (a full disk) changes no file.
struct RestoreResult {
  std::string entry_id;        // the new "restore" entry
  std::string requirements_before;  // requirements.txt before the restore ("" when absent)
  std::string requirements_after;   // and after it
  // Files the entry did not have that were left in place because they are
  // too large for the history (removing them would lose them).
  std::vector<std::string> kept;
};
RestoreResult restore_entry(const std::filesystem::path& repository, const std::filesystem::path& work_tree,
                            const std::string& id);

// Removes the index.lock files left in the history repositories by a program
// that was killed while recording (libgit2 names no holder in them). Only for
// a program that holds the data folder's lock. Gives the files removed.
std::vector<std::filesystem::path> remove_stale_history_locks(const std::filesystem::path& projects_root);

// Removes a project's history (with the project).
void delete_history(const std::filesystem::path& repository);

}  // namespace vintrel
