#include "projects/history.hpp"

#include <git2.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "base/json_limits.hpp"
#include "base/platform.hpp"
#include "files/safe_files.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;

namespace vintrel {

namespace {

constexpr const char* TRAILER = "Vintrel-Entry: ";

struct Library {
  Library() {
    git_libgit2_init();
    // Trees and commits are made only from objects this process has just
    // written or read; checking that each one exists costs a file lookup per
    // recorded file on every snapshot.
    git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 0);
  }
  ~Library() { git_libgit2_shutdown(); }
};
void ensure_library() { static Library library; }

[[noreturn]] void fail(const std::string& what) {
  const git_error* e = git_error_last();
  throw HistoryError(what + ": " + (e && e->message ? e->message : "unknown error"));
}
void check(int rc, const char* what) {
  if (rc < 0) fail(what);
}

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Repo = std::unique_ptr<git_repository, Deleter<git_repository, git_repository_free>>;
using Index = std::unique_ptr<git_index, Deleter<git_index, git_index_free>>;
using Tree = std::unique_ptr<git_tree, Deleter<git_tree, git_tree_free>>;
using Commit = std::unique_ptr<git_commit, Deleter<git_commit, git_commit_free>>;
using Signature = std::unique_ptr<git_signature, Deleter<git_signature, git_signature_free>>;
using Diff = std::unique_ptr<git_diff, Deleter<git_diff, git_diff_free>>;
using Patch = std::unique_ptr<git_patch, Deleter<git_patch, git_patch_free>>;
using Blob = std::unique_ptr<git_blob, Deleter<git_blob, git_blob_free>>;
using TreeEntry = std::unique_ptr<git_tree_entry, Deleter<git_tree_entry, git_tree_entry_free>>;

bool repository_exists(const fs::path& repository) {
  std::error_code ec;
  return fs::exists(repository / "HEAD", ec);
}

// Opens (or, with `create`, makes) the bare repository; with a work tree it
// is set as the repository's work tree without writing a link file into it.
// Gives null when the repository is missing and `create` is false.
Repo open_repository(const fs::path& repository, const fs::path* work_tree, bool create) {
  ensure_library();
  git_repository* raw = nullptr;
  if (!repository_exists(repository)) {
    if (!create) return nullptr;
    fs::create_directories(repository.parent_path());
    check(git_repository_init(&raw, path_to_utf8(repository).c_str(), /*is_bare=*/1), "cannot make the history repository");
  } else {
    check(git_repository_open_bare(&raw, path_to_utf8(repository).c_str()), "cannot open the history repository");
  }
  Repo repo(raw);
  if (work_tree) {
    check(git_repository_set_workdir(raw, path_to_utf8(*work_tree).c_str(), /*update_gitlink=*/0), "cannot set the work tree");
  }
  return repo;
}

std::optional<git_oid> head_id(git_repository* repo) {
  git_oid oid;
  const int rc = git_reference_name_to_id(&oid, repo, "HEAD");
  if (rc == GIT_ENOTFOUND || rc == GIT_EUNBORNBRANCH) return std::nullopt;
  check(rc, "cannot read the newest entry");
  return oid;
}

std::string oid_text(const git_oid& oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &oid);
  return buf;
}

Commit lookup_commit(git_repository* repo, const git_oid& oid) {
  git_commit* c = nullptr;
  check(git_commit_lookup(&c, repo, &oid), "cannot read an entry");
  return Commit(c);
}

// The commit named by a full hexadecimal id, or HistoryEntryNotFound.
Commit find_commit(git_repository* repo, const std::string& id) {
  git_oid oid;
  if (id.size() != GIT_OID_HEXSZ || git_oid_fromstr(&oid, id.c_str()) < 0)
    throw HistoryEntryNotFound("No such history entry: " + id);
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, repo, &oid) < 0) throw HistoryEntryNotFound("No such history entry: " + id);
  return Commit(c);
}

Tree commit_tree(const git_commit* commit) {
  git_tree* t = nullptr;
  check(git_commit_tree(&t, commit), "cannot read an entry's files");
  return Tree(t);
}

