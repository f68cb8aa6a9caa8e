// Safe file access: reads that never wait on a FIFO and never take more than
// their cap, and writes, listings and removals that a link cannot lead out of
// the folder they belong to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "files/safe_files.hpp"
#include "support/app_runner.hpp"

namespace fs = std::filesystem;
using namespace vintrel;
using vintrel::test::make_temp_dir;
using vintrel::test::read_file;
using vintrel::test::write_file;

namespace {

// Each test gets a fresh temporary folder holding a projects root with one project, "proj", and a
// sibling folder "outside". The tests plant links that lead from the root into "outside", call the
// file functions, and then look at "outside": any new or changed file there means that a link was
// followed out. Building everything anew per test matters because the tests leave links, FIFOs and
// odd modes behind.
class SafeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("vintrel-safe-");
    root_ = dir_ / "projects";
    outside_ = dir_ / "outside";
    fs::create_directories(root_ / "proj");
    fs::create_directories(outside_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_, root_, outside_;
};

// Turns a throw into text, so that one comparison checks both that the call failed and what it
// said. A call that does not throw gives "", which matches none of the expected messages. Anything
// not derived from std::exception passes through.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST_F(SafeFiles, ReadsOnlyRegularFilesAndNoMoreThanTheCap) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO without a writer would block a plain open or read for ever.
  EXPECT_EQ(error_of([&] { read_regular_file(fifo); }), "'" + fifo.string() + "' is not a regular file (a FIFO)");
  EXPECT_EQ(error_of([&] { read_regular_file(dir_); }), "[Errno 21] Is a directory: '" + dir_.string() + "'");
  EXPECT_EQ(error_of([&] { read_regular_file(dir_ / "none"); }),
            "[Errno 2] No such file or directory: '" + (dir_ / "none").string() + "'");
  // /dev/zero has no end, so a reader that neither checked the file type nor kept a cap would not
  // return.
  EXPECT_THROW(read_regular_file("/dev/zero"), FileError);

  write_file(dir_ / "f", std::string(100, 'x'));
  // The cap is inclusive: 100 bytes pass a limit of 100. With 99 the call throws instead of
  // handing back the first 99 bytes, so callers don't mistake a cut text for the whole file.
  EXPECT_EQ(read_regular_file(dir_ / "f", 100), std::string(100, 'x'));
  EXPECT_THROW(read_regular_file(dir_ / "f", 99), FileTooLarge);
  EXPECT_EQ(error_of([&] { read_regular_file(dir_ / "f", 99); }),
            "'" + (dir_ / "f").string() + "' is too large to read: 100 bytes, more than the limit of 99 bytes");
}

TEST_F(SafeFiles, ProjectFoldersMustLieInTheProjectsRoot) {
  // Both links lie directly in the root by name. Only the resolved target tells them apart:
  // "escape" ends in the outside folder, "alias" in a real project.
  fs::create_directory_symlink(outside_, root_ / "escape");
  fs::create_directory_symlink(root_ / "proj", root_ / "alias");
  EXPECT_THROW(open_folder_inside(root_, root_ / "escape"), AccessDenied);
  EXPECT_THROW(open_folder_inside(root_, root_), AccessDenied);  // the root itself is no project
  EXPECT_THROW(open_folder_inside(root_, root_ / "missing"), FileError);
  // The folder is known by its resolved path, not by the link's name. The expected side is made
  // canonical too, since the temporary folder may itself be reached through a link.
  EXPECT_EQ(open_folder_inside(root_, root_ / "alias").real_path(), fs::canonical(root_ / "proj"));
}

TEST_F(SafeFiles, SubfoldersAreCheckedOneByOneAndNothingIsMadeThroughALink) {
  const OpenFolder proj = open_folder_inside(root_, root_ / "proj");
  fs::create_directory_symlink(outside_, root_ / "proj/lnkout");
  fs::create_directories(root_ / "proj/sub");
  fs::create_directory_symlink(root_ / "proj/sub", root_ / "proj/lnkin");

  // The last argument asks for absent folders to be made. Checking only the finished path would be
  // too late here, as "deeper" would by then exist outside; the next line looks for that trace.
  EXPECT_THROW(open_subfolder(proj, "lnkout/deeper", true), AccessDenied);
  EXPECT_FALSE(fs::exists(outside_ / "deeper"));
  // From sub the first ".." leads back to the project and the second to the projects root, one
  // level too high. A single step back, "sub/..", is accepted further down.
  EXPECT_THROW(open_subfolder(proj, "sub/../..", false), AccessDenied);
  // Shortening this path as text would give the project itself and hide the link. The refusal
  // shows that the step through lnkout is judged before the ".." is applied.
  EXPECT_THROW(open_subfolder(proj, "lnkout/..", false), AccessDenied);
  // A link that stays in the project is followed, and the new folders appear in its target:
  // lnkin/new/er becomes sub/new/er.
  const fs::path made = open_subfolder(proj, "lnkin/new/er", true).real_path();
  EXPECT_EQ(made, fs::canonical(root_ / "proj/sub/new/er"));
  EXPECT_EQ(open_subfolder(proj, "sub/..", false).real_path(), proj.real_path());
  // Without the request to create, an absent folder is an error and is not made as a side effect.
  EXPECT_THROW(open_subfolder(proj, "absent", false), FileError);
  EXPECT_FALSE(fs::exists(root_ / "proj/absent"));
}

