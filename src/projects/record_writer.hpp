// RecordWriter: the per-project records a project operation writes beside
// the project's files: the project log, the chat log, the prompt log, the
// context file, the cost account (vintrel.json) and the default icon.
// Every write goes through the checked project folder, never through a link
// that leads out of the projects root.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/vocabulary.hpp"
#include "projects/project_folders.hpp"

namespace vintrel {

class RecordWriter {
 public:
  explicit RecordWriter(const ProjectFolders& folders) : folders_(folders) {}

  // Copies the program's icon into a project that has none (or one of 100
  // bytes or less); a failure is only reported on the console.
  void copy_default_icon(const std::filesystem::path& project_path) const;
  // Adds `cost` to the project's total in vintrel.json (made when missing)
  // and gives the new total. Throws when the file holds no usable account.
  double update_metadata(const json& project_name, double cost = 0.0);
  void write_log_file(const json& project_name, const std::string& message);
  // Appends entries already formatted by log_entry() (and to_text_mode()) to
  // the project log in one write: a run's output lines are gathered this way,
  // a pipe's worth at a time, instead of one append per line.
  void write_log_entries(const json& project_name, std::string_view entries);
  void write_chat_log(const json& project_name, const std::string& role, const std::string& content);
  void write_prompt_history(const json& project_name, const std::string& prompt);
  void append_to_context(const std::filesystem::path& project_path, const std::string& prompt,
                         const std::vector<std::string>& changed_files);
  // Progress function that sends a message through `log_callback`, then
  // appends it to the project log of `project_name`.
  LogFn composite_log(const json& project_name, LogFn log_callback);

 private:
  const ProjectFolders& folders_;
};

}  // namespace vintrel
