// What the history records and how a restore writes: nested
// repositories and the project's .gitignore do not narrow it, large files are
// left out with a note, Vintrel's own records (rotated logs too) stay out, and
// a restore writes new files (never into a hard link), records what it
// replaces first, and changes nothing when it cannot write everything.
#include <gtest/gtest.h>
#include <git2.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "projects/history.hpp"
#include "support/app_runner.hpp"

namespace fs = std::filesystem;
using namespace vintrel;
using vintrel::test::make_temp_dir;
using vintrel::test::read_file;
using vintrel::test::write_file;

namespace {

class HistoryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = make_temp_dir("vintrel-history-");
    project_ = base_ / "projects" / "p";
    outside_ = base_ / "outside";
    fs::create_directories(project_);
    fs::create_directories(outside_);
    repo_ = history_repository_path(base_ / "projects", "p");
  }
  void TearDown() override { fs::remove_all(base_); }

  // The paths an entry's tree holds, with their content.
  std::map<std::string, std::string> files_of(const std::string& id) {
    git_libgit2_init();
    std::map<std::string, std::string> out;
    git_repository* repo = nullptr;
    EXPECT_EQ(git_repository_open_bare(&repo, repo_.c_str()), 0);
    git_oid oid;
    git_oid_fromstr(&oid, id.c_str());
    git_commit* commit = nullptr;
    EXPECT_EQ(git_commit_lookup(&commit, repo, &oid), 0);
    git_tree* tree = nullptr;
    git_commit_tree(&tree, commit);
    struct Payload {
      git_repository* repo;
      std::map<std::string, std::string>* out;
    } payload{repo, &out};
    git_tree_walk(
        tree, GIT_TREEWALK_PRE,
        [](const char* root, const git_tree_entry* e, void* p) -> int {
          auto* pl = static_cast<Payload*>(p);
          if (git_tree_entry_type(e) != GIT_OBJECT_BLOB) return 0;
          git_blob* b = nullptr;
          git_blob_lookup(&b, pl->repo, git_tree_entry_id(e));
          (*pl->out)[std::string(root) + git_tree_entry_name(e)] =
              std::string(static_cast<const char*>(git_blob_rawcontent(b)), git_blob_rawsize(b));
          git_blob_free(b);
          return 0;
        },
        &payload);
    git_tree_free(tree);
    git_commit_free(commit);
    git_repository_free(repo);
    git_libgit2_shutdown();
    return out;
  }
  std::string newest() { return history_entries(repo_).at(0)["id"]; }
  bool in_any_entry(const std::string& path, const std::string& content) {
    for (const auto& e : history_entries(repo_)) {
      const auto files = files_of(e["id"]);
      auto it = files.find(path);
      if (it != files.end() && it->second == content) return true;
    }
    return false;
  }

  fs::path base_, project_, outside_, repo_;
};

// Nested repositories and the project's own .gitignore do
// not break or narrow the history; Vintrel's own records stay out.
TEST_F(HistoryFiles, NestedRepositoriesAndTheProjectsGitignoreDoNotNarrowHistory) {
  write_file(project_ / "main.py", "print(1)\n");
  write_file(project_ / "lib" / "x.py", "X = 1\n");
  write_file(project_ / ".gitignore", "main.py\nlib/\n");
  git_libgit2_init();
  git_repository* nested = nullptr;
  ASSERT_EQ(git_repository_init(&nested, (project_ / "lib").c_str(), 0), 0);
  git_repository_free(nested);
  git_libgit2_shutdown();
  ASSERT_TRUE(fs::exists(project_ / "lib" / ".git" / "HEAD"));
  write_file(project_ / "vintrel.log", "log\n");
  write_file(project_ / "vintrel.log.1", "old log\n");
  write_file(project_ / "vintrel.json", "{}\n");
  write_file(project_ / "notes.log.1", "mine\n");

  const std::string first = record_outside_changes(repo_, project_);
  ASSERT_FALSE(first.empty());
  const auto files = files_of(first);
  std::set<std::string> names;
  for (const auto& [path, content] : files) names.insert(path);
  EXPECT_EQ(names, (std::set<std::string>{".gitignore", "lib/x.py", "main.py", "notes.log.1"}));

  EntryInfo save;
  save.kind = "save";
  write_file(project_ / "lib" / "x.py", "X = 2\n");
  EXPECT_FALSE(record_entry(repo_, project_, save, false).empty());
  EXPECT_EQ(files_of(newest()).at("lib/x.py"), "X = 2\n");
}

