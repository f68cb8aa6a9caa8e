// Building blocks of the generate pipeline (ProjectManager::create_or_update_project):
// the generation context, the existing-files walk, file contents of a reply and
// the requirements merge. Kept apart from the operation so they can be tested
// and measured on their own.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "generation/source_context.hpp"
#include "base/vocabulary.hpp"

namespace vintrel {

// PyInstaller's work folder inside a project (the build's --workpath).
inline constexpr std::string_view PYINSTALLER_WORK_FOLDER = "build";

// Whether a folder, given by its path relative to the project folder, is left
// out of the existing-files list: its relative path contains ".venv", "dist" or
// "__pycache__" (case-sensitive substring), or it is PyInstaller's work folder
// at the top of the project.
bool is_excluded_folder(std::string_view relative_path);

// Bare names of the files in `project_path` and below, in walk order: a
// folder's own files in listing order, then each sub-folder depth first.
// Excluded folders are not entered, links to folders are not followed, and a
// folder that cannot be read contributes nothing. With a project name, the
// build's "{project_name}.spec" at the top of the project is left out too.
// With `patterns` (a generation that sends its sources), hidden folders and
// what the project's .vintrelignore names are left out of the list too.
std::vector<std::string> list_existing_files(const std::filesystem::path& project_path,
                                             std::string_view project_name = {},
                                             const std::vector<std::string>* patterns = nullptr);

// The generation context: the client's context, the knowledge-base section
// when `knowledge_base` is present and not empty, the name-constraint line and
// the existing-files line.
std::string generation_context(std::string_view client_context, const std::optional<std::string>& knowledge_base,
                               std::string_view project_name, const std::vector<std::string>& existing_files);

// Reads knowledgebase.txt (when anything exists there) and walks the project
// folder, then builds the generation context. Throws when the knowledge base
// cannot be read or is not valid UTF-8.
std::string assemble_generation_context(const std::filesystem::path& project_path, std::string_view client_context,
                                        std::string_view project_name,
                                        const std::vector<std::string>* patterns = nullptr);

// The sources part of a generation, worked out before anything is recorded:
// the project's exclusion patterns, the earlier prompts, and the selection
// within the provider's limits. The size of the context without sources
// counts against the limit; it is estimated with every record named in the
// file list (whether or not this generation has made it yet), so the page's
// preview and the generation choose the same files.
struct SourcePlan {
  std::vector<std::string> patterns;
  std::string earlier_prompts;
  SourceSelection selection;
};
SourcePlan plan_sources(const std::filesystem::path& projects_root, const std::filesystem::path& project_path,
                        std::string_view project_name, const std::string& prompt, std::string_view client_context,
                        const json& provider_record, const SourceOptions& options);

// Text to write for one member of a reply's "files" object:
// - text: unchanged;
// - list of texts: joined with "\n", no line break after the last;
// - a list holding anything but texts: throws std::runtime_error naming the file;
// - an object: its JSON text, indented by two spaces (a JSON file given as a value);
// - a number or true/false: its JSON text;
// - null: nullopt (nothing to write; the caller passes the member over).
std::optional<std::string> file_content_text(const std::string& name, const json& value);

// Result of reading a reply's "requirements" member.
struct RequirementEntries {
  std::vector<std::string> entries;  // texts to merge, unchanged
  std::string warning;               // non-empty when part or all of the member was not usable
};
// A list's text items are taken unchanged; items that are not text are left
// out and named in the warning. A single text is taken as its non-blank lines.
// Missing, null, empty list: no entries, no warning. Anything else: a warning.
RequirementEntries requirement_entries(const json& requirements);

// The merged requirement entries: the trimmed, non-empty lines of the existing
// file text plus `new_entries`, each distinct text once, sorted by code point.
std::vector<std::string> merge_requirements(std::string_view existing_text, const std::vector<std::string>& new_entries);

// Merges `new_entries` into `project_path`/requirements.txt and rewrites it
// (entries joined with "\n", no final line break). Throws when the existing
// file cannot be read or decoded.
void merge_requirements_file(const std::filesystem::path& project_path, const std::vector<std::string>& new_entries);

}  // namespace vintrel