// Tree of the first parent, or null for the first entry.
Tree parent_tree(const git_commit* commit) {
  if (git_commit_parentcount(commit) == 0) return nullptr;
  git_commit* p = nullptr;
  check(git_commit_parent(&p, commit, 0), "cannot read an entry's parent");
  Commit parent(p);
  return commit_tree(parent.get());
}

// One file of the work tree as the recording walk found it.
struct WorkFile {
  std::string relative;  // '/'-separated
  fs::path path;
  bool link = false;
  bool executable = false;
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;  // last write, in nanoseconds of the file clock (0: unknown)
};

// A last write as the index keeps it: whole seconds (wrapped to 32 bits, as
// git itself does) and the nanoseconds after them.
std::pair<std::int32_t, std::uint32_t> index_time(std::int64_t ns) {
  std::int64_t seconds = ns / 1'000'000'000LL;
  std::int64_t rest = ns % 1'000'000'000LL;
  if (rest < 0) {
    rest += 1'000'000'000LL;
    --seconds;
  }
  return {static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds))),
          static_cast<std::uint32_t>(rest)};
}

#ifdef _WIN32
std::int64_t mtime_of(const fs::directory_entry& entry) {
  std::error_code ec;
  const auto t = entry.last_write_time(ec);
  if (ec) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
#endif

std::string size_text(std::uintmax_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

// The files Vintrel records, found by its own walk of the work tree (not
// libgit2's, which trips over nested repositories and honours the project's
// .gitignore). Links are recorded as links, never entered. Files over the
// size limit go to `skipped` (their paths, with their sizes for the entry's
// note).
struct SkippedFile {
  std::string relative;
  std::uintmax_t size = 0;
};
std::vector<WorkFile> walk_work_tree(const fs::path& work_tree, std::vector<SkippedFile>& skipped) {
  std::vector<WorkFile> files;
  std::vector<std::pair<fs::path, std::string>> pending{{work_tree, std::string()}};
  while (!pending.empty()) {
    auto [dir, prefix] = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string relative = prefix + path_to_utf8(it->path().filename());
      // The types come from the listing itself where the system gives them.
      std::error_code sec;
      const bool link = it->is_symlink(sec);
      if (sec) continue;
      if (link) {
        if (!is_unrecorded(relative, false)) files.push_back({relative, it->path(), true, false});
      } else if (it->is_directory(sec)) {
        if (!is_unrecorded(relative, true)) pending.emplace_back(it->path(), relative + "/");
      } else if (it->is_regular_file(sec)) {
        if (is_unrecorded(relative, false)) continue;
#ifdef _WIN32
        const std::uintmax_t size = it->file_size(sec);
        if (sec) continue;
        const bool executable = false;
        const std::int64_t mtime_ns = mtime_of(*it);
#else
        // One lstat for size, mode and last write (a snapshot looks at every file).
        struct stat facts {};
        if (::lstat(it->path().c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) continue;
        const auto size = static_cast<std::uintmax_t>(facts.st_size);
        const bool executable = (facts.st_mode & S_IXUSR) != 0;
        const std::int64_t mtime_ns =
            static_cast<std::int64_t>(facts.st_mtim.tv_sec) * 1'000'000'000LL + facts.st_mtim.tv_nsec;
#endif
        if (size > RECORDED_FILE_LIMIT) {
          skipped.push_back({relative, size});
          continue;
        }
        files.push_back({relative, it->path(), false, executable, size, mtime_ns});
      }
      // FIFOs, sockets and devices are never recorded.
    }
  }
  return files;
}

// Adds the file at `path` to the index as `relative` (its content written to
// the object store). Gives false when libgit2 refuses it (a name Git cannot
// hold, a file gone meanwhile).
bool add_file(git_repository* repo, git_index* index, const WorkFile& file) {
  git_oid oid;
  git_index_entry entry{};
  // A file whose size and last write are those the index holds for it is
  // not read again (git's own stat check). One written within the last two
  // seconds is always read: a change within the clock's resolution must not
  // go unnoticed.
#ifdef _WIN32
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  fs::file_time_type::clock::now().time_since_epoch()).count();
#else
  const std::int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
#endif
  if (!file.link && file.mtime_ns != 0 && file.mtime_ns < now_ns - 2'000'000'000LL) {
    const git_index_entry* known = git_index_get_bypath(index, file.relative.c_str(), 0);
    const auto mode = file.executable ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
    const auto [seconds, nanoseconds] = index_time(file.mtime_ns);
    if (known && known->mode == static_cast<std::uint32_t>(mode) &&
        known->file_size == static_cast<std::uint32_t>(file.size) && known->mtime.seconds == seconds &&
        known->mtime.nanoseconds == nanoseconds)
      return true;
  }
  if (file.link) {
    std::error_code ec;
    const std::string target = fs::read_symlink(file.path, ec).generic_string();
    if (ec || git_blob_create_from_buffer(&oid, repo, target.data(), target.size()) < 0) return false;
    entry.mode = GIT_FILEMODE_LINK;
  } else {
    if (git_blob_create_from_disk(&oid, repo, path_to_utf8(file.path).c_str()) < 0) return false;
    entry.mode = file.executable ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
  }
  entry.id = oid;
  entry.path = file.relative.c_str();
  entry.file_size = static_cast<std::uint32_t>(file.size);
  if (file.mtime_ns != 0) {
    const auto [seconds, nanoseconds] = index_time(file.mtime_ns);
    entry.mtime.seconds = seconds;
    entry.mtime.nanoseconds = nanoseconds;
  }
  return git_index_add(index, &entry) >= 0;
}

struct Staged {
  git_oid tree;
  std::vector<std::string> skipped;   // the entry's note: "path (size)"
  std::set<std::string> too_large;    // the paths of those files
};

Index open_index(git_repository* repo) {
  git_index* raw = nullptr;
  check(git_repository_index(&raw, repo), "cannot open the history index");
  return Index(raw);
}

// Brings the index in line with the work tree (new, changed and deleted files;
// what Vintrel never records left out) and gives the staged tree's id.
Staged stage_work_tree(git_repository* repo, git_index* index, const fs::path& work_tree) {
  Staged out;
  std::vector<SkippedFile> skipped;
  const std::vector<WorkFile> files = walk_work_tree(work_tree, skipped);
  std::set<std::string> seen;
  for (const auto& file : files) {
    if (add_file(repo, index, file)) seen.insert(file.relative);
  }
  // A file that grew past the size limit is still there: it keeps the
  // version recorded last (it is not shown as deleted), and the entry notes
  // that its current content was left out.
  for (const auto& file : skipped) {
    out.skipped.push_back(file.relative + " (" + size_text(file.size) + ")");
    out.too_large.insert(file.relative);
    seen.insert(file.relative);
  }
  // Entries of files that are gone, or now left out.
  std::vector<std::string> gone;
  const size_t n = git_index_entrycount(index);
  for (size_t i = 0; i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    if (e && !seen.count(e->path)) gone.emplace_back(e->path);
  }
  for (const auto& path : gone) git_index_remove(index, path.c_str(), 0);
  check(git_index_write(index), "cannot write the history index");
  check(git_index_write_tree(&out.tree, index), "cannot record the folder tree");
  return out;
}

Staged stage_work_tree(git_repository* repo, const fs::path& work_tree) {
  const Index index = open_index(repo);
  return stage_work_tree(repo, index.get(), work_tree);
}

std::string first_line(const std::string& text, size_t max_length = 72) {
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() > max_length) {
    size_t cut = max_length;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;  // not inside a UTF-8 sequence
    line = line.substr(0, cut) + "...";
  }
  return line;
}

