// Project and file routes against the real executable: list, delete, tree,
// read, save, last run log, and the checks every state-changing request passes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/app_runner.hpp"
#include "support/http_client.hpp"

namespace fs = std::filesystem;
using namespace vintrel;
using namespace vintrel::test;

namespace {

// One program serves the whole suite, so the tests share its state through the static app_. They
// stay independent because SetUp empties the projects root and gives each test an outside folder
// of its own.
class ProjectRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_ = new App(); }
  // The suite owns the program through a plain pointer, so it has to be deleted here; clearing the
  // pointer keeps it from dangling afterwards.
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  void SetUp() override {
    // Each test starts from an empty projects root.
    for (const auto& e : fs::directory_iterator(root())) fs::remove_all(e.path());
    outside_ = make_temp_dir("vintrel-outside-");
  }
  void TearDown() override { fs::remove_all(outside_); }

  static fs::path root() { return app_->projects_dir(); }
  static unsigned short port() { return app_->port(); }
  static HttpResponse get(const std::string& target) { return http_request(port(), "GET", target); }
  static HttpResponse post(const std::string& target, const std::string& body, const Headers& headers = {}) {
    return http_request(port(), "POST", target, body, headers);
  }
  // The name is encoded before it enters the path, so spaces or other special characters in it
  // reach the server as one segment.
  static HttpResponse save(const std::string& project, const json& body, const Headers& headers = {}) {
    return post("/api/projects/" + url_encode(project) + "/save", body.dump(), headers);
  }
  // Encoding the file name lets tests pass slashes, backslashes and even a NUL byte inside the
  // query value.
  static HttpResponse read(const std::string& project, const std::string& file) {
    return get("/api/projects/" + url_encode(project) + "/read?file=" + url_encode(file));
  }
  // This has the form of a browser's Origin header: scheme, host and port, with no slash at the
  // end.
  static std::string self_origin() { return "http://127.0.0.1:" + std::to_string(port()); }

  static App* app_;
  fs::path outside_;
};
App* ProjectRoutes::app_ = nullptr;

json detail(const std::string& text) { return json{{"detail", text}}; }

}  // namespace

TEST_F(ProjectRoutes, ListShowsEveryEntryWithItsStoredCostInCodePointOrder) {
  // The entries cover the ways a cost can be missing: b is not JSON, c is an array, .hidden has no
  // total_cost, empty has no metadata and notes.txt is no folder. None of them may fail the list;
  // they all cost 0.0.
  write_file(root() / "b/vintrel.json", "hello");
  write_file(root() / "A/vintrel.json", "{\n  \"created\": \"x\",\n  \"total_cost\": 0.006660000000000001\n}");
  write_file(root() / "c/vintrel.json", "[1, 2]");
  write_file(root() / "notes.txt", "not a project");
  write_file(root() / ".hidden/vintrel.json", "{\"note\": 1}");
  // In code point order capitals come before small letters, and ä (U+00E4) comes after all of
  // ASCII, so this entry is last. Its cost is an integer and has to come back as 3, not 3.0.
  write_file(root() / "ä/vintrel.json", "{\"total_cost\": 3}");
  fs::create_directories(root() / "empty");

  const auto res = get("/api/projects");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(res.header("access-control-allow-origin"), "");
  // Costs as stored: the unrounded double and the integer stay as they are.
  EXPECT_EQ(res.body,
            R"([{"name":".hidden","cost":0.0},{"name":"A","cost":0.006660000000000001},{"name":"b","cost":0.0},)"
            R"({"name":"c","cost":0.0},{"name":"empty","cost":0.0},{"name":"notes.txt","cost":0.0},)"
            R"({"name":"ä","cost":3}])");
}

TEST_F(ProjectRoutes, AMetadataFileThatCannotBeReadCostsNothing) {
  fs::create_directories(root() / "odd/vintrel.json");  // a folder where the file should be
  EXPECT_EQ(get("/api/projects").body, R"([{"name":"odd","cost":0.0}])");
  fs::remove_all(root() / "odd");
  fs::remove_all(root());
  EXPECT_EQ(get("/api/projects").body, "[]");  // no projects root at all
  // The root has to exist again, because SetUp of the next test iterates over it and
  // directory_iterator throws on a missing folder.
  fs::create_directories(root());
}

