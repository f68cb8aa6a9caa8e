/*
 * Keeps what is recorded beside a project's files: its icon, the running cost in vintrel.json, and
 * the appended logs of output, chat, prompts and context. Methods that take a project name turn it
 * into a folder through folders_.of, which throws for a refused name before anything is read or
 * written. Whole files are then replaced through an opened project folder, while logs grow by
 * appends checked against the resolved projects root. Icon problems are only printed, but a failed
 * record write reaches the caller as an exception. composite_log joins a caller's own log function
 * to the project log.
 */
#include "projects/record_writer.hpp"

#include <iostream>
#include <stdexcept>
#include <system_error>

#include "base/json_limits.hpp"
#include "base/platform.hpp"
#include "files/log_rotation.hpp"
#include "files/safe_files.hpp"
#include "projects/records.hpp"
#include "settings/app_settings.hpp"
#include "settings/embedded_assets.hpp"

namespace fs = std::filesystem;

namespace vintrel {

// ---------------------------------------------------------------------------
// Default icon

void RecordWriter::copy_default_icon(const fs::path& project_path) const {
  const fs::path dest_path = project_path / "favicon.ico";
  std::error_code ec;
  if (fs::exists(dest_path, ec)) {
    // A real icon is larger than 100 bytes; anything smaller is replaced.
    if (fs::is_directory(dest_path, ec)) return;
    const auto size = fs::file_size(dest_path, ec);
    // An icon of 100 bytes is replaced and one of 101 stays; a size that cannot be read also leads
    // to replacement.
    if (!ec && size > 100) return;
  }
  const fs::path src_path = static_dir() / "appfavicon.ico";
  // The built-in copy is used only when it exists and assets are served from memory. Once this
  // branch is taken, a failed write does not fall back to the file on disk.
  if (const auto bytes = embedded_asset("static/appfavicon.ico"); bytes && assets_from_memory()) {
    try {
      const OpenFolder folder = open_folder_inside(folders_.root(), project_path);
      write_file_in(folder, "favicon.ico", *bytes);
      std::cout << "✅ Copied default icon to " << path_to_utf8(dest_path) << std::endl;
    } catch (const std::exception& e) {
      std::cout << "Warning: Could not copy default icon: " << e.what() << std::endl;
    }
    return;
  }
  if (!fs::exists(src_path, ec)) {
    std::cout << "⚠️ Source icon 'appfavicon.ico' not found. Checked: " << path_to_utf8(src_path) << std::endl;
    return;
  }
  try {
    // The source is read in full before the project folder is opened, so an unreadable source
    // leaves the present icon as it was.
    const std::string bytes = read_regular_file(src_path, SMALL_FILE_LIMIT);
    const auto src_status = fs::status(src_path);
    // Written through the checked project folder: never through a link
    // that leads out of the projects root.
    const OpenFolder folder = open_folder_inside(folders_.root(), project_path);
    write_file_in(folder, "favicon.ico", bytes, src_status.permissions() & fs::perms::mask, ExistingMode::replace);
    std::cout << "✅ Copied default icon to " << path_to_utf8(dest_path) << std::endl;
  } catch (const std::exception& e) {
    std::cout << "Warning: Could not copy default icon: " << e.what() << std::endl;
  }
}

// ---------------------------------------------------------------------------
// Records

double RecordWriter::update_metadata(const json& project_name, double cost) {
  // Adds one cost to the stored total and returns the new sum: a stored 0.5 and a cost of 0.25
  // write and return 0.75.
  const fs::path meta_file = folders_.of(project_name) / "vintrel.json";
  json data = json::object();
  data["created"] = plain_time(record_now());
  data["total_cost"] = 0.0;

  std::error_code ec;
  if (fs::exists(meta_file, ec)) {
    json parsed = parse_json_or_discarded(read_regular_file(meta_file, SMALL_FILE_LIMIT));
    // The parsed value replaces the defaults whole, so an existing "created" and keys unknown here
    // survive the rewrite. Text that does not parse leaves the defaults in place.
    if (!parsed.is_discarded()) data = std::move(parsed);
  }
  if (!data.is_object())
    throw std::runtime_error("vintrel.json does not hold a JSON object: " + path_to_utf8(meta_file));
  double total = 0.0;
  if (data.contains("total_cost")) {
    const json& current = data["total_cost"];
    if (!current.is_number())
      throw std::runtime_error("total_cost in vintrel.json is not a number: " + path_to_utf8(meta_file));
    total = current.get<double>();
  }
  total += cost;
  data["total_cost"] = total;
  data["last_updated"] = plain_time(record_now());
  // Rewritten through a temporary file and a rename, so the cost account is
  // never lost half-written.
  const OpenFolder folder = open_folder_inside(folders_.root(), meta_file.parent_path());
  write_file_in(folder, "vintrel.json", to_text_mode(dump_json_ascii(data, 2)));
  return total;
}

void RecordWriter::write_log_file(const json& project_name, const std::string& message) {
  const fs::path log_file = folders_.of(project_name) / "vintrel.log";
  // Built before the rotation, which needs the size of the entry in its final form.
  const std::string entry = to_text_mode(log_entry(record_now(), message));
  // Rotated at a size limit: a program that prints without end must not fill
  // the disk through its project log.
  rotate_before_append(log_file, entry.size(), PROJECT_LOG_LIMIT);
  append_file_inside(folders_.real_root(), log_file, entry);
}

// Appends a batch as given, with no time stamp or line-ending conversion added, so the entries
// must arrive already formatted. The size check counts the batch as a whole.
void RecordWriter::write_log_entries(const json& project_name, std::string_view entries) {
  if (entries.empty()) return;
  const fs::path log_file = folders_.of(project_name) / "vintrel.log";
  rotate_before_append(log_file, entries.size(), PROJECT_LOG_LIMIT);
  append_file_inside(folders_.real_root(), log_file, entries);
}

void RecordWriter::write_chat_log(const json& project_name, const std::string& role, const std::string& content) {
  const fs::path chat_file = folders_.of(project_name) / "chat_history.jsonl";
  append_file_inside(folders_.real_root(), chat_file, to_text_mode(chat_entry(record_now(), role, content)));
}

void RecordWriter::write_prompt_history(const json& project_name, const std::string& prompt) {
  const fs::path prompt_file = folders_.of(project_name) / "prompts.log";
  append_file_inside(folders_.real_root(), prompt_file, to_text_mode(prompt + "\n"));
}

// Takes the project folder itself, not a name, so the name check of folders_.of is not made here.
void RecordWriter::append_to_context(const fs::path& project_path, const std::string& prompt,
                                     const std::vector<std::string>& changed_files) {
  append_file_inside(folders_.real_root(), project_path / "context.txt",
                     to_text_mode(context_entry(record_now(), prompt, changed_files)));
}

namespace {
// One message of composite_log: send it, then append it to the project log.
// Takes everything by value so that nothing it uses can go away while the send
// is in flight.
net::awaitable<void> send_and_log(RecordWriter* records, json project_name, LogFn log_callback,
                                  std::string message) {
  // The message is not moved, because the next line still needs it. If the send throws, nothing is
  // logged.
  co_await log_callback(message);
  records->write_log_file(project_name, message);
}
}  // namespace

// The returned function holds a plain pointer to this writer, which must outlive it and every send
// still in flight.
LogFn RecordWriter::composite_log(const json& project_name, LogFn log_callback) {
  return [this, project_name, log_callback = std::move(log_callback)](std::string message) {
    // log_callback is copied on each call, so the function can be called again and a running send
    // does not depend on the lambda's captures.
    return send_and_log(this, project_name, log_callback, std::move(message));
  };
}

}  // namespace vintrel