std::string entry_message(const EntryInfo& info) {
  json entry = json::object();
  entry["kind"] = info.kind;
  if (!info.prompt.empty()) entry["prompt"] = info.prompt;
  if (!info.model.empty()) entry["model"] = info.model;
  if (info.prompt_tokens || info.completion_tokens) {
    entry["prompt_tokens"] = info.prompt_tokens;
    entry["completion_tokens"] = info.completion_tokens;
  }
  if (info.price != 0.0) entry["price"] = info.price;
  if (!info.file.empty()) entry["file"] = info.file;
  if (!info.restored_from.empty()) entry["restored_from"] = info.restored_from;
  if (!info.skipped.empty()) entry["skipped"] = info.skipped;
  std::string summary = info.kind;
  if (!info.prompt.empty()) summary += ": " + first_line(info.prompt);
  else if (!info.file.empty()) summary += ": " + info.file;
  else if (!info.restored_from.empty()) summary += ": " + info.restored_from.substr(0, 12);
  return summary + "\n\n" + TRAILER + entry.dump(-1, ' ', true, json::error_handler_t::replace) + "\n";
}

json parse_entry_message(const char* message) {
  const std::string text = message ? message : "";
  const size_t at = text.rfind(std::string("\n") + TRAILER);
  if (at != std::string::npos) {
    const size_t start = at + 1 + std::string(TRAILER).size();
    json entry = parse_json_or_discarded(text.substr(start, text.find('\n', start) - start));
    if (entry.is_object()) return entry;
  }
  // A commit made by other means: its first line stands for the prompt.
  return json{{"kind", "outside"}, {"prompt", first_line(text, 200)}};
}

