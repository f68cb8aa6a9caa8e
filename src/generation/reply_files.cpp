#include "generation/reply_files.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "base/platform.hpp"
#include "base/text.hpp"
#include "files/containment.hpp"
#include "files/safe_files.hpp"
#include "generation/generation_steps.hpp"
#include "generation/source_context.hpp"
#include "projects/project_names.hpp"

namespace fs = std::filesystem;

namespace vintrel {

namespace {

bool has_control_character(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

// Whether a path relative to the project ('/' between components, any case)
// is Vintrel's to write: a record, or the environment or something in it.
bool is_kept_by_vintrel(std::string relative) {
  // Compared in lower case: Windows' file names ignore case.
  for (char& c : relative) c = c == '\\' ? '/' : c;
  relative = ascii_lower(relative);
  return is_vintrel_record(relative) || relative == ".venv" || relative.starts_with(".venv/");
}

// One file of the reply that passed the checks, with its folder opened.
struct StagedFile {
  std::string reply_name;
  OpenFolder folder;
  std::string name;       // its name in `folder`
  std::string content;
  std::string temp_name;  // set once staged
};

}  // namespace

ReplyFiles write_reply_files(const fs::path& root, const fs::path& project_path, const json& files) {
  if (!files.is_object())
    throw std::runtime_error("The reply's \"files\" member is not an object: " + files.dump().substr(0, 200));
  ReplyFiles out;
  // Every file is written through the project folder as opened and checked
  // here: a project folder that leads out of the projects root writes nothing.
  const OpenFolder project = open_folder_inside(root, project_path);
  std::vector<StagedFile> staged;
  for (const auto& [file_name, value] : files.items()) {
    // A NUL would cut the name where the system reads it ("vintrel.json\0.txt"
    // would land on the cost record); no control character belongs in a name.
    if (has_control_character(file_name)) {
      out.warnings.push_back("⚠️ Skipped a file whose name holds control characters.");
      continue;
    }
    const fs::path joined = project_path / path_from_utf8(file_name);
    // Write where the containment test looked: "." and ".." resolved in the
    // text, so "link/../x" cannot reach past a link to a folder elsewhere.
    // Names that leave the project folder (absolute, climbing out with "..",
    // empty) are passed over without a word.
    if (!is_path_inside(path_to_utf8(joined), path_to_utf8(project_path), IS_WINDOWS)) continue;
    const fs::path relative = joined.lexically_normal().lexically_relative(project_path.lexically_normal());
    // Vintrel's records (the cost account, the logs) and the environment are
    // Vintrel's to write: a reply that names them would lose the cost
    // account, get round the budget or break the interpreter.
    if (is_kept_by_vintrel(path_to_utf8(relative))) {
      out.warnings.push_back("⚠️ Skipped " + file_name + ": Vintrel keeps that file itself.");
      continue;
    }
    // A name Windows cannot hold would make the project unusable there.
    if (std::any_of(relative.begin(), relative.end(),
                    [](const fs::path& part) { return is_windows_reserved_name(path_to_utf8(part)); })) {
      out.warnings.push_back("⚠️ Skipped " + file_name + ": Windows cannot hold a file or folder of that name.");
      continue;
    }
    std::optional<std::string> content = file_content_text(file_name, value);
    if (!content) {
      out.warnings.push_back("⚠️ Skipped " + file_name + ": the reply gave no content for it.");
      continue;
    }
    // The folders on the way are opened (and made) one by one, each checked
    // to stay in the project folder: a link inside the project that leads
    // out is not followed.
    OpenFolder parent;
    try {
      parent = open_subfolder(project, relative.parent_path(), /*make_missing=*/true);
    } catch (const AccessDenied&) {
      out.warnings.push_back("⚠️ Skipped " + file_name + ": it leads out of the project folder.");
      continue;
    }
    // The same test on where the file really lands: a link inside the
    // project to .venv (or to the project folder itself, beside its
    // records) must not reach what the names alone would keep.
    const fs::path real_relative =
        (parent.real_path() / relative.filename()).lexically_relative(project.real_path());
    if (is_kept_by_vintrel(path_to_utf8(real_relative))) {
      out.warnings.push_back("⚠️ Skipped " + file_name + ": Vintrel keeps that file itself.");
      continue;
    }
    staged.push_back(StagedFile{file_name, std::move(parent), path_to_utf8(relative.filename()),
                                to_text_mode(*content), {}});
  }
  // All staged first; a failure removes what was staged and writes nothing.
  try {
    for (StagedFile& file : staged) file.temp_name = prepare_file_in(file.folder, file.name, file.content);
  } catch (...) {
    for (const StagedFile& file : staged)
      if (!file.temp_name.empty()) discard_file_in(file.folder, file.temp_name);
    throw;
  }
  for (StagedFile& file : staged) {
    commit_file_in(file.folder, file.temp_name, file.name);
    out.written.push_back(file.reply_name);
  }
  return out;
}

}  // namespace vintrel