TEST_F(ProjectRoutes, DeleteRefusesBadNamesAndRemovesWholeProjects) {
  write_file(root() / "keep/main.py", "print(1)\n");
  write_file(root() / "doomed/.venv/lib/python3/site.py", "x");
  write_file(root() / "doomed/main.py", "x");
  write_file(root() / "afile", "x");
  write_file(outside_ / "precious.txt", "keep me");
  // This link stands directly in the projects root, so it looks like a project whose contents lie
  // elsewhere.
  fs::create_directory_symlink(outside_, root() / "link");

  struct Case {
    std::string raw_name;  // as it stands in the request path
    int status;
    json body;
  };
  // The names are sent undecoded. After decoding, "keep%2F.." would mean the root itself, "c%3Ax"
  // holds a colon and "keep%00" a NUL byte. The order counts: doomed is deleted once and then no
  // longer found.
  const std::vector<Case> cases = {
      {"missing", 404, detail("Project not found")},
      {"..", 403, detail("Access denied")},
      {"%2E%2E", 403, detail("Access denied")},
      {".", 403, detail("Access denied")},
      {"keep%2F..", 403, detail("Access denied")},
      {"keep%5C..", 403, detail("Access denied")},
      {"c%3Ax", 403, detail("Access denied")},
      {"keep%00", 403, detail("Access denied")},
      {"doomed", 200, json{{"status", "success"}}},
      {"doomed", 404, detail("Project not found")},
  };
  for (const auto& c : cases) {
    const auto res = http_request(port(), "DELETE", "/api/projects/" + c.raw_name);
    EXPECT_EQ(res.status, c.status) << c.raw_name;
    EXPECT_EQ(res.body_json(), c.body) << c.raw_name;
  }
  EXPECT_FALSE(fs::exists(root() / "doomed"));
  // Besides the root, this covers "keep%00": cutting the name at the NUL byte would have deleted
  // keep.
  EXPECT_TRUE(fs::exists(root() / "keep/main.py"));

  // A file in a project's place is not removed; a link to a folder outside
  // goes itself, and nothing behind it is touched.
  EXPECT_EQ(http_request(port(), "DELETE", "/api/projects/afile").status, 500);
  // The refusal must come before anything is removed, not after.
  EXPECT_TRUE(fs::exists(root() / "afile"));
  const auto link = http_request(port(), "DELETE", "/api/projects/link");
  EXPECT_EQ(link.status, 200);
  // is_symlink looks at the entry itself and doesn't follow it, so it tells whether the link has
  // gone.
  EXPECT_FALSE(fs::is_symlink(root() / "link"));
  EXPECT_EQ(read_file(outside_ / "precious.txt"), "keep me");
}

TEST_F(ProjectRoutes, TreeListsFoldersThenFilesAndWalksDepthFirst) {
  const fs::path p = root() / "app";
  write_file(p / ".venv/bin/python", "");
  write_file(p / "static/style.css", "");
  write_file(p / "main.py", "");
  write_file(p / "vintrel.json", "{}");
  write_file(p / "Zeta.txt", "");
  write_file(p / "static/b/deep.txt", "");
  fs::create_directories(p / "static/a");
  write_file(outside_ / "secret/inner.txt", "");
  fs::create_directory_symlink(outside_ / "secret", p / "linked_dir");
  // The target doesn't exist, so the entry can't be told to be a folder and is expected among the
  // files.
  fs::create_symlink(outside_ / "nothing-here", p / "dangling");

  // The two top-level folders are entered in the order the file system lists them.
  std::vector<std::string> listed;
  // is_directory() follows links, so linked_dir has to be left out by the second test. That leaves
  // .venv and static, the two that the size check counts on.
  for (const auto& e : fs::directory_iterator(p))
    if (e.is_directory() && !e.is_symlink()) listed.push_back(e.path().filename().string());
  ASSERT_EQ(listed.size(), 2u);

  // Within a folder the subfolders come first and then the files, each group sorted by code point:
  // Zeta.txt stands before dangling because capitals sort lower. Only then are the subfolders
  // entered.
  json expected = json::array();
  auto add = [&](const std::string& path, const std::string& name, const char* type) {
    expected.push_back(json{{"path", path}, {"name", name}, {"type", type}});
  };
  add(".venv", ".venv", "dir");
  add("linked_dir", "linked_dir", "dir");  // listed, not entered
  add("static", "static", "dir");
  add("Zeta.txt", "Zeta.txt", "file");
  add("dangling", "dangling", "file");
  add("main.py", "main.py", "file");
  add("vintrel.json", "vintrel.json", "file");
  // The whole top level is finished before the first subtree starts. Which subtree is first
  // depends on the file system, so the expectation follows the listing taken above.
  for (const auto& top : listed) {
    if (top == ".venv") {
      add(".venv/bin", "bin", "dir");
      add(".venv/bin/python", "python", "file");
    } else {
      // The folder a is empty, so the result is the same whichever of a and b is entered first.
      add("static/a", "a", "dir");
      add("static/b", "b", "dir");
      add("static/style.css", "style.css", "file");
      // a and b are entered in listing order; only b holds anything
      add("static/b/deep.txt", "deep.txt", "file");
    }
  }
  const auto res = get("/api/projects/app/files");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "application/json");
  EXPECT_EQ(res.header("x-content-type-options"), "nosniff");
  // Both arrays are compared whole, so an extra entry, such as inner.txt from behind linked_dir,
  // fails the test too.
  EXPECT_EQ(res.body_json(), expected);
}