std::string commit_new_entry(git_repository* repo, const git_oid& tree_id, const EntryInfo& info) {
  git_tree* t = nullptr;
  check(git_tree_lookup(&t, repo, &tree_id), "cannot read the recorded tree");
  Tree tree(t);
  git_signature* s = nullptr;
  check(git_signature_now(&s, "Vintrel", "vintrel@localhost"), "cannot sign the entry");
  Signature sig(s);
  Commit parent;
  if (auto head = head_id(repo)) parent = lookup_commit(repo, *head);
  const git_commit* parents[1] = {parent.get()};
  git_oid out;
  const std::string message = entry_message(info);
  check(git_commit_create(&out, repo, "HEAD", s, s, nullptr, message.c_str(), t, parent ? 1 : 0, parents),
        "cannot record the entry");
  return oid_text(out);
}

// Commits `staged` as an "outside" entry ("initial" for the first) when it
// differs from the newest entry; "" when it does not.
std::string commit_if_changed(git_repository* repo, const Staged& staged) {
  const auto head = head_id(repo);
  if (head) {
    const Commit c = lookup_commit(repo, *head);
    if (git_oid_equal(git_commit_tree_id(c.get()), &staged.tree)) return std::string();
  }
  EntryInfo info;
  info.kind = head ? "outside" : "initial";
  info.skipped = staged.skipped;
  return commit_new_entry(repo, staged.tree, info);
}

const char* status_text(git_delta_t status) {
  switch (status) {
    case GIT_DELTA_ADDED: return "added";
    case GIT_DELTA_DELETED: return "deleted";
    case GIT_DELTA_RENAMED: return "renamed";
    case GIT_DELTA_TYPECHANGE: return "type changed";
    default: return "modified";
  }
}

Diff diff_of(git_repository* repo, const git_commit* commit) {
  const Tree old_tree = parent_tree(commit);
  const Tree new_tree = commit_tree(commit);
  git_diff* d = nullptr;
  check(git_diff_tree_to_tree(&d, repo, old_tree.get(), new_tree.get(), nullptr), "cannot compare entries");
  return Diff(d);
}

std::string local_time_text(git_time_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// requirements.txt of a tree, "" when the tree has none.
std::string requirements_in(git_repository* repo, const git_tree* tree) {
  git_tree_entry* raw = nullptr;
  if (git_tree_entry_bypath(&raw, tree, "requirements.txt") < 0) return std::string();
  TreeEntry entry(raw);
  git_blob* b = nullptr;
  if (git_blob_lookup(&b, repo, git_tree_entry_id(raw)) < 0) return std::string();
  Blob blob(b);
  return std::string(static_cast<const char*>(git_blob_rawcontent(b)), static_cast<size_t>(git_blob_rawsize(b)));
}

}  // namespace

