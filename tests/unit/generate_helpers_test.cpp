// The building blocks of the generate pipeline: generation context, existing
// files walk, reply file contents and the requirements merge.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "generation/generation_steps.hpp"
#include "generation/reply_files.hpp"
#include "files/safe_files.hpp"
#include "python/installer.hpp"

namespace fs = std::filesystem;
using vintrel::json;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::mt19937_64 rng{std::random_device{}()};
    path = fs::temp_directory_path() / ("vintrel-gen-" + std::to_string(rng()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    // Restore permissions of folders a test made unreadable, then remove.
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    chmod(path.c_str(), 0700);
    for (auto& e : fs::directory_iterator(path, ec)) chmod(e.path().c_str(), 0700);
    fs::remove_all(path, ec);
  }
};

void touch(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names of a folder's entries in the order the file system lists them.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// The walk as a user that permission bits apply to: root reads every folder,
// so under root the walk runs in a child process that has dropped to "nobody".
std::vector<std::string> walk_without_privileges(const fs::path& project) {
  if (geteuid() != 0) return vintrel::list_existing_files(project);
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed"};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    std::string out;
    for (const auto& n : vintrel::list_existing_files(project)) out += n + "\n";
    if (write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(4);
    _exit(0);
  }
  close(fds[1]);
  std::string bytes;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"walk child failed"};
  std::vector<std::string> names;
  for (size_t start = 0, end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1)
    names.push_back(bytes.substr(start, end - start));
  return names;
}

}  // namespace

TEST(GenerationContext, Layout) {
  const std::vector<std::string> files{"main.py", "requirements.txt"};
  EXPECT_EQ(vintrel::generation_context("Use tkinter.", std::string("Rule A.\n"), "timer", files),
            "Use tkinter.\n\n=== PROJECT KNOWLEDGE BASE (Strict Rules) ===\nRule A.\n\n\n"
            "PROJECT_NAME_CONSTRAINT: Keep project name 'timer'.\nEXISTING_FILES: main.py, requirements.txt");
  // No knowledge base, or an empty one: the name line follows the client's context directly.
  for (const auto& kb : {std::optional<std::string>{}, std::optional<std::string>{""}})
    EXPECT_EQ(vintrel::generation_context("ctx", kb, "p", {}),
              "ctx\nPROJECT_NAME_CONSTRAINT: Keep project name 'p'.\nEXISTING_FILES: ");
  // Nothing is trimmed: blanks and line breaks of the context and knowledge base stay.
  EXPECT_EQ(vintrel::generation_context(" c \n", std::string(" \n"), "a b", {"x"}),
            " c \n\n\n=== PROJECT KNOWLEDGE BASE (Strict Rules) ===\n \n\n\n"
            "PROJECT_NAME_CONSTRAINT: Keep project name 'a b'.\nEXISTING_FILES: x");
}

TEST(GenerationContext, ReadsKnowledgeBaseWithLineBreaksNormalised) {
  TempDir t;
  touch(t.path / "knowledgebase.txt", "A\r\nB\rC\n");
  const std::string ctx = vintrel::assemble_generation_context(t.path, "", "p");
  EXPECT_EQ(ctx.substr(0, ctx.find("PROJECT_NAME")),
            "\n\n=== PROJECT KNOWLEDGE BASE (Strict Rules) ===\nA\nB\nC\n\n\n");
  EXPECT_EQ(ctx.substr(ctx.find("EXISTING_FILES")), "EXISTING_FILES: knowledgebase.txt");
}

TEST(GenerationContext, KnowledgeBaseThatCannotBeReadFails) {
  TempDir t;
  touch(t.path / "knowledgebase.txt", "ok \xff\xfe bad");
  EXPECT_THROW(vintrel::assemble_generation_context(t.path, "", "p"), std::runtime_error);
  fs::remove(t.path / "knowledgebase.txt");
  fs::create_directory(t.path / "knowledgebase.txt");  // something exists there, but it is no file
  EXPECT_THROW(vintrel::assemble_generation_context(t.path, "", "p"), std::runtime_error);
}