TEST_F(ProjectRoutes, TreeOfMissingOrOddProjects) {
  write_file(root() / "plainfile", "x");
  // The quote, the backslash and the tab all need escaping in JSON, so an answer put together
  // without it would not parse or would give another name.
  write_file(root() / "names/q\"uote\\back\ttab.txt", "");
  // A project that doesn't exist and a plain file in its place both give an empty list, not an
  // error.
  EXPECT_EQ(get("/api/projects/nothing/files").body, "[]");
  EXPECT_EQ(get("/api/projects/plainfile/files").body, "[]");
  EXPECT_EQ(get("/api/projects/%2E%2E/files").status, 403);
  // The slash is decoded before the name is checked, so one segment can't be used to name a nested
  // folder.
  EXPECT_EQ(get("/api/projects/a%2Fb/files").status, 403);
  const auto names = get("/api/projects/names/files");
  ASSERT_EQ(names.status, 200);
  EXPECT_EQ(names.body_json()[0]["name"], "q\"uote\\back\ttab.txt");
}

TEST_F(ProjectRoutes, ReadStaysInsideTheProjectsRoot) {
  // The text mixes CR LF, a lone CR and LF; the answer turns all three into LF.
  write_file(root() / "one/main.py", "print('one')\r\nprint(2)\rend\n");
  // The length of 16 covers the incomplete sequence at the end. Bytes that are not UTF-8 are
  // dropped, not replaced: ff fe and the final e2 82 disappear, while c3 a4 stays as ä.
  write_file(root() / "one/bad.txt", std::string("ok\xff\xfe bytes \xc3\xa4 \xe2\x82", 16));
  fs::create_directories(root() / "one/sub");
  write_file(root() / "other/main.py", "print('other')\n");
  write_file(outside_ / "secret.txt", "secret");
  fs::create_symlink(outside_ / "secret.txt", root() / "one/leak.txt");
  fs::create_directory_symlink(outside_, root() / "one/leakdir");
  // This link leads to another project but stays below the projects root, unlike the two before
  // it.
  fs::create_symlink(root() / "other/main.py", root() / "one/neighbour.py");

  struct Case {
    std::string file;
    int status;
    json body;
  };
  const json denied = detail("Access denied");
  // The border for reading is the projects root, not the single project, so "../other/main.py"
  // succeeds. A file that isn't there reads as empty with 200. A NUL byte doesn't shorten a name:
  // "main.py\0.txt" is not main.py. A path that leads out is denied even when its name could not
  // exist.
  const std::vector<Case> cases = {
      {"main.py", 200, {{"content", "print('one')\nprint(2)\nend\n"}}},
      {"bad.txt", 200, {{"content", "ok bytes ä "}}},
      {"missing.py", 200, {{"content", ""}}},
      {"../other/main.py", 200, {{"content", "print('other')\n"}}},
      {"neighbour.py", 200, {{"content", "print('other')\n"}}},
      {"../../app.config", 403, denied},
      {"..", 403, denied},
      {"/etc/passwd", 403, denied},
      {"leak.txt", 403, denied},
      {"leakdir/secret.txt", 403, denied},
      {"sub/../../../app.config", 403, denied},
      {"..\\..\\app.config", 200, {{"content", ""}}},  // a backslash is an ordinary character here
      {std::string("main.py\0.txt", 12), 200, {{"content", ""}}},
      {std::string("../../app.config\0", 17), 403, denied},
  };
  for (const auto& c : cases) {
    const auto res = read("one", c.file);
    EXPECT_EQ(res.status, c.status) << c.file;
    EXPECT_EQ(res.body_json(), c.body) << c.file;
  }
  // Encoded dots and slashes in the query value are decoded before the test.
  EXPECT_EQ(get("/api/projects/one/read?file=%2E%2E%2F%2E%2E%2Fapp.config").status, 403);
  // The decoded path stays below the root, so it is allowed just like its unencoded form in the
  // table.
  EXPECT_EQ(get("/api/projects/one/read?file=..%2Fother%2Fmain.py").body_json()["content"], "print('other')\n");
  // The project name is checked as well: here the file value looks harmless and the way out is in
  // the project part.
  EXPECT_EQ(read("..", "one/main.py").status, 403);
  EXPECT_EQ(read("one", "sub").status, 500);  // a folder is not a file

  const auto no_param = get("/api/projects/one/read");
  // Leaving the parameter out is a malformed request, kept apart from naming a file that doesn't
  // exist.
  EXPECT_EQ(no_param.status, 422);
  EXPECT_TRUE(no_param.body_json()["detail"].is_string());
}