bool is_unrecorded(std::string_view relative, bool is_folder) {
  const size_t slash = relative.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  const bool top = slash == std::string_view::npos;
  if (name == ".git") return true;  // a file too (a work tree's link to its repository)
  if (is_folder) return name == "__pycache__" || (top && (name == ".venv" || name == "dist" || name == "build"));
  if (name.ends_with(".pyc") || is_temp_file_name(name)) return true;
  if (!top) return false;
  if (name.ends_with(".spec")) return true;
  for (const char* record : {"vintrel.json", "vintrel.log", "chat_history.jsonl", "prompts.log", "context.txt"})
    if (name == record) return true;
  // Rotated copies of the project log: vintrel.log.1 and so on.
  if (name.starts_with("vintrel.log.")) {
    const std::string_view rest = name.substr(12);
    return !rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

fs::path history_repository_path(const fs::path& projects_root, const std::string& name) {
  return projects_root.parent_path() / "history" / path_from_utf8(name + ".git");
}

std::string record_outside_changes(const fs::path& repository, const fs::path& work_tree) {
  Repo repo = open_repository(repository, &work_tree, /*create=*/true);
  return commit_if_changed(repo.get(), stage_work_tree(repo.get(), work_tree));
}

std::string record_entry(const fs::path& repository, const fs::path& work_tree, const EntryInfo& info,
                         bool even_if_unchanged) {
  Repo repo = open_repository(repository, &work_tree, /*create=*/true);
  const Staged staged = stage_work_tree(repo.get(), work_tree);
  if (!even_if_unchanged) {
    if (const auto head = head_id(repo.get())) {
      const Commit c = lookup_commit(repo.get(), *head);
      if (git_oid_equal(git_commit_tree_id(c.get()), &staged.tree)) return std::string();
    }
  }
  EntryInfo described = info;
  described.skipped = staged.skipped;
  return commit_new_entry(repo.get(), staged.tree, described);
}

json history_entries(const fs::path& repository, std::size_t limit, const std::string& before) {
  json out = json::array();
  limit = std::min(limit, HISTORY_PAGE_LIMIT);
  Repo repo = open_repository(repository, nullptr, /*create=*/false);
  if (!repo) {
    if (!before.empty()) throw HistoryEntryNotFound("No such history entry: " + before);
    return out;
  }
  std::optional<git_oid> next;
  if (before.empty()) {
    next = head_id(repo.get());
  } else {
    const Commit after = find_commit(repo.get(), before);
    if (git_commit_parentcount(after.get()) > 0) next = *git_commit_parent_id(after.get(), 0);
  }
  while (next && out.size() < limit) {
    const Commit commit = lookup_commit(repo.get(), *next);
    json meta = parse_entry_message(git_commit_message(commit.get()));
    json entry = json::object();
    entry["id"] = oid_text(*next);
    const unsigned parents = git_commit_parentcount(commit.get());
    entry["parent"] = parents ? json(oid_text(*git_commit_parent_id(commit.get(), 0))) : json(nullptr);
    entry["time"] = local_time_text(git_commit_time(commit.get()));
    entry["kind"] = meta.value("kind", "outside");
    entry["prompt"] = meta.value("prompt", "");
    entry["model"] = meta.value("model", "");
    entry["prompt_tokens"] = meta.value("prompt_tokens", 0LL);
    entry["completion_tokens"] = meta.value("completion_tokens", 0LL);
    entry["price"] = meta.value("price", 0.0);
    if (meta.contains("file")) entry["file"] = meta["file"];
    if (meta.contains("restored_from")) entry["restored_from"] = meta["restored_from"];
    if (meta.contains("skipped")) entry["skipped"] = meta["skipped"];
    json files = json::array();
    const Diff diff = diff_of(repo.get(), commit.get());
    const size_t n = git_diff_num_deltas(diff.get());
    for (size_t i = 0; i < n && i < HISTORY_FILES_LISTED; ++i) {
      const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
      const char* path = d->status == GIT_DELTA_DELETED ? d->old_file.path : d->new_file.path;
      files.push_back(json{{"path", utf8_replace_invalid(path)}, {"status", status_text(d->status)}});
    }
    entry["files"] = std::move(files);
    entry["file_count"] = n;
    out.push_back(std::move(entry));
    if (parents == 0) break;
    next = *git_commit_parent_id(commit.get(), 0);
  }
  return out;
}

namespace {
// The size of a recorded file, read from its object's header only.
std::uint64_t blob_size(git_odb* odb, const git_oid& id) {
  if (git_oid_is_zero(&id)) return 0;
  size_t size = 0;
  git_object_t type;
  if (git_odb_read_header(&size, &type, odb, &id) < 0) return 0;
  return size;
}
}  // namespace

json entry_diff(const fs::path& repository, const std::string& id) {
  Repo repo = open_repository(repository, nullptr, /*create=*/false);
  if (!repo) throw HistoryEntryNotFound("No such history entry: " + id);
  const Commit commit = find_commit(repo.get(), id);
  const Tree old_tree = parent_tree(commit.get());
  const Tree new_tree = commit_tree(commit.get());
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  // Larger files are not even read for their lines.
  options.max_size = static_cast<git_off_t>(DIFF_FILE_LIMIT);
  git_diff* d0 = nullptr;
  check(git_diff_tree_to_tree(&d0, repo.get(), old_tree.get(), new_tree.get(), &options), "cannot compare entries");
  const Diff diff(d0);
  git_odb* raw_odb = nullptr;
  check(git_repository_odb(&raw_odb, repo.get()), "cannot open the history's objects");
  const std::unique_ptr<git_odb, Deleter<git_odb, git_odb_free>> odb(raw_odb);
  json out = json::array();
  std::size_t shown = 0;  // bytes of diff text in the answer so far
  const size_t n = git_diff_num_deltas(diff.get());
  for (size_t i = 0; i < n; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    const std::uint64_t largest =
        std::max(blob_size(odb.get(), delta->old_file.id), blob_size(odb.get(), delta->new_file.id));
    const bool answer_full = shown >= DIFF_ANSWER_LIMIT;
    if (largest > DIFF_FILE_LIMIT || answer_full) {
      const char* path = delta->status == GIT_DELTA_DELETED ? delta->old_file.path : delta->new_file.path;
      const std::string note =
          answer_full ? "Not shown: this answer already holds " + size_text(DIFF_ANSWER_LIMIT) +
                            " of changes (" + std::to_string(n) + " files changed in this entry)."
                      : "Not shown: the file is " + size_text(largest) + "; changes are shown for files up to " +
                            size_text(DIFF_FILE_LIMIT) + ".";
      out.push_back(json{{"path", utf8_replace_invalid(path)},
                         {"old_path", utf8_replace_invalid(delta->old_file.path)},
                         {"status", status_text(delta->status)},
                         {"binary", (delta->flags & GIT_DIFF_FLAG_BINARY) != 0},
                         {"diff", ""},
                         {"cut", true},
                         {"note", note}});
      continue;
    }
    git_patch* p = nullptr;
    check(git_patch_from_diff(&p, diff.get(), i), "cannot make a file's diff");
    Patch patch(p);
    const git_diff_delta* d = git_patch_get_delta(p);
    git_buf buf = GIT_BUF_INIT;
    check(git_patch_to_buf(&buf, p), "cannot write a file's diff");
    std::string text(buf.ptr ? buf.ptr : "", std::min(buf.size, DIFF_TEXT_LIMIT));
    const bool cut = buf.size > DIFF_TEXT_LIMIT;
    git_buf_dispose(&buf);
    if (cut) text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    const char* path = d->status == GIT_DELTA_DELETED ? d->old_file.path : d->new_file.path;
    // Files need not be UTF-8; the answer is JSON text.
    json item{{"path", utf8_replace_invalid(path)},
              {"old_path", utf8_replace_invalid(d->old_file.path)},
              {"status", status_text(d->status)},
              {"binary", (d->flags & GIT_DIFF_FLAG_BINARY) != 0},
              {"diff", utf8_replace_invalid(text)}};
    shown += text.size();
    if (cut) {
      item["cut"] = true;
      item["note"] = "Cut: only the first " + size_text(DIFF_TEXT_LIMIT) + " of this file's changes are shown.";
    }
    out.push_back(std::move(item));
  }
  return out;
}

namespace {

// A blob of a tree, by path.
struct TreeFile {
  git_oid id;
  git_filemode_t mode;
};

std::map<std::string, TreeFile> tree_files(const git_tree* tree) {
  std::map<std::string, TreeFile> out;
  git_tree_walk(
      tree, GIT_TREEWALK_PRE,
      [](const char* root, const git_tree_entry* entry, void* payload) -> int {
        if (git_tree_entry_type(entry) == GIT_OBJECT_BLOB) {
          auto& files = *static_cast<std::map<std::string, TreeFile>*>(payload);
          files[std::string(root) + git_tree_entry_name(entry)] =
              TreeFile{*git_tree_entry_id(entry), git_tree_entry_filemode(entry)};
        }
        return 0;
      },
      &out);
  return out;
}

std::pair<fs::path, std::string> split_relative(const std::string& relative) {
  const size_t slash = relative.rfind('/');
  if (slash == std::string::npos) return {fs::path(), relative};
  return {path_from_utf8(relative.substr(0, slash)), relative.substr(slash + 1)};
}

// Sub-folders of the project opened once each, checked to stay inside it.
class Folders {
 public:
  explicit Folders(const fs::path& work_tree) : project_(open_folder(work_tree)) {}
  const OpenFolder* get(const fs::path& relative, bool make_missing) {
    const std::string key = path_to_utf8(relative);
    auto it = open_.find(key);
    if (it != open_.end()) return &it->second;
    try {
      return &open_.emplace(key, open_subfolder(project_, relative, make_missing)).first->second;
    } catch (const AccessDenied&) {
      throw;
    } catch (const std::exception&) {
      if (make_missing) throw;
      return nullptr;
    }
  }

 private:
  OpenFolder project_;
  std::map<std::string, OpenFolder> open_;
};

}  // namespace

RestoreResult restore_entry(const fs::path& repository, const fs::path& work_tree, const std::string& id) {
  Repo repo = open_repository(repository, &work_tree, /*create=*/false);
  if (!repo) throw HistoryEntryNotFound("No such history entry: " + id);
  const Commit target = find_commit(repo.get(), id);
  const Tree target_tree = commit_tree(target.get());
  const std::map<std::string, TreeFile> wanted = tree_files(target_tree.get());

  // Whatever changed since the newest entry is kept as an entry of its own
  // first, so the restore can itself be undone without losing it; so is the
  // content of every file the restore will replace that is not recorded (one
  // over the size limit, for instance).
  const Index index = open_index(repo.get());
  Staged staged = stage_work_tree(repo.get(), index.get(), work_tree);
  struct Change {
    std::string relative;
    const TreeFile* file;  // null: remove
  };
  std::vector<Change> changes;
  bool forced = false;
  for (const auto& [relative, file] : wanted) {
    if (is_unrecorded(relative, false)) continue;  // Vintrel's own records stay as they are
    if (file.mode == GIT_FILEMODE_LINK || file.mode == GIT_FILEMODE_COMMIT) continue;  // no links are made
    const git_index_entry* current = git_index_get_bypath(index.get(), relative.c_str(), 0);
    // A file over the size limit is not what its index entry (the version
    // recorded last) says: it is recorded as it is now before it is replaced.
    const bool too_large = staged.too_large.count(relative) > 0;
    if (!too_large && current && git_oid_equal(&current->id, &file.id) && current->mode == file.mode) continue;
    changes.push_back({relative, &file});
    if (!current || too_large) {
      std::error_code ec;
      const fs::path on_disk = work_tree / path_from_utf8(relative);
      const auto st = fs::symlink_status(on_disk, ec);
      if (!ec && fs::is_regular_file(st)) {
        const WorkFile unrecorded{relative, on_disk, false,
                                  !IS_WINDOWS && (st.permissions() & fs::perms::owner_exec) != fs::perms::none};
        if (!add_file(repo.get(), index.get(), unrecorded))
          throw HistoryError("cannot put the files back: the current " + relative + " could not be recorded first");
        forced = true;
      }
    }
  }
  RestoreResult result;
  {
    const size_t n = git_index_entrycount(index.get());
    for (size_t i = 0; i < n; ++i) {
      const git_index_entry* e = git_index_get_byindex(index.get(), i);
      if (!e || wanted.count(e->path) || is_unrecorded(e->path, false)) continue;
      // A file too large for the history is never removed: its content
      // would be nowhere afterwards.
      if (staged.too_large.count(e->path)) result.kept.emplace_back(e->path);
      else changes.push_back({e->path, nullptr});
    }
  }
  if (forced) {
    check(git_index_write(index.get()), "cannot write the history index");
    check(git_index_write_tree(&staged.tree, index.get()), "cannot record the folder tree");
  }
  commit_if_changed(repo.get(), staged);

  {
    git_tree* t = nullptr;
    check(git_tree_lookup(&t, repo.get(), &staged.tree), "cannot read the recorded tree");
    const Tree before(t);
    result.requirements_before = requirements_in(repo.get(), before.get());
  }
  result.requirements_after = requirements_in(repo.get(), target_tree.get());

  // Every file is written to a temporary file beside it first; only when all
  // are written are they renamed into place. A failure on the way (a full
  // disk) removes the temporary files and changes nothing.
  Folders folders(work_tree);
  struct Prepared {
    const OpenFolder* folder;
    std::string temp, name;
  };
  std::vector<Prepared> prepared;
  auto discard_all = [&]() {
    for (const auto& p : prepared) discard_file_in(*p.folder, p.temp);
  };
  try {
    for (const auto& change : changes) {
      if (!change.file) continue;
      const auto [parent, name] = split_relative(change.relative);
      const OpenFolder* folder = folders.get(parent, /*make_missing=*/true);
      git_blob* b = nullptr;
      check(git_blob_lookup(&b, repo.get(), &change.file->id), "cannot read a recorded file");
      const Blob blob(b);
      const std::string_view content(static_cast<const char*>(git_blob_rawcontent(b)),
                                     static_cast<size_t>(git_blob_rawsize(b)));
      const fs::perms mode = change.file->mode == GIT_FILEMODE_BLOB_EXECUTABLE
                                 ? DEFAULT_FILE_MODE | fs::perms::owner_exec | fs::perms::group_exec |
                                       fs::perms::others_exec
                                 : DEFAULT_FILE_MODE;
      prepared.push_back({folder, prepare_file_in(*folder, name, content, mode, ExistingMode::replace), name});
    }
  } catch (const AccessDenied&) {
    discard_all();
    throw HistoryError("cannot put the files back: a folder on the way leads out of the project; no file was changed");
  } catch (const std::exception& e) {
    discard_all();
    throw HistoryError(std::string("cannot put the files back: ") + e.what() + "; no file was changed");
  }
  std::string failure;
  for (size_t i = 0; i < prepared.size(); ++i) {
    try {
      commit_file_in(*prepared[i].folder, prepared[i].temp, prepared[i].name);
    } catch (const std::exception& e) {
      if (failure.empty()) failure = e.what();
    }
  }
  for (const auto& change : changes) {
    if (change.file) continue;
    const auto [parent, name] = split_relative(change.relative);
    try {
      if (const OpenFolder* folder = folders.get(parent, /*make_missing=*/false)) remove_file_in(*folder, name);
    } catch (const std::exception& e) {
      if (failure.empty()) failure = e.what();
    }
    // Folders the removal left empty go too (as a checkout would remove them).
    for (fs::path p = parent; !p.empty(); p = p.parent_path()) {
      std::error_code ec;
      // Only a real, empty folder: never a link on the way.
      if (!fs::is_directory(fs::symlink_status(work_tree / p, ec)) || !fs::remove(work_tree / p, ec)) break;
    }
  }

  // The entry records what is now on disk.
  const Staged after = stage_work_tree(repo.get(), index.get(), work_tree);
  EntryInfo info;
  info.kind = "restore";
  info.restored_from = id;
  info.skipped = after.skipped;
  result.entry_id = commit_new_entry(repo.get(), after.tree, info);
  if (!failure.empty()) throw HistoryError("the restore was cut short: " + failure);
  return result;
}

std::vector<fs::path> remove_stale_history_locks(const fs::path& projects_root) {
  std::vector<fs::path> removed;
  const fs::path folder = projects_root.parent_path() / "history";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path lock = it->path() / "index.lock";
    std::error_code ec2;
    const auto status = fs::symlink_status(lock, ec2);
    if (ec2 || status.type() != fs::file_type::regular) continue;
    if (fs::remove(lock, ec2)) removed.push_back(lock);
  }
  return removed;
}

void delete_history(const fs::path& repository) {
  std::error_code ec;
  fs::remove_all(repository, ec);
  if (ec) throw HistoryError("cannot remove the history: " + ec.message());
}

}  // namespace vintrel
