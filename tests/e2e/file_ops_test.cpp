// The file tree's operations against the real executable: new file and
// folder, rename, delete and upload, each recorded in the history; the name
// rules and the containment checks they share with the save; the conditional
// read of an open file; and the download of a build's executable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/app_runner.hpp"
#include "support/http_client.hpp"

namespace fs = std::filesystem;
using namespace vintrel;
using namespace vintrel::test;

namespace {

class FileOps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_ = new App(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  void SetUp() override {
    for (const auto& e : fs::directory_iterator(root())) fs::remove_all(e.path());
    fs::remove_all(outside());
    fs::create_directories(outside());
    fs::remove_all(root().parent_path() / "history");
    fs::create_directories(project());
    write_file(project() / "main.py", "print(1)\n");
    write_file(project() / "vintrel.json", "{\"total_cost\": 0.0}");
  }

  static fs::path root() { return app_->projects_dir(); }
  static fs::path project() { return root() / "Demo"; }
  static fs::path outside() { return root().parent_path() / "outside"; }
  static HttpResponse post(const std::string& op, const json& body) {
    return http_request(app_->port(), "POST", "/api/projects/Demo/files/" + op, body.dump());
  }
  static HttpResponse upload(const std::string& path, const std::string& bytes, bool replace = false,
                             const std::string& type = "application/octet-stream") {
    return http_request(app_->port(), "POST",
                        "/api/projects/Demo/files/upload?path=" + url_encode(path) + (replace ? "&replace=1" : ""),
                        bytes, {{"Content-Type", type}});
  }
  static HttpResponse get(const std::string& target, const Headers& headers = {}) {
    return http_request(app_->port(), "GET", target, "", headers);
  }
  // The summaries of the history's entries made by file operations, oldest first.
  static std::vector<std::string> file_entries() {
    std::vector<std::string> out;
    const json entries = get("/api/projects/Demo/history").body_json();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if ((*it)["kind"] == "file") out.push_back((*it)["prompt"]);
    return out;
  }

  static App* app_;
};
App* FileOps::app_ = nullptr;

}  // namespace

TEST_F(FileOps, EachOperationChangesTheFilesAndIsRecorded) {
  ASSERT_EQ(post("new", {{"path", "notes.txt"}}).status, 200);
  EXPECT_EQ(read_file(project() / "notes.txt"), "");
  ASSERT_EQ(post("new", {{"path", "pkg/sub"}, {"kind", "folder"}}).status, 200);
  EXPECT_TRUE(fs::is_directory(project() / "pkg" / "sub"));
  // Missing folders on the way are made.
  ASSERT_EQ(post("new", {{"path", "lib/util.py"}}).status, 200);
  ASSERT_EQ(post("rename", {{"from", "notes.txt"}, {"to", "pkg/sub/notes.md"}}).status, 200);
  EXPECT_FALSE(fs::exists(project() / "notes.txt"));
  EXPECT_TRUE(fs::exists(project() / "pkg" / "sub" / "notes.md"));
  // A folder moves with what it holds.
  ASSERT_EQ(post("rename", {{"from", "pkg"}, {"to", "package"}}).status, 200);
  EXPECT_TRUE(fs::exists(project() / "package" / "sub" / "notes.md"));
  // Bytes of any kind arrive as sent.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  const auto up = upload("package/data é.bin", bytes);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body_json()["size"], 256);
  EXPECT_EQ(read_file(project() / "package" / "data é.bin"), bytes);
  ASSERT_EQ(post("delete", {{"path", "package"}}).status, 200);
  EXPECT_FALSE(fs::exists(project() / "package"));
  // main.py may go too: the page asks first.
  ASSERT_EQ(post("delete", {{"path", "main.py"}}).status, 200);
  EXPECT_FALSE(fs::exists(project() / "main.py"));

  // An empty folder is not a file change: the history records files only.
  EXPECT_EQ(file_entries(), (std::vector<std::string>{"New file notes.txt", "New file lib/util.py",
                                                      "Renamed notes.txt to pkg/sub/notes.md",
                                                      "Renamed pkg to package", "Uploaded package/data é.bin",
                                                      "Deleted package", "Deleted main.py"}));
}