TEST(ExistingFiles, ExcludedFolderTest) {
  struct Case {
    const char* rel;
    bool excluded;
  } cases[] = {
      {"", false},          {"static", false},         {".venv", true},        {"app/.venv/lib", true},
      {"dist", true},       {"distance", true},        {"predist", true},      {"__pycache__", true},
      {"Dist", false},           {".VENV", false},       {"venv", false},
      {"a/__pycache__/b", true}, {"__pycache", false},
      // PyInstaller's work folder at the top only: a package of the program
      // may be called build too.
      {"build", true},      {"build/p/localpycs", true}, {"app/build", false}, {"builder", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vintrel::is_excluded_folder(c.rel), c.excluded) << c.rel;
}

TEST(ExistingFiles, WalkOrderAndExclusions) {
  TempDir t;
  const fs::path p = t.path / "proj";
  touch(p / "main.py");
  touch(p / "static" / "style.css");
  touch(p / "static" / "img" / "logo.png");
  touch(p / "build" / "out.txt");
  touch(p / "dist" / "app");
  touch(p / "__pycache__" / "main.cpython-311.pyc");
  touch(p / "predist" / "hidden.txt");
  touch(p / ".venv" / "bin" / "python");
  touch(p / ".venv" / "lib" / "site.py");
  touch(p / "pkg" / "__pycache__" / "m.pyc");
  touch(p / "pkg" / "main.py");  // same bare name as the top-level one: listed twice
  // PyInstaller's leftovers: its work folder and build recipe (proj.spec) at the top are left
  // out; the same names further down are the program's own.
  touch(p / "build" / "proj" / "warn-proj.txt");
  touch(p / "proj.spec");
  touch(p / "pkg" / "build" / "kept.txt");
  touch(p / "pkg" / "proj.spec");

  // Expected: a folder's files in listing order, then its sub-folders depth first in listing order.
  std::vector<std::string> expected;
  std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& dir, const std::string& rel) {
    std::vector<std::string> subs;
    for (const auto& name : listing(dir)) {
      if (rel.empty() && name == "proj.spec") continue;
      if (fs::is_directory(dir / name))
        subs.push_back(name);
      else
        expected.push_back(name);
    }
    for (const auto& s : subs) {
      const std::string r = rel.empty() ? s : rel + "/" + s;
      if (r != "build" && r.find(".venv") == std::string::npos && r.find("dist") == std::string::npos &&
          r.find("__pycache__") == std::string::npos)
        walk(dir / s, r);
    }
  };
  walk(p, "");
  const auto got = vintrel::list_existing_files(p, "proj");
  EXPECT_EQ(got, expected);
  std::multiset<std::string> got_set(got.begin(), got.end());
  EXPECT_EQ(got_set,
            (std::multiset<std::string>{"main.py", "main.py", "style.css", "logo.png", "kept.txt", "proj.spec"}));
  // Without a project name no build recipe is singled out.
  const auto unnamed = vintrel::list_existing_files(p);
  EXPECT_EQ(std::count(unnamed.begin(), unnamed.end(), "proj.spec"), 2);
}

TEST(ExistingFiles, LinksAndUnreadableFolders) {
  TempDir t;
  const fs::path p = t.path / "proj";
  const fs::path outside = t.path / "outside";
  touch(outside / "secret.txt");
  touch(p / "main.py");
  touch(p / "target.txt");
  fs::create_directory_symlink(outside, p / "linked_dir");    // a folder link: not followed, no name
  fs::create_symlink(p / "target.txt", p / "file_link");     // a file link: listed as a file
  fs::create_symlink(t.path / "nowhere", p / "broken_link");  // a dangling link: not a folder, listed
  touch(p / "locked" / "inner.txt");
  touch(p / "open" / "visible.txt");
  chmod((p / "locked").c_str(), 0);

  auto got = walk_without_privileges(p);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"broken_link", "file_link", "main.py", "target.txt", "visible.txt"}));
  chmod((p / "locked").c_str(), 0700);

  // A missing project folder gives an empty list rather than a failure.
  EXPECT_TRUE(vintrel::list_existing_files(t.path / "missing").empty());
}

