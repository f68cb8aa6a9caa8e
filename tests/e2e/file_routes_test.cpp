// The editor's file routes against the real executable: one file with its
// kind, size and version; the size and kind of every project file; and the
// save checks that keep binary files and changes made on disk from being
// overwritten.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/app_runner.hpp"
#include "support/http_client.hpp"

namespace fs = std::filesystem;
using namespace vintrel;
using namespace vintrel::test;

namespace {

class FileRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_ = new App(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  void SetUp() override {
    for (const auto& e : fs::directory_iterator(root())) fs::remove_all(e.path());
    fs::create_directories(project());
  }

  static fs::path root() { return app_->projects_dir(); }
  static fs::path project() { return root() / "Demo"; }
  static HttpResponse file(const std::string& rel, const std::string& name = "Demo") {
    return http_request(app_->port(), "GET", "/api/projects/" + url_encode(name) + "/file?file=" + url_encode(rel));
  }
  static HttpResponse save(const json& body) {
    return http_request(app_->port(), "POST", "/api/projects/Demo/save", body.dump());
  }
  // SHA-256 as the sha256sum tool gives it.
  static std::string sha256_of(const fs::path& path) {
    auto [rc, out] = run_command("sha256sum '" + path.string() + "'");
    EXPECT_EQ(rc, 0);
    return out.substr(0, 64);
  }
  static std::string favicon() { return read_file(test_resource_dir() / "static" / "favicon.ico"); }

  static App* app_;
};
App* FileRoutes::app_ = nullptr;

json detail(const std::string& text) { return json{{"detail", text}}; }

}  // namespace

TEST_F(FileRoutes, FileGivesTextOrOnlyTheFactThatItIsBinary) {
  struct Case {
    std::string name, bytes;
    bool binary;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"main.py", "print('é')\r\nx = 1\ry = 2\n", false, "print('é')\nx = 1\ny = 2\n"},
      {"empty.txt", "", false, ""},
      {"favicon.ico", favicon(), true, ""},
      {"latin1.txt", "caf\xe9\n", true, ""},
      {"nul.txt", std::string("a\0b\n", 4), true, ""},
      {"sub/five_mib.txt", std::string(5 * 1024 * 1024, 'a'), false, std::string(5 * 1024 * 1024, 'a')},
  };
  for (const auto& c : cases) {
    write_file(project() / c.name, c.bytes);
    const auto res = file(c.name);
    ASSERT_EQ(res.status, 200) << c.name << ": " << res.body;
    const json body = res.body_json();
    EXPECT_EQ(body["binary"], c.binary) << c.name;
    EXPECT_EQ(body["content"], c.content) << c.name;
    EXPECT_EQ(body["size"], c.bytes.size()) << c.name;
    EXPECT_EQ(body["version"], sha256_of(project() / c.name)) << c.name;
    EXPECT_EQ(std::vector<std::string>({"content", "binary", "size", "version"}),
              [&] {
                std::vector<std::string> keys;
                for (const auto& [k, v] : body.items()) keys.push_back(k);
                return keys;
              }());
  }
}

TEST_F(FileRoutes, FileRefusals) {
  write_file(project() / "big.txt", std::string(5 * 1024 * 1024 + 1, 'a'));
  write_file(root() / "Other" / "main.py", "print(1)\n");
  write_file(root() / "secret.txt", "outside\n");
  fs::create_symlink(root() / "secret.txt", project() / "link.txt");
  fs::create_directories(project() / "folder");

  EXPECT_EQ(file("missing.py").status, 404);
  EXPECT_EQ(file("missing.py").body_json(), detail("File not found"));
  const auto big = file("big.txt");
  EXPECT_EQ(big.status, 413);
  EXPECT_NE(big.body_json()["detail"].get<std::string>().find("5 MiB"), std::string::npos);
  // Unlike the read route, nothing outside the project folder: not another
  // project, not the projects root, not through a link.
  for (const std::string rel : {"../Other/main.py", "../secret.txt", "link.txt", "/etc/hostname"})
    EXPECT_EQ(file(rel).body_json(), detail("Access denied")) << rel;
  EXPECT_EQ(http_request(app_->port(), "GET", "/api/projects/%2E%2E/file?file=Demo%2Fmain.py").status, 403);
  EXPECT_EQ(file("folder").status, 400);
  EXPECT_EQ(http_request(app_->port(), "GET", "/api/projects/Demo/file").status, 422);
}