TEST_F(FileOps, NamesAndPlacesAreCheckedAsForASave) {
  write_file(project() / "keep.py", "keep\n");
  fs::create_directory_symlink(outside(), project() / "out");
  struct Case {
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {"", 400},           {"../Other/x.py", 400},    {"/tmp/x.py", 400},     {"a//b.py", 400},
      {"a/./b.py", 400},   {"sub/", 400},             {"x\x01y.py", 400},     {"line\nbreak.py", 400},
      {"con.txt", 400},    {"dir/NUL", 400},          {"trailing.", 400},     {"a:b.py", 400},
      {"a\\b.py", 400},    {"what?.py", 400},         {"vintrel.json", 400},  {"vintrel.log.3", 400},
      {".venv/x.py", 400}, {".x.py.tmp123456", 400},  {std::string(256, 'a'), 400},
      {"out/x.py", 403},   {"out/deeper/x.py", 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(post("new", {{"path", c.path}}).status, c.status) << c.path;
    EXPECT_EQ(upload(c.path, "data").status, c.status) << c.path;
    EXPECT_EQ(post("rename", {{"from", "keep.py"}, {"to", c.path}}).status, c.status) << c.path;
  }
  // Bytes that are not UTF-8 (JSON cannot carry them; the upload's query can).
  EXPECT_EQ(upload("\xff.py", "data").status, 400);
  // Records stay Vintrel's: not renamed, removed or replaced.
  EXPECT_EQ(post("rename", {{"from", "vintrel.json"}, {"to", "v.json"}}).status, 400);
  EXPECT_EQ(post("delete", {{"path", "vintrel.json"}}).status, 400);
  EXPECT_EQ(upload("vintrel.json", "{}", true).status, 400);
  EXPECT_EQ(read_file(project() / "vintrel.json"), "{\"total_cost\": 0.0}");
  EXPECT_EQ(read_file(project() / "keep.py"), "keep\n");
  EXPECT_TRUE(fs::is_empty(outside()));
  // A link that leads out is removed as a link; what it leads to stays.
  write_file(outside() / "precious.txt", "mine");
  ASSERT_EQ(post("delete", {{"path", "out"}}).status, 200);
  EXPECT_FALSE(fs::is_symlink(project() / "out"));
  EXPECT_EQ(read_file(outside() / "precious.txt"), "mine");
  // A project name that breaks the rule is refused before anything is looked at.
  EXPECT_EQ(http_request(app_->port(), "POST", "/api/projects/..%2Fx/files/new", json{{"path", "a"}}.dump()).status,
            403);
  // Wrong or missing members.
  EXPECT_EQ(post("new", {{"path", 3}}).status, 422);
  EXPECT_EQ(post("new", {{"path", "a.py"}, {"kind", "link"}}).status, 422);
  EXPECT_EQ(post("rename", {{"from", "keep.py"}}).status, 422);
}

TEST_F(FileOps, NothingIsOverwrittenUnasked) {
  write_file(project() / "a.py", "a\n");
  write_file(project() / "b.py", "b\n");
  fs::create_directory(project() / "dir");
  EXPECT_EQ(post("new", {{"path", "a.py"}}).status, 409);
  EXPECT_EQ(post("new", {{"path", "dir"}, {"kind", "folder"}}).status, 409);
  EXPECT_EQ(post("rename", {{"from", "a.py"}, {"to", "b.py"}}).status, 409);
  EXPECT_EQ(post("rename", {{"from", "a.py"}, {"to", "dir"}}).status, 409);
  EXPECT_EQ(post("rename", {{"from", "missing.py"}, {"to", "c.py"}}).status, 404);
  EXPECT_EQ(post("rename", {{"from", "dir"}, {"to", "dir/inner"}}).status, 400);
  EXPECT_EQ(post("delete", {{"path", "missing.py"}}).status, 404);
  EXPECT_EQ(upload("a.py", "new").status, 409);
  EXPECT_EQ(upload("dir", "new", true).status, 409);
  EXPECT_EQ(read_file(project() / "a.py"), "a\n");
  EXPECT_EQ(read_file(project() / "b.py"), "b\n");
  // Asked: replaced through a new file, so a hard link to a file elsewhere
  // keeps that file as it was.
  write_file(outside() / "shared.py", "shared\n");
  fs::create_hard_link(outside() / "shared.py", project() / "linked.py");
  ASSERT_EQ(upload("linked.py", "replaced\n", true).status, 200);
  EXPECT_EQ(read_file(project() / "linked.py"), "replaced\n");
  EXPECT_EQ(read_file(outside() / "shared.py"), "shared\n");
  // Uploads are application/octet-stream, the only type another site's page
  // cannot send without asking first, and have a size limit.
  EXPECT_EQ(upload("c.py", "x", false, "text/plain").status, 415);
  EXPECT_EQ(upload("c.py", "x", false, "application/x-www-form-urlencoded").status, 415);
  EXPECT_FALSE(fs::exists(project() / "c.py"));
  EXPECT_EQ(http_request(app_->port(), "POST", "/api/projects/Demo/files/upload?path=c.py", "x",
                         {{"Content-Type", "application/octet-stream"}, {"Origin", "http://evil.example"}})
                .status,
            403);
  // One byte over: the server refuses it, possibly before the client has
  // sent it all (the connection then closes under the client).
  try {
    EXPECT_EQ(upload("big.bin", std::string(16 * 1024 * 1024 + 1, 'x')).status, 413);
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("write failed"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(project() / "big.bin"));
  // Exactly at the limit: taken.
  EXPECT_EQ(upload("limit.bin", std::string(16 * 1024 * 1024, 'x')).status, 200);
  EXPECT_EQ(fs::file_size(project() / "limit.bin"), 16u * 1024 * 1024);
}

TEST_F(FileOps, AnOpenFileIsLookedAtWithoutBeingSentAgain) {
  const std::string target = "/api/projects/Demo/file?file=main.py";
  const auto first = get(target);
  ASSERT_EQ(first.status, 200);
  const std::string etag = first.header("etag");
  EXPECT_EQ(etag, "\"" + first.body_json()["version"].get<std::string>() + "\"");
  const auto same = get(target, {{"If-None-Match", etag}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  write_file(project() / "main.py", "print(2)\n");
  const auto changed = get(target, {{"If-None-Match", etag}});
  ASSERT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body_json()["content"], "print(2)\n");
}

TEST_F(FileOps, TheBuiltExecutableIsDownloadedFromTheDistFolder) {
  const std::string info = "/api/projects/Demo/build_output";
  EXPECT_EQ(get(info).body_json(), json({{"built", false}}));
  EXPECT_EQ(get(info + "/download").status, 404);
  fs::create_directory(project() / "dist");
  std::string bytes(300 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  write_file(project() / "dist" / "Demo", bytes);
  const auto shown = get(info);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.body_json()["built"], true);
  EXPECT_EQ(shown.body_json()["file"], "Demo");
  EXPECT_EQ(shown.body_json()["size"], bytes.size());
  EXPECT_EQ(shown.body_json()["folder"], fs::canonical(project() / "dist").string());
  const auto got = get(info + "/download");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, bytes);
  EXPECT_EQ(got.header("content-type"), "application/octet-stream");
  EXPECT_EQ(got.header("content-disposition"), "attachment; filename=\"Demo\"; filename*=UTF-8''Demo");

  // A link in the executable's place, or a dist folder that leads out, is not followed.
  write_file(outside() / "secret", "secret");
  fs::remove(project() / "dist" / "Demo");
  fs::create_symlink(outside() / "secret", project() / "dist" / "Demo");
  EXPECT_EQ(get(info + "/download").status, 404);
  fs::remove_all(project() / "dist");
  write_file(outside() / "Demo", "secret");
  fs::create_directory_symlink(outside(), project() / "dist");
  EXPECT_EQ(get(info + "/download").status, 403);
  // A FIFO in its place is refused without waiting for a writer.
  fs::remove(project() / "dist");
  fs::create_directory(project() / "dist");
  ASSERT_EQ(::mkfifo((project() / "dist" / "Demo").c_str(), 0600), 0);
  EXPECT_EQ(get(info + "/download").status, 404);
}
