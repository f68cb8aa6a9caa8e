// Faults of the machine against the real executable: a kill -9 in the middle
// of writes, and a full disk. Whole files or the old ones, never half of one;
// leftovers cleaned at the next start; a full disk named in the answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "support/app_runner.hpp"
#include "support/http_client.hpp"

namespace fs = std::filesystem;
using namespace vintrel;
using namespace vintrel::test;

namespace {

// Starts the server on a prepared folder, breaks its writes by a kill or a full disk, and then
// reads the files directly to see that each holds a complete old or new version. This helper
// supports both tests by collecting hidden names that contain ".tmp", the form an unfinished write
// leaves behind. The kill test keeps one base folder across many server starts, so each start has
// to clean up after the previous kill. The full-disk test mounts small file systems before the
// server starts and fills them only once it is running.
std::vector<fs::path> temp_files_below(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".") && name.find(".tmp") != std::string::npos) out.push_back(e.path());
  }
  return out;
}

TEST(Faults, KillDuringWritesLeavesWholeFilesAndNoLeftoversAfterTheNextStart) {
  const fs::path base = make_temp_dir("vintrel-kill-");
  const fs::path p = base / "projects/proj";
  {
    App app(AppOptions{.base_dir = base});
    // Leftovers as a write cut short leaves them: hidden from the tree.
    write_file(p / "main.py", "print('old')\n");
    // Written while the server is already up, so its start-up cleaning has passed and these files
    // stay until the next start.
    write_file(p / ".main.py.tmp123", "half");
    write_file(p / "sub/.x.py.tmp7", "half");
    write_file(base / "config/.providers.yaml.tmp456", "half");
    write_file(p / ".venv/lib/.pip.tmp1", "not ours");
    const auto tree = http_request(app.port(), "GET", "/api/projects/proj/files");
    EXPECT_EQ(tree.body, R"([{"path":".venv","name":".venv","type":"dir"},{"path":"sub","name":"sub","type":"dir"},)"
                         R"({"path":"main.py","name":"main.py","type":"file"},)"
                         R"({"path":".venv/lib","name":"lib","type":"dir"}])");
    // SIGKILL gives the process no chance to tidy up, so the leftovers are still there for the
    // first round below.
    app.stop(SIGKILL);
  }

  // Index 0 is the old text; 1 to 8 are 1 MiB each of a single letter, 'a' to 'h'. A file cut
  // short or mixed from two versions therefore equals none of them, and the size gives the kill a
  // wider window to land in.
  std::vector<std::string> contents{"print('old')\n"};
  for (char c = 'a'; c < 'a' + 8; ++c) contents.push_back(std::string(size_t{1} << 20, c));
  // A fixed seed repeats the same series of delays in each run, although the point where the kill
  // lands still depends on scheduling.
  std::mt19937 rng(7);
  for (int round = 0; round < 8; ++round) {
    App app(AppOptions{.base_dir = base});
    // Every start removes what writes cut short left behind, except inside .venv.
    EXPECT_EQ(temp_files_below(base / "projects"), std::vector<fs::path>{p / ".venv/lib/.pip.tmp1"});
    EXPECT_EQ(temp_files_below(base / "config"), std::vector<fs::path>{});
    const auto providers = http_request(app.port(), "GET", "/api/config/providers");
    EXPECT_EQ(providers.status, 200) << providers.body;  // the registry is whole

    std::thread writer([&, round] {
      try {
        // Cycles through 1 to 8: after 8 comes 8 % 8 + 1 = 1, so index 0, the old text, is never
        // sent again.
        for (size_t i = 1;; i = i % 8 + 1) {
          const json body = {{"file_path", "main.py"}, {"content", contents[i]}};
          if (http_request(app.port(), "POST", "/api/projects/proj/save", body.dump()).status != 200) break;
          // The round number makes the ids new in each round, for example "p2-5", so the registry
          // grows while it is being rewritten.
          const json provider = {{"id", "p" + std::to_string(round) + "-" + std::to_string(i)}, {"model", "m"}};
          if (http_request(app.port(), "POST", "/api/config/providers", provider.dump()).status != 200) break;
        }
      } catch (...) {
        // the server is gone
      }
    });
    // Waits between 100 and 399 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 300));
    EXPECT_EQ(app.stop(SIGKILL), 128 + SIGKILL);
    // The writer uses app and contents by reference, so it must end before they go away. It does
    // end, because its next request fails once the server is dead.
    writer.join();
    const std::string now = read_file(p / "main.py");
    // Content from an earlier round also counts as whole, since the kill may come before the first
    // save of this round finishes.
    EXPECT_NE(std::find(contents.begin(), contents.end(), now), contents.end())
        << "torn main.py of " << now.size() << " bytes in round " << round;
    const std::string keys = read_file(base / "config/providers.key");
    // Empty text is not valid JSON and would be refused by json::accept, so only a file with
    // content is parsed.
    if (!keys.empty()) {
      EXPECT_TRUE(json::accept(keys)) << keys;
    }
  }
  {
    // The last round's kill has had no start after it yet; this one does its cleaning.
    App app(AppOptions{.base_dir = base});
    EXPECT_EQ(temp_files_below(base / "config"), std::vector<fs::path>{});
  }
  fs::remove_all(base);
}