TEST_F(SafeFiles, WritesReplaceLinksAndKeepUsableModes) {
  const OpenFolder proj = open_folder_inside(root_, root_ / "proj");
  write_file(outside_ / "target", "outside");
  fs::create_symlink(outside_ / "target", root_ / "proj/link");
  // The write takes over the name "link" and does not write through it: the target keeps its text,
  // and the name now belongs to a regular file.
  write_file_in(proj, "link", "new");
  EXPECT_EQ(read_file(outside_ / "target"), "outside");
  EXPECT_EQ(read_file(root_ / "proj/link"), "new");
  EXPECT_FALSE(fs::is_symlink(root_ / "proj/link"));

  // A file of mode 000 stays usable by its owner after a write over it;
  // other bits are kept.
  write_file(root_ / "proj/locked", "x");
  fs::permissions(root_ / "proj/locked", fs::perms::none);
  write_file_in(proj, "locked", "y");
  // Mode 000 gains just owner read and write and becomes 0600. The next write starts from 0740,
  // which already has both, and leaves it as it is.
  EXPECT_EQ(fs::status(root_ / "proj/locked").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(root_ / "proj/locked", fs::perms::owner_all | fs::perms::group_read);
  write_file_in(proj, "locked", "z");
  EXPECT_EQ(fs::status(root_ / "proj/locked").permissions(), fs::perms::owner_all | fs::perms::group_read);

  EXPECT_THROW(write_file_in(proj, "", "x"), std::system_error);
  // This runs after the refused write as well as the good ones, so it shows that neither kind
  // leaves a temporary file in the folder.
  for (const auto& e : fs::directory_iterator(root_ / "proj"))
    EXPECT_FALSE(is_temp_file_name(e.path().filename().string())) << e.path();
}

TEST_F(SafeFiles, RecordAppendsStayInsideAndNeverWait) {
  // The root is resolved once and passed in that form, while the record paths below are still
  // built on the unresolved root_. Appending has to cope with that mix.
  const fs::path real_root = real_folder_path(root_);
  append_file_inside(real_root, root_ / "proj/vintrel.log", "a\n");
  append_file_inside(real_root, root_ / "proj/vintrel.log", "b\n");
  EXPECT_EQ(read_file(root_ / "proj/vintrel.log"), "a\nb\n");

  // Through a project folder that is a link out of the root: nothing is
  // written, not even a new file.
  fs::create_directory_symlink(outside_, root_ / "escape");
  EXPECT_THROW(append_file_inside(real_root, root_ / "escape/vintrel.log", "x"), AccessDenied);
  EXPECT_FALSE(fs::exists(outside_ / "vintrel.log"));
  // The same refusal is tried again with the record already there. Before, a mistake would have
  // created a file; now it would lengthen one.
  write_file(outside_ / "vintrel.log", "keep");
  EXPECT_THROW(append_file_inside(real_root, root_ / "escape/vintrel.log", "x"), AccessDenied);
  EXPECT_EQ(read_file(outside_ / "vintrel.log"), "keep");
  // A record that is itself a link is refused.
  fs::create_symlink(outside_ / "vintrel.log", root_ / "proj/chat_history.jsonl");
  EXPECT_THROW(append_file_inside(real_root, root_ / "proj/chat_history.jsonl", "x"), FileError);
  EXPECT_EQ(read_file(outside_ / "vintrel.log"), "keep");
  // A FIFO in a record's place: refused at once, with or without a reader.
  ASSERT_EQ(::mkfifo((root_ / "proj/prompts.log").c_str(), 0600), 0);
  // With no reader, a non-blocking open of a FIFO for writing fails by itself. Once a reader
  // exists that open would succeed, so the second attempt passes only if the file's type is
  // checked.
  EXPECT_THROW(append_file_inside(real_root, root_ / "proj/prompts.log", "x"), FileError);
  // O_NONBLOCK lets this open return although no writer is present; without it the test would hang
  // here.
  const int reader = ::open((root_ / "proj/prompts.log").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_THROW(append_file_inside(real_root, root_ / "proj/prompts.log", "x"), FileError);
  ::close(reader);
  // A missing project folder is named as the record's path.
  EXPECT_EQ(error_of([&] { append_file_inside(real_root, root_ / "gone/vintrel.log", "x"); }),
            "[Errno 2] No such file or directory: '" + (root_ / "gone/vintrel.log").string() + "'");
}

TEST_F(SafeFiles, ReadsInsideTheRootFollowLinksOnlyWithinIt) {
  write_file(root_ / "proj/a.txt", "A");
  write_file(outside_ / "secret", "S");
  fs::create_symlink(outside_ / "secret", root_ / "proj/leak");
  fs::create_symlink(root_ / "proj/a.txt", root_ / "proj/alias");
  EXPECT_EQ(read_regular_file_inside(root_, root_ / "proj/alias", 10), "A");
  EXPECT_THROW(read_regular_file_inside(root_, root_ / "proj/leak", 10), AccessDenied);
  // An absent file gives an empty optional, not an exception as from read_regular_file, so callers
  // can tell "not there" from "refused".
  EXPECT_EQ(read_regular_file_inside(root_, root_ / "proj/none", 10), std::nullopt);
  ASSERT_EQ(::mkfifo((root_ / "proj/pipe").c_str(), 0600), 0);
  EXPECT_THROW(read_regular_file_inside(root_, root_ / "proj/pipe", 10), FileError);
}

TEST_F(SafeFiles, RemovingAFolderNeverFollowsALinkOut) {
  write_file(outside_ / "precious", "keep");
  // SetUp makes only "proj"; the helper write_file has to create sub and deep on the way, and the
  // link below needs sub to exist.
  write_file(root_ / "proj/sub/deep/file", "x");
  fs::create_directory_symlink(outside_, root_ / "proj/sub/out");
  fs::create_symlink(outside_ / "precious", root_ / "proj/link");
  // The tree holds a link to a folder two levels down and a link to a file at the top. Both must
  // be removed as links; "precious" would be lost if either were followed.
  remove_folder_in(open_folder(root_), "proj");
  EXPECT_FALSE(fs::exists(root_ / "proj"));
  EXPECT_EQ(read_file(outside_ / "precious"), "keep");
}

TEST_F(SafeFiles, LeftoverTemporaryFilesAreRecognisedAndRemoved) {
  struct Case {
    const char* name;
    bool temp;
  };
  // A match needs a leading dot, some name, ".tmp" and then digits to the end. So ".tmp123" fails
  // for want of a name, ".main.py.tmp" for want of digits and ".main.py.tmp12a" because of the
  // letter.
  const Case cases[] = {
      {".main.py.tmp123", true}, {".vintrel.json.tmp0", true}, {".x.tmp42", true},
      {"main.py.tmp123", false}, {".main.py.tmp", false},      {".tmp123", false},
      {".main.py.tmp12a", false}, {"main.py", false},          {".env", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_temp_file_name(c.name), c.temp) << c.name;
  // Ties the function that makes the names to the one that recognises them. If they drifted apart,
  // leftovers would no longer be cleaned up.
  EXPECT_TRUE(is_temp_file_name(temp_file_name("main.py")));

  write_file(root_ / "proj/.main.py.tmp123", "half");
  write_file(root_ / "proj/app/.ui.py.tmp9", "half");
  write_file(root_ / "proj/main.py", "whole");
  write_file(root_ / "proj/.venv/lib/.x.tmp1", "not ours");
  write_file(outside_ / ".y.tmp1", "not ours either");
  fs::create_directory_symlink(outside_, root_ / "proj/out");
  // Four files have a matching name, but two stay: the one under .venv and the one reached only
  // through the link "out". That leaves .main.py.tmp123 and app/.ui.py.tmp9.
  EXPECT_EQ(remove_stale_temp_files(root_), 2u);
  EXPECT_FALSE(fs::exists(root_ / "proj/.main.py.tmp123"));
  EXPECT_FALSE(fs::exists(root_ / "proj/app/.ui.py.tmp9"));
  EXPECT_TRUE(fs::exists(root_ / "proj/main.py"));
  EXPECT_TRUE(fs::exists(root_ / "proj/.venv/lib/.x.tmp1"));
  EXPECT_TRUE(fs::exists(outside_ / ".y.tmp1"));
}

}  // namespace
