// The steps of a generation that need no model and no manager: the context
// sent along, the plan of the sources, the reply's files and requirements.
#include "generation/generation_steps.hpp"

#include <map>
#include <memory>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include "settings/app_settings.hpp"
#include "providers/event_stream.hpp"
#include "projects/history.hpp"
#include "base/platform.hpp"
#include "providers/ai_provider.hpp"
#include "python/installer.hpp"
#include "projects/records.hpp"
#include "files/safe_files.hpp"
#include "generation/source_context.hpp"
#include "projects/spending.hpp"
#include "base/text.hpp"
#include "python/venv.hpp"

namespace fs = std::filesystem;

namespace vintrel {

bool is_excluded_folder(std::string_view rel) {
  const bool work_folder = rel.starts_with(PYINSTALLER_WORK_FOLDER) &&
                           (rel.size() == PYINSTALLER_WORK_FOLDER.size() || rel[PYINSTALLER_WORK_FOLDER.size()] == '/');
  return work_folder || rel.find(".venv") != std::string_view::npos ||
         rel.find("dist") != std::string_view::npos || rel.find("__pycache__") != std::string_view::npos;
}

std::vector<std::string> list_existing_files(const fs::path& project_path, std::string_view project_name,
                                             const std::vector<std::string>* patterns) {
  // The build recipe (<name>.spec) that PyInstaller writes beside main.py is
  // the build's, not the program's: its name is no help to the model.
  const std::string build_recipe = project_name.empty() ? std::string() : std::string(project_name) + ".spec";
  std::vector<std::string> names;
  // Explicit stack of (folder, relative path) so deep trees cannot exhaust the
  // call stack; sub-folders are pushed in reverse so they pop in listing order,
  // which gives the same order as a recursive depth-first walk.
  std::vector<std::pair<fs::path, std::string>> pending{{project_path, std::string()}};
  while (!pending.empty()) {
    auto [folder, rel] = std::move(pending.back());
    pending.pop_back();

    std::vector<std::string> files;
    std::vector<std::pair<fs::path, std::string>> subfolders;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    bool readable = !ec;
    for (; readable && it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      std::string name = path_to_utf8(entry.path().filename());
      std::error_code type_ec;
      // is_directory follows links, so a link to a folder counts as a folder
      // (it contributes no name) but is_symlink keeps the walk out of it.
      if (entry.is_directory(type_ec)) {
        if (entry.is_symlink(type_ec)) continue;
        std::string child_rel = rel.empty() ? name : rel + "/" + name;
        if (is_excluded_folder(child_rel)) continue;  // never entered
        if (patterns && (name.starts_with(".") || std::any_of(patterns->begin(), patterns->end(), [&](const auto& p) {
                           return exclusion_matches(p, child_rel, true);
                         })))
          continue;
        subfolders.emplace_back(entry.path(), std::move(child_rel));
      } else {
        if (rel.empty() && !build_recipe.empty() && name == build_recipe) continue;
        if (patterns) {
          const std::string child_rel = rel.empty() ? name : rel + "/" + name;
          if (child_rel == SOURCE_EXCLUDE_FILE ||
              std::any_of(patterns->begin(), patterns->end(),
                          [&](const auto& p) { return exclusion_matches(p, child_rel, false); }))
            continue;
        }
        files.push_back(std::move(name));
      }
    }
    // A folder whose listing failed part-way contributes nothing, like one that
    // could not be opened at all.
    if (ec || !readable) continue;
    for (auto& f : files) names.push_back(std::move(f));
    for (auto sub = subfolders.rbegin(); sub != subfolders.rend(); ++sub) pending.push_back(std::move(*sub));
  }
  return names;
}

std::string generation_context(std::string_view client_context, const std::optional<std::string>& knowledge_base,
                               std::string_view project_name, const std::vector<std::string>& existing_files) {
  std::string out(client_context);
  if (knowledge_base && !knowledge_base->empty()) {
    out += "\n\n=== PROJECT KNOWLEDGE BASE (Strict Rules) ===\n";
    out += *knowledge_base;
    out += "\n";
  }
  out += "\nPROJECT_NAME_CONSTRAINT: Keep project name '";
  out += project_name;
  out += "'.";
  out += "\nEXISTING_FILES: ";
  for (size_t i = 0; i < existing_files.size(); ++i) {
    if (i) out += ", ";
    out += existing_files[i];
  }
  return out;
}

namespace {
std::optional<std::string> read_knowledge_base(const fs::path& project_path) {
  const fs::path kb_path = project_path / "knowledgebase.txt";
  std::error_code ec;
  if (fs::exists(kb_path, ec)) return read_text_file_strict(kb_path);
  return std::nullopt;
}
}  // namespace

std::string assemble_generation_context(const fs::path& project_path, std::string_view client_context,
                                        std::string_view project_name, const std::vector<std::string>* patterns) {
  const std::optional<std::string> kb = read_knowledge_base(project_path);
  return generation_context(client_context, kb, project_name, list_existing_files(project_path, project_name, patterns));
}

SourcePlan plan_sources(const fs::path& projects_root, const fs::path& project_path, std::string_view project_name,
                        const std::string& prompt, std::string_view client_context, const json& provider_record,
                        const SourceOptions& options) {
  SourcePlan plan;
  // Checked before anything in the folder is read.
  (void)open_folder_inside(projects_root, project_path);
  plan.patterns = read_exclusion_patterns(project_path);
  plan.earlier_prompts = earlier_prompts_section(project_path);
  // The file list as the request will carry it, with every record named.
  std::vector<std::string> names = list_existing_files(project_path, project_name, &plan.patterns);
  std::erase_if(names, [](const std::string& n) { return is_vintrel_record(n); });
  for (const char* record : {"vintrel.json", "vintrel.log", "chat_history.jsonl", "prompts.log", "context.txt"})
    names.emplace_back(record);
  const std::string base = generation_context(client_context, read_knowledge_base(project_path), project_name, names);
  SourceRequest request;
  request.prompt = prompt;
  request.traceback_files = options.traceback_files;
  request.limits = provider_token_limits(provider_record);
  // Everything but the sources: the instructions, the user message with the
  // written context and the earlier prompts, and the message framing.
  request.fixed_tokens = estimate_tokens(GENERATION_INSTRUCTIONS) +
                         estimate_tokens(build_user_message(prompt, base + plan.earlier_prompts)) + 16;
  plan.selection = select_sources(collect_source_candidates(projects_root, project_path, project_name), request);
  return plan;
}

std::optional<std::string> file_content_text(const std::string& name, const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& item : value) {
      if (!item.is_string())
        throw std::runtime_error("Content of file '" + name + "' is a list holding " + item.dump() +
                                 ", which is not text");
      if (!first) out += "\n";
      out += item.get_ref<const std::string&>();
      first = false;
    }
    return out;
  }
  if (value.is_null()) return std::nullopt;
  if (value.is_object()) return value.dump(2);
  return value.dump();  // numbers, true, false
}