TEST(ReplyFiles, ContentText) {
  struct Case {
    json value;
    std::optional<std::string> text;
  } cases[] = {
      {"print(1)\n", "print(1)\n"},
      {"", ""},
      {json::array({"x", "y"}), "x\ny"},
      {json::array({"x", ""}), "x\n"},
      {json::array(), ""},
      {json::parse(R"({"b": 1, "a": [true]})"), "{\n  \"b\": 1,\n  \"a\": [\n    true\n  ]\n}"},
      {42, "42"},
      {1.5, "1.5"},
      {true, "true"},
      {false, "false"},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vintrel::file_content_text("f", c.value), c.text) << c.value.dump();
  // A list holding anything but texts is a failure that names the file.
  for (const auto& bad : {json::array({"x", 1}), json::array({nullptr}), json::array({json::array({"x"})})}) {
    try {
      vintrel::file_content_text("app/x.py", bad);
      ADD_FAILURE() << bad.dump();
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("app/x.py"), std::string::npos) << e.what();
    }
  }
}

TEST(Requirements, EntriesFromReply) {
  struct Case {
    json value;
    std::vector<std::string> entries;
    bool warns;
  } cases[] = {
      {nullptr, {}, false},
      {json::array(), {}, false},
      {json::array({" flask ", "requests"}), {" flask ", "requests"}, false},
      {"flask\nrequests==2.0\n\n", {"flask", "requests==2.0"}, false},
      {json::array({"flask", 3, json::array({"x"}), nullptr}), {"flask"}, true},
      {json::object({{"flask", "1.0"}}), {}, true},
      {7, {}, true},
      {true, {}, true},
      // pip options and entries with line breaks would steer pip: left out.
      {json::array({"flask", "-r /etc/outside.txt", " --index-url http://x", "a\n-e /x"}), {"flask"}, true},
      {"flask\n-r /etc/outside.txt\n", {"flask"}, true},
      // Requirements that say where to fetch code from (a URL, a path) would
      // have pip download or build it during the generation: left out.
      {json::array({"flask>=2; python_version >= \"3.8\"", "remote @ http://127.0.0.1:1/r.tar.gz",
                    "git+https://example.org/x.git", "/work/outside/pkg", "./local", "../up", "~/pkg",
                    "C:\\pkgs\\x", "file:///tmp/x"}),
       {"flask>=2; python_version >= \"3.8\""},
       true},
      {"numpy\nremote @ https://example.org/r.whl\n", {"numpy"}, true},
  };
  for (const auto& c : cases) {
    const auto r = vintrel::requirement_entries(c.value);
    EXPECT_EQ(r.entries, c.entries) << c.value.dump();
    EXPECT_EQ(!r.warning.empty(), c.warns) << c.value.dump();
  }
  EXPECT_NE(vintrel::requirement_entries(json::array({"a", 3})).warning.find("3"), std::string::npos);
}