TEST_F(ProjectRoutes, SaveWritesWholeFilesInsideTheProjectOnly) {
  const fs::path p = root() / "proj";
  write_file(p / "main.py", "old\n");
  fs::create_directories(p / "dir");
  write_file(outside_ / "target.txt", "outside");
  fs::create_directory_symlink(outside_, p / "out");
  fs::create_symlink(outside_ / "target.txt", p / "file_link.txt");
  fs::create_directories(outside_ / "inner");
  // By its text, "inner_link/.." leads back to the project. Followed through the link, it leads to
  // outside_, where target.txt does exist. A check on the text alone would let that path pass.
  fs::create_directory_symlink(outside_ / "inner", p / "inner_link");

  const auto ok = save("proj", {{"file_path", "main.py"}, {"content", "print('ünï')\nend"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body_json(), json({{"status", "success"}}));
  // Neither the multibyte characters nor the missing newline at the end may be changed by the
  // save.
  EXPECT_EQ(read_file(p / "main.py"), "print('ünï')\nend");
  // A new file may be made in a folder that exists, and empty content is valid, unlike content
  // that is missing.
  EXPECT_EQ(save("proj", {{"file_path", "dir/new.py"}, {"content", ""}}).status, 200);
  EXPECT_TRUE(fs::exists(p / "dir/new.py"));

  struct Case {
    json body;
    int status;
  };
  // A path outside the project gives 403, and a write that can't be done gives 500. Saving is
  // stricter than reading: "dir/../../proj2.txt" ends up at proj2.txt in the projects root, which
  // a read would accept, but it is outside proj and is refused.
  const std::vector<Case> cases = {
      {{{"file_path", "sub/new.py"}, {"content", "x"}}, 500},            // no folder is made
      {{{"file_path", "../elsewhere.txt"}, {"content", "x"}}, 403},
      {{{"file_path", "/tmp/vintrel-abs.txt"}, {"content", "x"}}, 403},
      {{{"file_path", "dir/../../proj2.txt"}, {"content", "x"}}, 403},
      {{{"file_path", "out/target.txt"}, {"content", "x"}}, 403},        // through a link to outside
      {{{"file_path", "inner_link/../target.txt"}, {"content", "x"}}, 403},
      {{{"file_path", "main.py"}}, 500},                                 // no content
      {{{"content", "x"}}, 500},                                         // no file_path
      {{{"file_path", "main.py"}, {"content", 5}}, 500},
      {{{"file_path", std::string("main.py\0.txt", 12)}, {"content", "x"}}, 500},
      {{{"file_path", "dir"}, {"content", "x"}}, 500},                   // a folder is in the way
  };
  for (const auto& c : cases) {
    const auto res = save("proj", c.body);
    EXPECT_EQ(res.status, c.status) << c.body.dump();
    EXPECT_TRUE(res.body_json()["detail"].is_string()) << c.body.dump();
    // Only the text of the 403 is fixed; the 500 answers just need some text in detail.
    if (c.status == 403) EXPECT_EQ(res.body_json()["detail"], "Access denied");
  }
  // The failed save to sub/new.py must not leave its folder behind.
  EXPECT_FALSE(fs::exists(p / "sub"));
  EXPECT_FALSE(fs::exists(root() / "elsewhere.txt"));
  EXPECT_FALSE(fs::exists("/tmp/vintrel-abs.txt"));
  EXPECT_EQ(read_file(outside_ / "target.txt"), "outside");
  // Several refused bodies named main.py, without content, with a number or with a NUL byte in the
  // name, and none of them may have emptied or changed it.
  EXPECT_EQ(read_file(p / "main.py"), "print('ünï')\nend");
  EXPECT_EQ(save("..", {{"file_path", "x"}, {"content", "x"}}).status, 403);
  // Saving doesn't create projects, so an unknown one fails and, as the next check shows, leaves
  // no folder.
  EXPECT_EQ(save("gone", {{"file_path", "x.txt"}, {"content", "x"}}).status, 500);
  EXPECT_FALSE(fs::exists(root() / "gone"));

  // A link at the file's own place is replaced by the file, not written through.
  EXPECT_EQ(save("proj", {{"file_path", "file_link.txt"}, {"content", "new"}}).status, 200);
  EXPECT_EQ(read_file(outside_ / "target.txt"), "outside");
  EXPECT_EQ(read_file(p / "file_link.txt"), "new");

  // No temporary files are left behind by the failed writes.
  for (const auto& e : fs::recursive_directory_iterator(p)) {
    // recursive_directory_iterator doesn't enter linked folders by default, so the search stays
    // inside the project.
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST_F(ProjectRoutes, SaveKeepsFileModeAndRefusesBodiesThatAreNotJsonObjects) {
  const fs::path p = root() / "proj";
  write_file(p / "run.sh", "#!/bin/sh\n");
  // The mode is 0740, which a newly created file would not normally get, so finding it again after
  // the save means that it was carried over.
  fs::permissions(p / "run.sh", fs::perms::owner_all | fs::perms::group_read);
  EXPECT_EQ(save("proj", {{"file_path", "run.sh"}, {"content", "#!/bin/sh\necho hi\n"}}).status, 200);
  // The mask limits the comparison to the permission bits.
  EXPECT_EQ(fs::status(p / "run.sh").permissions() & fs::perms::mask, fs::perms::owner_all | fs::perms::group_read);

  // None of these is a JSON object, so they are refused with 422 before any member is looked at.
  // An object that lacks members gets 500 instead.
  for (const std::string body : {"", "[1,2]", "\"text\"", "not json", "{\"file_path\": \"run.sh\", "}) {
    const auto res = post("/api/projects/proj/save", body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(res.status, 422) << body;
    EXPECT_TRUE(res.body_json()["detail"].is_string()) << body;
  }
  // The content is still that of the successful save at the start of the test.
  EXPECT_EQ(read_file(p / "run.sh"), "#!/bin/sh\necho hi\n");
}

TEST_F(ProjectRoutes, LastRunLogOfAProjectThatNeverRan) {
  // SetUp has emptied the root, so not even the project exists. The log is an empty text all the
  // same, and a client needs no special case for it.
  EXPECT_EQ(get("/api/projects/never/last_log").body_json(), json({{"log", ""}}));
  // The encoded name stands for "nü x", which takes a multibyte character and a space through the
  // route.
  EXPECT_EQ(get("/api/projects/n%C3%BC%20x/last_log").body_json(), json({{"log", ""}}));
}

// The checks of state-changing requests, on every route of this group that
// changes something.
TEST_F(ProjectRoutes, StateChangingRequestsMustComeFromThePageItself) {
  const fs::path p = root() / "proj";
  write_file(p / "main.py", "original\n");
  // All the requests send this same valid body, so the headers alone decide the outcome.
  const json body = {{"file_path", "main.py"}, {"content", "changed\n"}};
  const std::string save_target = "/api/projects/proj/save";

  struct Case {
    std::string what;
    Headers headers;
    int status;
  };
  const std::string port_text = std::to_string(port());
  // An origin has to match in scheme, host and port, so https or port 1 on the right host is
  // refused. A good Origin doesn't make up for a cross-site fetch. The content type has to be the
  // whole name: "application/jsonx" only begins like it.
  const std::vector<Case> refused = {
      {"foreign origin", {{"Origin", "http://evil.example"}}, 403},
      {"origin null", {{"Origin", "null"}}, 403},
      {"https origin", {{"Origin", "https://127.0.0.1:" + port_text}}, 403},
      {"origin with another port", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"same-site fetch", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"own origin but cross-site", {{"Origin", self_origin()}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"foreign host", {{"Host", "evil.example:" + port_text}}, 403},
      {"text/plain body", {{"Content-Type", "text/plain"}}, 415},
      {"form body", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
      {"multipart body", {{"Content-Type", "multipart/form-data; boundary=x"}}, 415},
      {"json-like type", {{"Content-Type", "application/jsonx"}}, 415},
  };
  for (const auto& c : refused) {
    const auto res = post(save_target, body.dump(), c.headers);
    EXPECT_EQ(res.status, c.status) << c.what;
    EXPECT_TRUE(res.body_json()["detail"].is_string()) << c.what;
    EXPECT_EQ(res.header("access-control-allow-origin"), "") << c.what;
    // Refusals carry the same protective header as normal answers.
    EXPECT_EQ(res.header("x-content-type-options"), "nosniff") << c.what;
  }
  // The status alone would not show a save that was carried out before the refusal, so the file is
  // checked too.
  EXPECT_EQ(read_file(p / "main.py"), "original\n");
  // A raw request without any Content-Type is refused too.
  const std::string raw = "POST " + save_target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port_text +
                          "\r\nContent-Length: " + std::to_string(body.dump().size()) + "\r\nConnection: close\r\n\r\n" +
                          body.dump();
  // The request is written by hand so that it has no Content-Type at all. Its Host and
  // Content-Length are correct, which leaves the missing type as the only reason for 415.
  EXPECT_EQ(raw_request(port(), raw).rfind("HTTP/1.1 415", 0), 0u);
  EXPECT_EQ(read_file(p / "main.py"), "original\n");

  const std::vector<Case> accepted = {
      {"own origin", {{"Origin", self_origin()}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"localhost origin", {{"Origin", "http://localhost:" + port_text}}, 200},
      {"typed by the user", {{"Sec-Fetch-Site", "none"}}, 200},
      {"charset parameter", {{"Content-Type", "Application/JSON; charset=utf-8"}}, 200},
  };
  for (const auto& c : accepted) {
    EXPECT_EQ(post(save_target, body.dump(), c.headers).status, c.status) << c.what;
  }
  // This is the counterpart of the checks for "original": the same body does change the file once
  // the headers are right.
  EXPECT_EQ(read_file(p / "main.py"), "changed\n");

  // DELETE takes no body, but the origin checks apply.
  EXPECT_EQ(http_request(port(), "DELETE", "/api/projects/proj", "", {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(http_request(port(), "DELETE", "/api/projects/proj", "", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  // Both refused deletions must leave the project in place, which the accepted one below also
  // needs.
  EXPECT_TRUE(fs::exists(p));
  EXPECT_EQ(http_request(port(), "DELETE", "/api/projects/proj", "", {{"Origin", self_origin()}}).status, 200);
  EXPECT_FALSE(fs::exists(p));

  // A preflight gets no CORS permission.
  const auto preflight = http_request(port(), "OPTIONS", save_target, "",
                                      {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  // A browser asks with OPTIONS before it sends JSON to another origin. Without the permission
  // headers in the answer it never sends the POST itself.
  EXPECT_NE(preflight.status, 200);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "");
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "");
}