TEST_F(FileRoutes, FilesInfoListsEveryProjectFileWithItsKind) {
  write_file(project() / "main.py", "print(1)\n");
  write_file(project() / "favicon.ico", favicon());
  // A large text file whose first MiB ends inside a two-byte character.
  write_file(project() / "big.txt", std::string(1024 * 1024 - 1, 'a') + "é" + std::string(1000, 'b'));
  // A NUL byte past the first 8 KiB still makes the file binary.
  write_file(project() / "late_nul.txt", std::string(9000, 'a') + std::string(1, '\0'));
  write_file(project() / "app" / "ui" / "window.py", "x = 1\n");
  write_file(project() / "app" / "bad.txt", "\xff\xfe");
  write_file(project() / ".venv" / "bin" / "activate", "# not listed\n");
  fs::create_symlink(project() / "main.py", project() / "link.py");
  fs::create_symlink(project() / "app", project() / "linked_dir");

  const auto res = http_request(app_->port(), "GET", "/api/projects/Demo/files_info");
  ASSERT_EQ(res.status, 200) << res.body;
  const json expected = json::parse(R"([
    {"path": "big.txt", "binary": false, "size": 1049577},
    {"path": "favicon.ico", "binary": true, "size": )" + std::to_string(favicon().size()) + R"(},
    {"path": "late_nul.txt", "binary": true, "size": 9001},
    {"path": "main.py", "binary": false, "size": 9},
    {"path": "app/bad.txt", "binary": true, "size": 2},
    {"path": "app/ui/window.py", "binary": false, "size": 6}
  ])");
  EXPECT_EQ(res.body_json(), expected);

  EXPECT_EQ(http_request(app_->port(), "GET", "/api/projects/Nothing/files_info").body_json(), json::array());
  EXPECT_EQ(http_request(app_->port(), "GET", "/api/projects/%2E%2E/files_info").status, 403);
}

TEST_F(FileRoutes, SaveRefusesStaleVersionsAndBinaryFiles) {
  write_file(project() / "main.py", "print(1)\n");
  const std::string opened = file("main.py").body_json()["version"];

  // Saving against the version it was opened at works; the new version differs.
  ASSERT_EQ(save({{"file_path", "main.py"}, {"content", "print(2)\n"}, {"base_version", opened}}).status, 200);
  const std::string second = file("main.py").body_json()["version"];
  EXPECT_NE(second, opened);

  // The old version is now stale: refused, nothing written.
  auto stale = save({{"file_path", "main.py"}, {"content", "print(3)\n"}, {"base_version", opened}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body_json(), detail("The file changed on disk since it was opened"));
  EXPECT_EQ(read_file(project() / "main.py"), "print(2)\n");

  // Without base_version, or for a new file, the save goes on as before.
  EXPECT_EQ(save({{"file_path", "main.py"}, {"content", "print(4)\n"}}).status, 200);
  EXPECT_EQ(save({{"file_path", "new.py"}, {"content", "x\n"}, {"base_version", opened}}).status, 200);
  EXPECT_EQ(read_file(project() / "new.py"), "x\n");

  // Binary files are never replaced, whatever version is named.
  write_file(project() / "favicon.ico", favicon());
  write_file(project() / "latin1.txt", "caf\xe9\n");
  for (const std::string name : {"favicon.ico", "latin1.txt"}) {
    const std::string before = read_file(project() / name);
    const std::string version = file(name).body_json()["version"];
    for (const json& base : {json(nullptr), json(version)}) {
      json body = {{"file_path", name}, {"content", "text"}};
      if (!base.is_null()) body["base_version"] = base;
      auto res = save(body);
      EXPECT_EQ(res.status, 422) << name;
      EXPECT_EQ(res.body_json(), detail("Refusing to overwrite a binary file")) << name;
      EXPECT_EQ(read_file(project() / name), before) << name;
    }
  }
}
