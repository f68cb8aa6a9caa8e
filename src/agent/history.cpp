/*
 * Keeps the history of a work folder as commits in a bare libgit2 repository that lives outside
 * that folder. Recording stages the whole folder, compares the resulting tree with the newest
 * commit's tree, and commits with a message whose last line carries the entry's details as JSON.
 * Listing walks from HEAD through first parents and parses that line back. Restoring adds a new
 * commit on top, so later entries stay reachable. No repository handle outlives a call: every
 * operation opens its own, and libgit2 failures surface as HistoryError, or as
 * HistoryEntryNotFound when an id cannot be resolved.
 */
#include "agent/history.hpp"

#include <git2.h>

#include <ctime>
#include <memory>
#include <system_error>

#include "agent/json_limits.hpp"
#include "agent/platform.hpp"
#include "agent/text.hpp"

namespace fs = std::filesystem;

namespace vintrel {

namespace {

// What is never recorded. A bare repository has no .gitignore of its own, and
// the project folder must not get one, so the rules are added to each opened
// repository in memory.
constexpr const char* IGNORE_RULES =
    "/.venv/\n/dist/\n/build/\n/*.spec\n__pycache__/\n*.pyc\n"
    "/vintrel.json\n/vintrel.log\n/chat_history.jsonl\n/prompts.log\n/context.txt\n";

// Written by entry_message and searched for by parse_entry_message. Changing it makes entries
// already stored read as "outside" and lose their details.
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
// The local static initialises libgit2 once, on the first open, even with several threads, and
// shuts it down at process exit. Every other helper needs a repository handle, so calling this in
// open_repository is early enough.
void ensure_library() { static Library library; }

// git_error_last describes the latest failure on this thread, so this has to run before another
// libgit2 call can replace the message.
[[noreturn]] void fail(const std::string& what) {
  const git_error* e = git_error_last();
  throw HistoryError(what + ": " + (e && e->message ? e->message : "unknown error"));
}
// libgit2 reports errors as negative codes; zero and positive results pass.
void check(int rc, const char* what) {
  if (rc < 0) fail(what);
}

// The free function is a template argument, so the deleter holds no state. unique_ptr skips it for
// null, which lets an empty Tree or Commit mean "no parent".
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

// A folder without a HEAD file counts as missing, and so does one that cannot be examined, because
// the error code is dropped.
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
  // Ownership is taken before the next checks, so a throw from them still frees the handle.
  Repo repo(raw);
  // Both settings live in this handle alone, so each open that will stage or check out must repeat
  // them. Without a work tree libgit2 refuses both operations on a bare repository.
  if (work_tree) {
    check(git_repository_set_workdir(raw, path_to_utf8(*work_tree).c_str(), /*update_gitlink=*/0), "cannot set the work tree");
    check(git_ignore_add_rule(raw, IGNORE_RULES), "cannot set the ignore rules");
  }
  return repo;
}

// A fresh repository has a HEAD that names a branch with no commit yet. That gives nullopt,
// meaning no entries, while other failures throw.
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

// For ids that came from the repository itself, so a failed lookup is a HistoryError and not a
// wrong id from the caller, as in find_commit.
Commit lookup_commit(git_repository* repo, const git_oid& oid) {
  git_commit* c = nullptr;
  check(git_commit_lookup(&c, repo, &oid), "cannot read an entry");
  return Commit(c);
}

// The commit named by a full hexadecimal id, or HistoryEntryNotFound.
Commit find_commit(git_repository* repo, const std::string& id) {
  git_oid oid;
  // The length is tested first because git_oid_fromstr reads a fixed number of digits. Shortened
  // ids are therefore refused.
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

// Stages the whole work tree (new, changed and deleted files; ignored ones
// left out) and gives the staged tree's id.
git_oid stage_work_tree(git_repository* repo) {
  git_index* raw = nullptr;
  check(git_repository_index(&raw, repo), "cannot open the history index");
  Index index(raw);
  // One walk of the work tree: adding all also drops the entries of files
  // that are gone.
  check(git_index_add_all(raw, nullptr, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr), "cannot record the files");
  // The saved index remembers file sizes and times, which lets the next staging avoid hashing
  // files that look unchanged.
  check(git_index_write(raw), "cannot write the history index");
  git_oid tree;
  // A tree id depends on names, modes and contents, so an unchanged folder gives the same id
  // again. The callers rely on this to detect "nothing changed".
  check(git_index_write_tree(&tree, raw), "cannot record the folder tree");
  return tree;
}

std::string first_line(const std::string& text, size_t max_length = 72) {
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() > max_length) {
    // Lengths are in bytes and the dots come on top of the limit. If a two-byte character fills
    // bytes 71 and 72, the cut at 72 moves back to 71 and the whole character is dropped.
    size_t cut = max_length;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;  // not inside a UTF-8 sequence
    line = line.substr(0, cut) + "...";
  }
  return line;
}

// Builds a summary line, a blank line and the trailer with its JSON. Empty or zero details are
// left out, and history_entries fills in defaults for most of them when reading.
std::string entry_message(const EntryInfo& info) {
  json entry = json::object();
  entry["kind"] = info.kind;
  if (!info.prompt.empty()) entry["prompt"] = info.prompt;
  if (!info.model.empty()) entry["model"] = info.model;
  // The two counts are stored as a pair: 0 and 50 writes both, including the zero.
  if (info.prompt_tokens || info.completion_tokens) {
    entry["prompt_tokens"] = info.prompt_tokens;
    entry["completion_tokens"] = info.completion_tokens;
  }
  if (info.price != 0.0) entry["price"] = info.price;
  if (!info.file.empty()) entry["file"] = info.file;
  if (!info.restored_from.empty()) entry["restored_from"] = info.restored_from;
  std::string summary = info.kind;
  if (!info.prompt.empty()) summary += ": " + first_line(info.prompt);
  else if (!info.file.empty()) summary += ": " + info.file;
  else if (!info.restored_from.empty()) summary += ": " + info.restored_from.substr(0, 12);
  // The compact dump escapes line breaks inside strings, so the JSON stays on one line, as the
  // parser requires. The replace handler keeps invalid UTF-8 in a prompt from throwing.
  return summary + "\n\n" + TRAILER + entry.dump(-1, ' ', true, json::error_handler_t::replace) + "\n";
}

json parse_entry_message(const char* message) {
  const std::string text = message ? message : "";
  // The last match is taken, so trailer-like text earlier in the message cannot win over the real
  // trailer.
  const size_t at = text.rfind(std::string("\n") + TRAILER);
  if (at != std::string::npos) {
    // Skips the line break and the 15 characters of the trailer. For a summary "restore" the match
    // is at 8, so the JSON starts at 8 + 1 + 15 = 24.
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
  // With "HEAD" as the ref to update, libgit2 requires the first parent to be the current tip. If
  // another writer commits in between, the create fails instead of dropping that entry.
  if (auto head = head_id(repo)) parent = lookup_commit(repo, *head);
  // For the first entry this holds null, but the parent count passed below is then 0.
  const git_commit* parents[1] = {parent.get()};
  git_oid out;
  const std::string message = entry_message(info);
  check(git_commit_create(&out, repo, "HEAD", s, s, nullptr, message.c_str(), t, parent ? 1 : 0, parents),
        "cannot record the entry");
  return oid_text(out);
}

// Gives the new entry's id, or an empty string when the folder matches the newest entry. A
// repository without entries gets an "initial" one even for an empty folder.
std::string commit_outside_changes(git_repository* repo) {
  const git_oid tree = stage_work_tree(repo);
  const auto head = head_id(repo);
  if (head) {
    const Commit c = lookup_commit(repo, *head);
    if (git_oid_equal(git_commit_tree_id(c.get()), &tree)) return std::string();
  }
  EntryInfo info;
  info.kind = head ? "outside" : "initial";
  return commit_new_entry(repo, tree, info);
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
  // A null old tree counts as empty, so the first entry lists all its files as added. No
  // similarity pass is run, so a moved file shows up as one deletion and one addition.
  check(git_diff_tree_to_tree(&d, repo, old_tree.get(), new_tree.get(), nullptr), "cannot compare entries");
  return Diff(d);
}

std::string local_time_text(git_time_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
#ifdef _WIN32
  // The Windows function takes its arguments in the opposite order to localtime_r.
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
  // The size is passed explicitly because blob content may hold zero bytes.
  return std::string(static_cast<const char*>(git_blob_rawcontent(b)), static_cast<size_t>(git_blob_rawsize(b)));
}

}  // namespace

// Places histories beside the projects folder: root "data/projects" and name "demo" give
// "data/history/demo.git". The root must not end in a separator, or parent_path would return the
// projects folder itself.
fs::path history_repository_path(const fs::path& projects_root, const std::string& name) {
  return projects_root.parent_path() / "history" / (name + ".git");
}

std::string record_outside_changes(const fs::path& repository, const fs::path& work_tree) {
  Repo repo = open_repository(repository, &work_tree, /*create=*/true);
  return commit_outside_changes(repo.get());
}

// Everything that differs from the newest entry is recorded under this info. To keep earlier edits
// apart, call record_outside_changes before making the changes to be recorded. Gives an empty
// string, and drops the info, when nothing changed and even_if_unchanged is false.
std::string record_entry(const fs::path& repository, const fs::path& work_tree, const EntryInfo& info,
                         bool even_if_unchanged) {
  Repo repo = open_repository(repository, &work_tree, /*create=*/true);
  const git_oid tree = stage_work_tree(repo.get());
  if (!even_if_unchanged) {
    if (const auto head = head_id(repo.get())) {
      const Commit c = lookup_commit(repo.get(), *head);
      if (git_oid_equal(git_commit_tree_id(c.get()), &tree)) return std::string();
    }
  }
  return commit_new_entry(repo.get(), tree, info);
}

// Newest entry first; a missing repository gives an empty array. Each entry costs a tree
// comparison, so the time grows with the length of the history.
json history_entries(const fs::path& repository) {
  json out = json::array();
  Repo repo = open_repository(repository, nullptr, /*create=*/false);
  if (!repo) return out;
  auto next = head_id(repo.get());
  while (next) {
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
    // The type of the default decides the type read, so 0LL keeps the counts 64-bit.
    entry["prompt_tokens"] = meta.value("prompt_tokens", 0LL);
    entry["completion_tokens"] = meta.value("completion_tokens", 0LL);
    entry["price"] = meta.value("price", 0.0);
    if (meta.contains("file")) entry["file"] = meta["file"];
    if (meta.contains("restored_from")) entry["restored_from"] = meta["restored_from"];
    json files = json::array();
    const Diff diff = diff_of(repo.get(), commit.get());
    const size_t n = git_diff_num_deltas(diff.get());
    for (size_t i = 0; i < n; ++i) {
      const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
      const char* path = d->status == GIT_DELTA_DELETED ? d->old_file.path : d->new_file.path;
      files.push_back(json{{"path", utf8_replace_invalid(path)}, {"status", status_text(d->status)}});
    }
    entry["files"] = std::move(files);
    out.push_back(std::move(entry));
    // The first entry has no parent id; libgit2 would return null and the next line would
    // dereference it.
    if (parents == 0) break;
    next = *git_commit_parent_id(commit.get(), 0);
  }
  return out;
}

json entry_diff(const fs::path& repository, const std::string& id) {
  Repo repo = open_repository(repository, nullptr, /*create=*/false);
  if (!repo) throw HistoryEntryNotFound("No such history entry: " + id);
  const Commit commit = find_commit(repo.get(), id);
  const Diff diff = diff_of(repo.get(), commit.get());
  json out = json::array();
  const size_t n = git_diff_num_deltas(diff.get());
  for (size_t i = 0; i < n; ++i) {
    git_patch* p = nullptr;
    check(git_patch_from_diff(&p, diff.get(), i), "cannot make a file's diff");
    Patch patch(p);
    // Taken from the patch, since whether a file is binary is settled once its content has been
    // loaded to build the patch.
    const git_diff_delta* d = git_patch_get_delta(p);
    git_buf buf = GIT_BUF_INIT;
    check(git_patch_to_buf(&buf, p), "cannot write a file's diff");
    // Copied out before the buffer, which libgit2 allocated, is released.
    std::string text(buf.ptr ? buf.ptr : "", buf.size);
    git_buf_dispose(&buf);
    const char* path = d->status == GIT_DELTA_DELETED ? d->old_file.path : d->new_file.path;
    // Files need not be UTF-8; the answer is JSON text.
    out.push_back(json{{"path", utf8_replace_invalid(path)},
                       {"old_path", utf8_replace_invalid(d->old_file.path)},
                       {"status", status_text(d->status)},
                       {"binary", (d->flags & GIT_DIFF_FLAG_BINARY) != 0},
                       {"diff", utf8_replace_invalid(text)}});
  }
  return out;
}

RestoreResult restore_entry(const fs::path& repository, const fs::path& work_tree, const std::string& id) {
  Repo repo = open_repository(repository, &work_tree, /*create=*/false);
  if (!repo) throw HistoryEntryNotFound("No such history entry: " + id);
  // Resolved before anything is written, so an unknown id leaves both folder and history
  // untouched.
  const Commit target = find_commit(repo.get(), id);
  // Whatever changed since the newest entry is kept as an entry of its own
  // first, so the restore can itself be undone without losing it.
  commit_outside_changes(repo.get());

  RestoreResult result;
  // Read after the pending changes were committed, so "before" reflects the folder as it stood
  // when the restore began.
  if (auto head = head_id(repo.get())) {
    const Commit current = lookup_commit(repo.get(), *head);
    const Tree tree = commit_tree(current.get());
    result.requirements_before = requirements_in(repo.get(), tree.get());
  }
  const Tree target_tree = commit_tree(target.get());
  result.requirements_after = requirements_in(repo.get(), target_tree.get());

  git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
  // Force overwrites files that differ and removes those tracked in HEAD but absent from the
  // target. This relies on HEAD having just been matched to the folder. Ignored files that were
  // never recorded, such as the virtual environment, stay.
  options.checkout_strategy = GIT_CHECKOUT_FORCE;
  check(git_checkout_tree(repo.get(), reinterpret_cast<const git_object*>(target_tree.get()), &options),
        "cannot put the files back");

  EntryInfo info;
  info.kind = "restore";
  info.restored_from = id;
  // Reuses the target's tree instead of staging again. Restoring A in a history A, B, C gives A,
  // B, C, D, where D has A's tree. The entry is made even if that tree equals the newest one.
  result.entry_id = commit_new_entry(repo.get(), *git_tree_id(target_tree.get()), info);
  // The checkout has brought the index in line with the restored files.
  return result;
}

// A lock left by a process that died blocks later index writes. Age and owner are not checked, so
// call this while nothing is using the histories.
std::vector<fs::path> remove_stale_history_locks(const fs::path& projects_root) {
  std::vector<fs::path> removed;
  const fs::path folder = projects_root.parent_path() / "history";
  std::error_code ec;
  // A missing or unreadable folder sets the error code and ends the loop without throwing.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path lock = it->path() / "index.lock";
    std::error_code ec2;
    // Links are not followed, so a link or folder with this name is left alone.
    const auto status = fs::symlink_status(lock, ec2);
    if (ec2 || status.type() != fs::file_type::regular) continue;
    if (fs::remove(lock, ec2)) removed.push_back(lock);
  }
  return removed;
}

void delete_history(const fs::path& repository) {
  std::error_code ec;
  // A path that does not exist is no error here, so deleting twice succeeds. After a failure part
  // of the repository may already be gone.
  fs::remove_all(repository, ec);
  if (ec) throw HistoryError("cannot remove the history: " + ec.message());
}

}  // namespace vintrel