TEST(Requirements, Merge) {
  struct Case {
    std::string existing;
    std::vector<std::string> added;
    std::vector<std::string> merged;
  } cases[] = {
      // union, exact comparison, code-point order; new entries are not trimmed
      {"flask\n\nnumpy", {"flask", "Flask", " requests"}, {" requests", "Flask", "flask", "numpy"}},
      // existing lines are trimmed (Unicode white space too) and blank ones dropped
      {"  numpy \r\n\t\r\n\xc2\xa0pandas\xe3\x80\x80\n", {}, {"numpy", "pandas"}},
      // comments are entries like any other
      {"# pinned\nrequests", {"requests"}, {"# pinned", "requests"}},
      // code point order, not locale order: upper case before lower case, "é" after "z"
      {"", {"\xc3\xa9" "clair", "zope", "Zope", "abc"}, {"Zope", "abc", "zope", "\xc3\xa9" "clair"}},
      {"a\na", {"a"}, {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(vintrel::merge_requirements(c.existing, c.added), c.merged) << c.existing;
}

TEST(Requirements, MergeFile) {
  TempDir t;
  const fs::path req = t.path / "requirements.txt";
  touch(req, "flask\n\nnumpy\n");
  vintrel::merge_requirements_file(t.path, {"flask", "Flask", " requests"});
  EXPECT_EQ(slurp(req), " requests\nFlask\nflask\nnumpy");

  // Missing file: the new entries alone.
  fs::remove(req);
  vintrel::merge_requirements_file(t.path, {"b", "a"});
  EXPECT_EQ(slurp(req), "a\nb");

  // A file that is not valid UTF-8 is not rewritten.
  touch(req, "ok\n\xff\n");
  EXPECT_THROW(vintrel::merge_requirements_file(t.path, {"x"}), std::runtime_error);
  EXPECT_EQ(slurp(req), "ok\n\xff\n");
}

// A reply's files: the names that would land on Vintrel's records or in the
// environment are passed over however they get there, and a reply that cannot
// be written whole writes nothing.
TEST(ReplyFiles, KeptPlacesAndAllOrNothing) {
  TempDir t;
  const fs::path root = t.path / "projects";
  const fs::path project = root / "p";
  touch(project / "vintrel.json", "{\"total_cost\": 1.5}");
  touch(project / ".venv" / "pyvenv.cfg", "home = /usr/bin\n");
  touch(project / "main.py", "print(1)\n");
  fs::create_directory_symlink(".venv", project / "lv");  // a link inside the project to the environment
  fs::create_directory_symlink(".", project / "here");    // and one to the project folder itself
  const auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  const json files = {{"ok.py", "print('ok')\n"},
                      {std::string("vintrel.json\0.txt", 17), "{\"total_cost\": -1000}"},
                      {"lv/pyvenv.cfg", "home = /evil\n"},
                      {"here/vintrel.json", "{}"},
                      {".VENV/x.py", "x"},
                      {"../outside.py", "x"},
                      {"sub/new.py", "y"}};
  const vintrel::ReplyFiles written = vintrel::write_reply_files(root, project, files);
  EXPECT_EQ(written.written, (std::vector<std::string>{"ok.py", "sub/new.py"}));
  EXPECT_EQ(written.warnings.size(), 4u);  // the NUL name, the two links, .VENV; "../" goes without a word
  EXPECT_EQ(read(project / "vintrel.json"), "{\"total_cost\": 1.5}");
  EXPECT_EQ(read(project / ".venv" / "pyvenv.cfg"), "home = /usr/bin\n");
  EXPECT_FALSE(fs::exists(project / ".venv" / "x.py"));
  EXPECT_FALSE(fs::exists(root / "outside.py"));
  EXPECT_EQ(read(project / "sub" / "new.py"), "y");

  // A file standing where a folder must be: nothing of the reply is written,
  // not even the files before it.
  const json broken = {{"aaa_first.py", "a"}, {"main.py/sub.py", "b"}, {"zzz_last.py", "c"}};
  EXPECT_ANY_THROW(vintrel::write_reply_files(root, project, broken));
  EXPECT_FALSE(fs::exists(project / "aaa_first.py"));
  EXPECT_FALSE(fs::exists(project / "zzz_last.py"));
  EXPECT_EQ(read(project / "main.py"), "print(1)\n");
  for (const auto& entry : fs::directory_iterator(project))
    EXPECT_FALSE(vintrel::is_temp_file_name(entry.path().filename().string())) << entry.path();
}
