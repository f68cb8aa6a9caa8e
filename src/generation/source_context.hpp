// The project's own source text for the model: which files go along with a
// generation or a fix, in which order, within the provider's context limit,
// and the block of text that carries them.
//
// A model that is not shown the current code can only write the program
// again from nothing, so every update and fix sends the files it may change.
// What never goes along: Vintrel's own records, the knowledge base (it has a
// section of its own), secrets (config.conf, .env files, key files), binary
// files, what the existing-files walk leaves out (.venv, dist, caches, the
// build's work folder), hidden folders, and what the project's own
// `.vintrelignore` names. Large data files are named with their size only.
//
// The selection is pure (candidates in, selection out) so that the request,
// the page's preview and the tests all go through the same function.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/vocabulary.hpp"

namespace vintrel {

// Defaults when a provider record does not name its limits (tokens).
inline constexpr long long DEFAULT_CONTEXT_LIMIT = 32000;
inline constexpr long long DEFAULT_OUTPUT_LIMIT = 8192;
// Bounds a provider record's limits must keep.
inline constexpr long long MIN_TOKEN_LIMIT = 256;
inline constexpr long long MAX_TOKEN_LIMIT = 100000000;

// The per-project list of further exclusions, one pattern a line.
inline constexpr std::string_view SOURCE_EXCLUDE_FILE = ".vintrelignore";

// A source file is sent only when it holds at most this many bytes.
inline constexpr std::uint64_t MAX_SOURCE_FILE_BYTES = 1024 * 1024;
// Data files (csv, json, txt, ...) above this size are named, not sent.
inline constexpr std::uint64_t MAX_DATA_FILE_BYTES = 32 * 1024;

struct TokenLimits {
  long long context_limit = DEFAULT_CONTEXT_LIMIT;  // everything sent plus the reply
  long long output_limit = DEFAULT_OUTPUT_LIMIT;    // the most the model writes in one reply
};
// The limits of a provider record ("context_limit", "output_limit"); a member
// that is missing or not a whole number in bounds gives the default.
TokenLimits provider_token_limits(const json& record);
// Text for a provider record's limits that cannot be used, or "" when they
// can (members absent or null count as defaults).
std::string token_limits_problem(const json& record);

// A rough count of tokens without asking the service: about 3.5 bytes a
// token, which is on the safe side for code and English text.
long long estimate_tokens(std::string_view text);

// One file of the project as the walk found it.
struct SourceCandidate {
  std::string path;  // relative to the project folder, '/' between components
  std::uint64_t size = 0;
  std::filesystem::file_time_type modified{};
  bool sendable = false;  // text that may go along
  std::string text;       // the file's text (line breaks normalised), when sendable
  std::string reason;     // why it is named only: "large data file", "not text", "too large", "unreadable"
};

// Walks the project folder and reads what may go along. Secrets, records and
// excluded files are not in the result at all. Every file is read through
// the project folder as resolved: a link that leads out of it is passed over.
// Throws AccessDenied when the project folder itself leads out of `projects_root`.
std::vector<SourceCandidate> collect_source_candidates(const std::filesystem::path& projects_root,
                                                       const std::filesystem::path& project_path,
                                                       std::string_view project_name);

// Whether a file (relative path, '/' between components) is never sent:
// records, knowledge base, secrets and key files, the build recipe.
bool is_never_sent(std::string_view relative_path, std::string_view project_name);

// Vintrel's own records in a project (vintrel.json, vintrel.log and its
// rotated copies, chat_history.jsonl, prompts.log, context.txt): a model's
// reply never writes them.
bool is_vintrel_record(std::string_view relative_path);

// Whether a file (relative path, '/' between components) is kept from the
// model, by its own name or by a folder on its way: never-sent names, hidden
// folders, installed packages, folders named for secrets, names with control
// characters, and the project's exclusion patterns.
bool is_excluded_path(std::string_view relative_path, std::string_view project_name,
                      const std::vector<std::string>& patterns);

// A `.vintrelignore` pattern against a relative path: '*' matches within one
// component, '**' across components, '?' one character; a pattern without '/'
// matches any component's name (so "data" leaves out a folder of that name and
// everything below it); a leading '/' anchors it at the top; a trailing '/'
// matches folders only. Lines that are empty or start with '#' are no pattern.
bool exclusion_matches(std::string_view pattern, std::string_view relative_path, bool is_folder);
std::vector<std::string> read_exclusion_patterns(const std::filesystem::path& project_path);

struct SentFile {
  std::string path;
  std::uint64_t size = 0;
  long long tokens = 0;
  std::string text;
};
struct LeftOutFile {
  std::string path;
  std::uint64_t size = 0;
  std::string reason;  // "context limit", "large data file", "not text", "too large", "unreadable"
};

struct SourceRequest {
  std::string prompt;
  // Tokens of everything else the request carries: the instructions, the
  // prompt, the client's context, the knowledge base, the earlier prompts.
  long long fixed_tokens = 0;
  // Files a traceback names (the fix loop), ranked right after main.py.
  std::vector<std::string> traceback_files;
  TokenLimits limits;
};

struct SourceSelection {
  std::vector<SentFile> files;  // in the order they go along
  std::vector<LeftOutFile> left_out;
  long long block_tokens = 0;  // the source block as sent
  long long input_tokens = 0;  // fixed_tokens plus the block
  // Tokens of the largest file likely to be written again whole (main.py and
  // the files the prompt names).
  long long largest_change_tokens = 0;
  std::string largest_change_path;
  std::string warning;  // "⚠️ ..." when that file is near or over the output limit
  std::string refusal;  // "❌ ..." when main.py alone does not fit
};

// Chooses the files that go along: main.py, the files the prompt names, the
// files of the traceback, then the most recently changed, each whole while it
// fits in what the limit leaves after the fixed part and a reserve for the
// reply (the output limit); the others are named as left out. A file is never
// cut in the middle.
SourceSelection select_sources(const std::vector<SourceCandidate>& candidates, const SourceRequest& request);

// The text appended to the generation context: a header line and a fenced
// block per file, then the files not shown with their size and reason.
// Empty when there is nothing to say.
std::string source_block(const SourceSelection& selection);

// The project's earlier prompts that changed its files (newest last, at most
// `count`, each cut to `max_chars` characters), read from its context file,
// which notes a prompt only once its files are written; as a context
// section, "" when there are none.
std::string earlier_prompts_section(const std::filesystem::path& project_path, std::size_t count = 3,
                                    std::size_t max_chars = 400);

// One line for the project log: what went along and what did not.
std::string sources_log_line(const SourceSelection& selection);

// Whether a generation carries the project's sources, and what a fix adds.
struct SourceOptions {
  bool include = false;
  std::vector<std::string> traceback_files;  // relative paths, ranked right after main.py
};

}  // namespace vintrel
