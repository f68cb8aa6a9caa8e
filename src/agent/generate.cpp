// The generate pipeline: one prompt in, the project's files, records,
// requirements and environment out.
#include "agent/generate.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "agent/config_utils.hpp"
#include "agent/core.hpp"
#include "agent/installer.hpp"
#include "agent/records.hpp"
#include "agent/text.hpp"
#include "agent/utils.hpp"

namespace vintrel {

namespace fs = std::filesystem;

bool is_excluded_folder(std::string_view rel) {
  return rel.find(".venv") != std::string_view::npos || rel.find("dist") != std::string_view::npos ||
         rel.find("__pycache__") != std::string_view::npos;
}

std::vector<std::string> list_existing_files(const fs::path& project_path) {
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
      std::string name = entry.path().filename().string();
      std::error_code type_ec;
      // is_directory follows links, so a link to a folder counts as a folder
      // (it contributes no name) but is_symlink keeps the walk out of it.
      if (entry.is_directory(type_ec)) {
        if (entry.is_symlink(type_ec)) continue;
        std::string child_rel = rel.empty() ? name : rel + "/" + name;
        if (is_excluded_folder(child_rel)) continue;  // never entered
        subfolders.emplace_back(entry.path(), std::move(child_rel));
      } else {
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

std::string assemble_generation_context(const fs::path& project_path, std::string_view client_context,
                                        std::string_view project_name) {
  std::optional<std::string> kb;
  const fs::path kb_path = project_path / "knowledgebase.txt";
  std::error_code ec;
  if (fs::exists(kb_path, ec)) kb = read_text_file_strict(kb_path);
  return generation_context(client_context, kb, project_name, list_existing_files(project_path));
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

RequirementEntries requirement_entries(const json& requirements) {
  RequirementEntries result;
  if (requirements.is_null()) return result;
  if (requirements.is_string()) {
    for (const auto& line : split_lines(requirements.get_ref<const std::string&>())) {
      std::string trimmed = strip_unicode_space(line);
      if (!trimmed.empty()) result.entries.push_back(std::move(trimmed));
    }
    return result;
  }
  if (!requirements.is_array()) {
    result.warning = "⚠️ Requirements not merged: expected a list of texts, got " + requirements.dump();
    return result;
  }
  std::string ignored;
  for (const auto& item : requirements) {
    if (item.is_string()) {
      result.entries.push_back(item.get<std::string>());
    } else {
      if (!ignored.empty()) ignored += ", ";
      ignored += item.dump();
    }
  }
  if (!ignored.empty()) result.warning = "⚠️ Requirements that are not text were left out: " + ignored;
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
  if (fs::exists(req_file, ec)) existing = read_text_file_strict(req_file);
  std::string text;
  bool first = true;
  for (const auto& entry : merge_requirements(existing, new_entries)) {
    if (!first) text += "\n";  // no line break after the last entry
    text += entry;
    first = false;
  }
  write_file_atomic(req_file, to_text_mode(text));
}

}  // namespace vintrel