namespace {
// Whether a requirement says where to fetch it from rather than naming a
// package of the index: a URL ("name @ https://...", "git+https://...",
// "file:///..."), or a path ("/x", "./x", "../x", "~/x", "C:\\x"). pip would
// download or build that code while the generation runs, before the user has
// looked at anything.
bool names_a_location(std::string_view requirement) {
  const std::string text = strip_unicode_space(requirement);
  if (text.find("://") != std::string::npos || text.find('@') != std::string::npos) return true;
  if (text.starts_with("/") || text.starts_with("\\") || text.starts_with(".") || text.starts_with("~")) return true;
  return text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]));
}
}  // namespace

RequirementEntries requirement_entries(const json& requirements) {
  RequirementEntries result;
  if (requirements.is_null()) return result;
  // pip would fetch these from where they say while the generation runs.
  static const std::string LOCATION_WARNING = "⚠️ Requirements that point at a URL or a path were left out: ";
  std::string locations;
  if (requirements.is_string()) {
    std::string options;
    for (const auto& line : split_lines(requirements.get_ref<const std::string&>())) {
      std::string trimmed = strip_unicode_space(line);
      if (trimmed.starts_with("-")) {
        options += (options.empty() ? "" : ", ") + json(trimmed).dump();
        continue;
      }
      if (names_a_location(trimmed)) {
        locations += (locations.empty() ? "" : ", ") + json(trimmed).dump();
        continue;
      }
      if (!trimmed.empty()) result.entries.push_back(std::move(trimmed));
    }
    if (!options.empty()) result.warning = "⚠️ Requirements that are pip options were left out: " + options;
    if (!locations.empty()) {
      if (!result.warning.empty()) result.warning += "\n";
      result.warning += LOCATION_WARNING + locations;
    }
    return result;
  }
  if (!requirements.is_array()) {
    result.warning = "⚠️ Requirements not merged: expected a list of texts, got " + requirements.dump();
    return result;
  }
  std::string ignored, options;
  for (const auto& item : requirements) {
    if (item.is_string()) {
      const std::string& text = item.get_ref<const std::string&>();
      // An entry is one requirement: a pip option ("-r /elsewhere",
      // "--index-url ...") or a second line would let the reply decide what
      // pip reads or where it downloads from.
      if (strip_unicode_space(text).starts_with("-") || text.find_first_of("\r\n") != std::string::npos) {
        if (!options.empty()) options += ", ";
        options += json(text).dump();
        continue;
      }
      if (names_a_location(text)) {
        if (!locations.empty()) locations += ", ";
        locations += json(text).dump();
        continue;
      }
      result.entries.push_back(text);
    } else {
      if (!ignored.empty()) ignored += ", ";
      ignored += item.dump();
    }
  }
  if (!ignored.empty()) result.warning = "⚠️ Requirements that are not text were left out: " + ignored;
  if (!options.empty()) {
    if (!result.warning.empty()) result.warning += "\n";
    result.warning += "⚠️ Requirements that are pip options or hold line breaks were left out: " + options;
  }
  if (!locations.empty()) {
    if (!result.warning.empty()) result.warning += "\n";
    result.warning += LOCATION_WARNING + locations;
  }
  return result;
}

std::vector<std::string> merge_requirements(std::string_view existing_text, const std::vector<std::string>& new_entries) {
  std::vector<std::string> merged;
  for (const auto& line : split_lines(existing_text)) {
    std::string trimmed = strip_unicode_space(line);
    if (!trimmed.empty()) merged.push_back(std::move(trimmed));
  }
  merged.insert(merged.end(), new_entries.begin(), new_entries.end());
  // std::string compares as unsigned bytes, and UTF-8 byte order is code point order.
  std::sort(merged.begin(), merged.end());
  merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
  return merged;
}

void merge_requirements_file(const fs::path& project_path, const std::vector<std::string>& new_entries) {
  const fs::path req_file = project_path / "requirements.txt";
  std::string existing;
  std::error_code ec;
  if (fs::exists(req_file, ec)) existing = read_requirements_text(req_file);
  std::string text;
  bool first = true;
  for (const auto& entry : merge_requirements(existing, new_entries)) {
    if (!first) text += "\n";  // no line break after the last entry
    text += entry;
    first = false;
  }
  // UTF-8, as the model's files and the save route write it, so that the
  // file reads the same whoever wrote it last.
  write_file_atomic(req_file, to_text_mode(text));
}

}  // namespace vintrel