// A recorded file has a size limit; a larger one is left out with a
// note in the entry.
TEST_F(HistoryFiles, AFileOverTheSizeLimitIsLeftOutWithANote) {
  write_file(project_ / "main.py", "print(1)\n");
  write_file(project_ / "big.bin", std::string(RECORDED_FILE_LIMIT + 1, 'x'));
  const std::string id = record_outside_changes(repo_, project_);
  EXPECT_FALSE(files_of(id).count("big.bin"));
  const json entry = history_entries(repo_).at(0);
  EXPECT_EQ(entry["skipped"], json::array({"big.bin (16.0 MB)"})) << entry.dump();
}

// A recorded file that grows past the size limit keeps its last recorded
// version in later entries (with a note), is not shown as deleted, and a
// restore to an entry without it leaves it in place.
TEST_F(HistoryFiles, AFileGrownPastTheLimitIsNeitherShownDeletedNorRemoved) {
  write_file(project_ / "main.py", "print(1)\n");
  const std::string before_it = record_outside_changes(repo_, project_);
  write_file(project_ / "data.bin", "small\n");
  EntryInfo save;
  save.kind = "save";
  record_entry(repo_, project_, save);
  const std::string big(RECORDED_FILE_LIMIT + 1, 'x');
  write_file(project_ / "data.bin", big);
  write_file(project_ / "main.py", "print(2)\n");
  record_entry(repo_, project_, save);

  const json entry = history_entries(repo_).at(0);
  EXPECT_EQ(entry["files"], json::array({json{{"path", "main.py"}, {"status", "modified"}}})) << entry.dump();
  EXPECT_EQ(entry["skipped"], json::array({"data.bin (16.0 MB)"})) << entry.dump();
  EXPECT_EQ(files_of(entry["id"]).at("data.bin"), "small\n");

  const RestoreResult restored = restore_entry(repo_, project_, before_it);
  EXPECT_EQ(restored.kept, std::vector<std::string>{"data.bin"});
  EXPECT_EQ(read_file(project_ / "data.bin"), big);
  EXPECT_EQ(read_file(project_ / "main.py"), "print(1)\n");
  EXPECT_EQ(history_entries(repo_).at(0)["files"],
            json::array({json{{"path", "main.py"}, {"status", "modified"}}}));
}

// The list comes in pages: a limit, and the entries after a given one.
TEST_F(HistoryFiles, TheListComesInPages) {
  EntryInfo save;
  save.kind = "save";
  std::vector<std::string> ids;  // oldest first
  for (int i = 0; i < 7; ++i) {
    write_file(project_ / "main.py", "print(" + std::to_string(i) + ")\n");
    ids.push_back(record_entry(repo_, project_, save));
  }
  const json first = history_entries(repo_, 3);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0]["id"], ids[6]);
  EXPECT_EQ(first[2]["id"], ids[4]);
  EXPECT_EQ(first[0]["file_count"], 1);
  const json next = history_entries(repo_, 3, first[2]["id"]);
  ASSERT_EQ(next.size(), 3u);
  EXPECT_EQ(next[0]["id"], ids[3]);
  const json last = history_entries(repo_, 3, next[2]["id"]);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["id"], ids[0]);
  EXPECT_TRUE(history_entries(repo_, 3, ids[0]).empty());
  EXPECT_THROW(history_entries(repo_, 3, std::string(40, '0')), HistoryEntryNotFound);
  EXPECT_EQ(history_entries(repo_, 100000).size(), 7u);  // capped, not refused
}

// A restore replaces a file with a new one; a hard link to an outside
// file in its place is never written through.
TEST_F(HistoryFiles, RestoreNeverWritesThroughAHardLink) {
  write_file(project_ / "main.py", "old\n");
  const std::string first = record_outside_changes(repo_, project_);
  write_file(outside_ / "precious.txt", "precious\n");
  fs::remove(project_ / "main.py");
  fs::create_hard_link(outside_ / "precious.txt", project_ / "main.py");
  restore_entry(repo_, project_, first);
  EXPECT_EQ(read_file(outside_ / "precious.txt"), "precious\n");
  EXPECT_EQ(read_file(project_ / "main.py"), "old\n");
  EXPECT_EQ(fs::hard_link_count(project_ / "main.py"), 1u);
}