// A small tmpfs mounted over a folder: the full disk of the test. Skipped where
// the test may not mount one.
class FullDisk : public ::testing::Test {
 protected:
  void TearDown() override {
    // Newest mount first. MNT_DETACH takes the mount out of the tree even if something still has
    // it in use.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  bool mount_small_disk(const fs::path& dir) {
    fs::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") != 0) return false;
    // Recorded only after success, so TearDown never unmounts a folder this fixture did not mount.
    mounts_.push_back(dir);
    return true;
  }
  // Fills the file system of `dir` to the last byte.
  static void fill(const fs::path& dir) {
    std::FILE* f = std::fopen((dir / "filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
    for (int i = 0; i < 64; ++i) {
      // One-byte files use up whatever space the large one left. The byte sits in the stdio buffer
      // until fflush, which is where a full disk is noticed.
      std::FILE* small = std::fopen((dir / ("filler" + std::to_string(i))).c_str(), "wb");
      if (!small) break;
      std::fputc('x', small);
      const bool full = std::fflush(small) != 0;
      std::fclose(small);
      if (full) break;
    }
  }
  std::vector<fs::path> mounts_;
};

TEST_F(FullDisk, WritesFailWithTheReasonAndLeaveTheOldFilesWhole) {
  const fs::path base = make_temp_dir("vintrel-full-");
  // Mounted before the server starts, because a later mount would hide the files it had already
  // created there.
  if (!mount_small_disk(base / "config")) {
    fs::remove_all(base);
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  ASSERT_TRUE(mount_small_disk(base / "projects/proj"));
  {
    App app(AppOptions{.base_dir = base});
    write_file(app.projects_dir() / "proj/main.py", "print('old')\n");
    const std::string yaml_before = read_file(base / "config/providers.yaml");
    // Without this, comparing two empty strings further down would pass and prove nothing.
    ASSERT_FALSE(yaml_before.empty());
    fill(base / "config");
    fill(base / "projects/proj");

    const auto provider = http_request(app.port(), "POST", "/api/config/providers",
                                       json{{"id", "new"}, {"model", "m"}, {"note", std::string(8192, 'n')}}.dump());
    EXPECT_EQ(provider.status, 500);
    EXPECT_EQ(provider.body_json()["detail"],
              "cannot write " + (base / "config/providers.yaml").string() + ": No space left on device");
    EXPECT_EQ(read_file(base / "config/providers.yaml"), yaml_before);

    const auto saved = http_request(app.port(), "POST", "/api/projects/proj/save",
                                    json{{"file_path", "main.py"}, {"content", std::string(8192, 'n')}}.dump());
    EXPECT_EQ(saved.status, 500);
    EXPECT_EQ(saved.body_json()["detail"],
              "[Errno 28] No space left on device: '" + (base / "projects/proj/main.py").string() + "'");
    EXPECT_EQ(read_file(base / "projects/proj/main.py"), "print('old')\n");
    // Here the running server has to remove its temporary file when the write fails, with no
    // restart to help.
    EXPECT_EQ(temp_files_below(base), std::vector<fs::path>{});
  }
  // A mount point cannot be removed while mounted, so the disks go first. Clearing the list keeps
  // the fixture's own TearDown from unmounting them a second time.
  TearDown();
  mounts_.clear();
  fs::remove_all(base);
}

}  // namespace