// A file the restore replaces is in history first, also one that
// was not recorded (ignored before, or over the size limit).
TEST_F(HistoryFiles, RestoreRecordsWhatItReplacesFirst) {
  write_file(project_ / "data.txt", "old\n");
  const std::string first = record_outside_changes(repo_, project_);
  // Removed (and so no longer recorded), then made again under an ignore rule.
  fs::remove(project_ / "data.txt");
  write_file(project_ / "main.py", "print(1)\n");
  record_outside_changes(repo_, project_);
  write_file(project_ / ".gitignore", "data.txt\n");
  write_file(project_ / "data.txt", "newer\n");
  restore_entry(repo_, project_, first);
  EXPECT_EQ(read_file(project_ / "data.txt"), "old\n");
  EXPECT_TRUE(in_any_entry("data.txt", "newer\n"));

  const std::string big(RECORDED_FILE_LIMIT + 10, 'b');
  write_file(project_ / "data.txt", big);
  restore_entry(repo_, project_, first);
  EXPECT_EQ(read_file(project_ / "data.txt"), "old\n");
  EXPECT_TRUE(in_any_entry("data.txt", big)) << "the large file's content is nowhere";
}

// A restore that cannot write everything (here: a file size limit
// standing in for a full disk) changes no file and leaves no temporary file.
TEST_F(HistoryFiles, RestoreThatRunsOutOfSpaceChangesNothing) {
  write_file(project_ / "big.txt", std::string(600000, 'a'));
  write_file(project_ / "main.py", "v1\n");
  const std::string first = record_outside_changes(repo_, project_);
  write_file(project_ / "big.txt", "small\n");
  write_file(project_ / "main.py", "v2\n");
  EntryInfo save;
  save.kind = "save";
  record_entry(repo_, project_, save);

  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit limit = old_limit;
  limit.rlim_cur = 196608;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  bool failed = false;
  try {
    restore_entry(repo_, project_, first);
  } catch (const HistoryError& e) {
    failed = true;
    EXPECT_NE(std::string(e.what()).find("no file was changed"), std::string::npos) << e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(failed);
  EXPECT_EQ(read_file(project_ / "big.txt"), "small\n");
  EXPECT_EQ(read_file(project_ / "main.py"), "v2\n");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(project_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"big.txt", "main.py"}));

  restore_entry(repo_, project_, first);
  EXPECT_EQ(read_file(project_ / "big.txt").size(), 600000u);
  EXPECT_EQ(read_file(project_ / "main.py"), "v1\n");
}

// The rotated project log is never restored over nor removed.
TEST_F(HistoryFiles, RestoreLeavesVintrelsOwnRecordsAlone) {
  write_file(project_ / "main.py", "v1\n");
  const std::string first = record_outside_changes(repo_, project_);
  write_file(project_ / "main.py", "v2\n");
  write_file(project_ / "vintrel.log.1", "rotated\n");
  write_file(project_ / "added.py", "new\n");
  restore_entry(repo_, project_, first);
  EXPECT_EQ(read_file(project_ / "main.py"), "v1\n");
  EXPECT_EQ(read_file(project_ / "vintrel.log.1"), "rotated\n");
  EXPECT_FALSE(fs::exists(project_ / "added.py"));
  EXPECT_FALSE(in_any_entry("vintrel.log.1", "rotated\n"));
}

TEST(HistoryRules, UnrecordedNames) {
  struct Case {
    const char* path;
    bool folder, unrecorded;
  };
  for (const Case& c : std::vector<Case>{{".venv", true, true},        {"a/.venv", true, false},
                                         {"lib/.git", true, true},     {".git", false, true},
                                         {"a/__pycache__", true, true}, {"x.pyc", false, true},
                                         {"vintrel.log.1", false, true}, {"vintrel.log.12", false, true},
                                         {"vintrel.log.x", false, false}, {"a/vintrel.log.1", false, false},
                                         {"app.spec", false, true},    {"a/app.spec", false, false},
                                         {"main.py", false, false},    {".gitignore", false, false},
                                         {".main.py.tmp123", false, true}})
    EXPECT_EQ(is_unrecorded(c.path, c.folder), c.unrecorded) << c.path;
}

}  // namespace

namespace {
// A folder of the project swapped for a link out: a restore neither writes
// nor removes anything through it, and leaves the link.
TEST_F(HistoryFiles, RestoreNeverGoesThroughAFolderLinkedOut) {
  write_file(project_ / "sub" / "a.py", "old\n");
  const std::string first = record_outside_changes(repo_, project_);
  fs::remove_all(project_ / "sub");
  write_file(outside_ / "b.py", "outside\n");
  fs::create_directory_symlink(outside_, project_ / "sub");
  EXPECT_THROW(restore_entry(repo_, project_, first), HistoryError);
  EXPECT_TRUE(fs::is_symlink(project_ / "sub"));
  EXPECT_EQ(read_file(outside_ / "b.py"), "outside\n");
  EXPECT_FALSE(fs::exists(outside_ / "a.py"));
}
}  // namespace
