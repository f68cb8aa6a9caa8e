// Choosing the project files that go to the model: order, limits, fences,
// exclusions and the provider's limits.
#include <gtest/gtest.h>

#include <filesystem>

#include "generation/source_context.hpp"
#include "support/app_runner.hpp"
#include "support/model_stand_in.hpp"

namespace fs = std::filesystem;
using namespace vintrel;

namespace {

// Builds a candidate as if it had been read from disk and found fit to send. A larger age_seconds
// means an older file, which is how the tests steer the order among files that nothing else ranks.
SourceCandidate text_file(std::string path, std::string text, int age_seconds = 0) {
  SourceCandidate c;
  c.path = std::move(path);
  // The size has to be taken before the text is moved from on the next line.
  c.size = text.size();
  c.text = std::move(text);
  c.sendable = true;
  c.modified = fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds);
  return c;
}

std::vector<std::string> sent_paths(const SourceSelection& s) {
  std::vector<std::string> out;
  for (const auto& f : s.files) out.push_back(f.path);
  return out;
}

TEST(SourceContext, OrderIsMainThenNamedThenTracebackThenNewest) {
  // The ages work against the expected order: main.py is the oldest and ui/window.py the next but
  // one, so sorting by time alone would put both behind new.py and old.py.
  const std::vector<SourceCandidate> files{text_file("old.py", "a = 1\n", 300), text_file("new.py", "b = 2\n", 10),
                                           text_file("ui/window.py", "w = 1\n", 500),
                                           text_file("helpers.py", "h = 1\n", 400), text_file("main.py", "m = 1\n", 900)};
  SourceRequest request;
  request.prompt = "make helpers.py faster (not domain.py)";
  request.traceback_files = {"ui/window.py"};
  const SourceSelection s = select_sources(files, request);
  // main.py leads despite its 900 seconds, helpers.py follows because the prompt names it, and
  // ui/window.py because the traceback does. Only the last two are placed by age, 10 seconds
  // before 300.
  EXPECT_EQ(sent_paths(s), (std::vector<std::string>{"main.py", "helpers.py", "ui/window.py", "new.py", "old.py"}));
  EXPECT_TRUE(s.left_out.empty());
  EXPECT_TRUE(s.refusal.empty());
}

TEST(SourceContext, LimitLeavesWholeFilesOutAndRefusesAMainThatDoesNotFit) {
  const std::string line = "x = 'some text that takes room in the context'\n";
  auto lines = [&](int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += line;
    return t;
  };
  SourceRequest request;
  // The context limit comes first, then the output limit. The output share is set aside from the
  // context: 4000 - 1000 - 500 fixed tokens gives the 2,500 mentioned below.
  request.limits = {4000, 1000};
  request.fixed_tokens = 500;
  // 2,500 tokens are left: main.py (~700) and small.py fit, big.py does not,
  // and later.py (smaller again) still does: whole files, never a cut one.
  const std::vector<SourceCandidate> files{text_file("main.py", lines(50), 0), text_file("big.py", lines(200), 1),
                                           text_file("later.py", lines(20), 2), text_file("small.py", lines(5), 3)};
  SourceSelection s = select_sources(files, request);
  // The ages put big.py second in line, so later.py and small.py are reached only because the
  // selection goes on after a file that does not fit.
  EXPECT_EQ(sent_paths(s), (std::vector<std::string>{"main.py", "later.py", "small.py"}));
  ASSERT_EQ(s.left_out.size(), 1u);
  EXPECT_EQ(s.left_out[0].path, "big.py");
  EXPECT_EQ(s.left_out[0].reason, "context limit");
  EXPECT_EQ(s.files[0].text, lines(50));
  // Input and the room reserved for the answer share one context, so their sum is what must stay
  // within it.
  EXPECT_LE(s.input_tokens + request.limits.output_limit, request.limits.context_limit);
  // The block also lists what was left out, so the model can learn that the file exists.
  EXPECT_NE(source_block(s).find("- big.py (" ), std::string::npos);

  // Now 2000 - 1000 - 500 leaves 500 tokens, less than the 700 or so of main.py. Since the other
  // files make little sense without it, the result is a refusal and not a selection that lacks
  // main.py.
  request.limits = {2000, 1000};
  s = select_sources(files, request);
  EXPECT_NE(s.refusal.find("❌ main.py alone (≈"), std::string::npos) << s.refusal;
}

TEST(SourceContext, OutputLimitWarningForTheLargestFileLikelyToChange) {
  // The 10,500 characters stand for about 3,000 tokens at 3.5 characters each.
  const std::string text(3000 * 7 / 2, 'y');  // about 3,000 tokens
  struct Row {
    long long output_limit;
    std::string expected;  // "" or the start of the warning
  };
  // The middle row is the telling one: 3,600 is more than the estimated 3,000 and still brings the
  // warning, so some margin is kept above the file's size.
  for (const Row& row : {Row{10000, ""}, Row{3600, "⚠️ main.py is about"}, Row{2000, "⚠️ main.py is about"}}) {
    SourceRequest request;
    request.limits = {100000, row.output_limit};
    const SourceSelection s = select_sources({text_file("main.py", text)}, request);
    EXPECT_EQ(s.warning.substr(0, row.expected.size()), row.expected) << row.output_limit << ": " << s.warning;
    // Needed beside the line above, where an empty expectation compares two empty strings and
    // would accept any warning.
    EXPECT_EQ(s.warning.empty(), row.expected.empty()) << row.output_limit;
  }
}

TEST(SourceContext, FenceNeverCollidesWithTheFilesOwnText) {
  // The text holds runs of three and of six backticks and a line that looks like a file heading.
  // The fence must be longer than the longest run, so seven are expected below; a fixed fence
  // would end in the middle of the file.
  const std::string tricky = "doc = '''\n```python\nprint(1)\n```\n'''\n#### FILE: fake.py\n``````\n";
  SourceSelection s;
  s.files.push_back(SentFile{"main.py", tricky.size(), 0, tricky});
  s.files.push_back(SentFile{"empty.py", 0, 0, ""});
  s.files.push_back(SentFile{"no_break.py", 3, 0, "x=1"});
  const std::string block = source_block(s);
  EXPECT_NE(block.find("### FILE: main.py\n```````python\n"), std::string::npos) << block;
  // Reading the file back out of the block must give the exact text, with the inner fences and the
  // false heading still part of it.
  EXPECT_EQ(test::shown_file(block, "main.py"), tricky);
  EXPECT_EQ(test::shown_file(block, "empty.py"), "");
  // A text without a final line break gets one, because the closing fence has to start on a line
  // of its own.
  EXPECT_EQ(test::shown_file(block, "no_break.py"), "x=1\n");
  // The heading inside main.py must not be taken for a further file.
  EXPECT_FALSE(test::shown_file(block, "fake.py"));
}

TEST(SourceContext, NeverSentAndExclusionPatterns) {
  for (const char* never : {"vintrel.json", "vintrel.log", "vintrel.log.3", "chat_history.jsonl", "prompts.log",
                            "context.txt", "knowledgebase.txt", "favicon.ico", "app.spec", ".vintrelignore",
                            "config.conf", "sub/config.conf", ".env", ".env.production", "prod.env", "keys/server.pem",
                            "tls.key", "id_ed25519", "id_rsa.pub", "client_secret.json", "Credentials.json",
                            ".netrc"})
    EXPECT_TRUE(is_never_sent(never, "app")) << never;
  // Near misses that must go through. context.txt is held back only at the top of the project,
  // unlike config.conf, which is held back in subfolders too; environment.py and keyboard.py
  // merely begin like names of secrets.
  for (const char* sent : {"main.py", "sub/context.txt", "requirements.txt", "environment.py", "keyboard.py",
                           "static/style.css"})
    EXPECT_FALSE(is_never_sent(sent, "app")) << sent;
  // Backup copies of secrets, spellings of key names, folders on the way and
  // names that would break the framing of the request.
  for (const char* kept : {"config.conf~", ".config.conf.swp", "server.pem.bak", ".envrc", "API-KEY.py", "apiKey.py",
                           "secret_stuff/x.py", ".git/config", "node_modules/a.js", "dist/app.py", "a\nb.py",
                           "x\u202Eyp.py", "sub\tdir/x.py"})
    EXPECT_TRUE(is_excluded_path(kept, "app", {})) << kept;
  EXPECT_FALSE(is_excluded_path("ui/window.py", "app", {}));
  // The last argument carries the project's own patterns. "private/" names a folder on the way to
  // the file, not the file itself, and applies at any depth.
  EXPECT_TRUE(is_excluded_path("data/private/x.py", "app", {"private/"}));

  // The folder flag says whether the path is a folder, which a pattern ending in a slash depends
  // on.
  struct Row {
    const char* pattern;
    const char* path;
    bool folder;
    bool matches;
  };
  for (const Row& r : {Row{"private/", "private", true, true}, Row{"private/", "private", false, false},
                       Row{"private/", "a/private", true, true}, Row{"/private", "a/private", true, false},
                       Row{"*.csv", "data/x.csv", false, true}, Row{"data/*.csv", "data/x.csv", false, true},
                       Row{"data/*.csv", "data/sub/x.csv", false, false}, Row{"data/**/*.csv", "data/sub/x.csv", false, true},
                       Row{"data/**/*.csv", "data/x.csv", false, true}, Row{"scratch.?y", "scratch.py", false, true},
                       Row{"# comment", "# comment", false, false}, Row{"", "x", false, false}})
    EXPECT_EQ(exclusion_matches(r.pattern, r.path, r.folder), r.matches) << r.pattern << " / " << r.path;
}

TEST(SourceContext, ProviderLimitsWithDefaultsAndProblems) {
  EXPECT_EQ(provider_token_limits(json::object()).context_limit, DEFAULT_CONTEXT_LIMIT);
  EXPECT_EQ(provider_token_limits(json{{"context_limit", 128000}, {"output_limit", 16384}}).output_limit, 16384);
  // A value of the wrong type quietly gives the default here. Telling the user is left to
  // token_limits_problem, which reports the very same input below.
  EXPECT_EQ(provider_token_limits(json{{"context_limit", "lots"}}).context_limit, DEFAULT_CONTEXT_LIMIT);
  // A null limit counts as not set and is no problem.
  EXPECT_EQ(token_limits_problem(json{{"context_limit", 128000}, {"output_limit", nullptr}}), "");
  // Wrong type, too small, not a whole number, and an output limit equal to the context limit,
  // which would leave no room for any input.
  for (const json& bad : {json{{"context_limit", "lots"}}, json{{"context_limit", 10}}, json{{"output_limit", 1.5}},
                          json{{"context_limit", 4000}, {"output_limit", 4000}}})
    EXPECT_NE(token_limits_problem(bad), "") << bad.dump();
}

TEST(SourceContext, CollectReadsTextInsideTheProjectOnly) {
  const fs::path root = test::make_temp_dir("vintrel-sources-");
  const fs::path p = root / "projects" / "app";
  fs::create_directories(p / "pkg" / "__pycache__");
  fs::create_directories(p / ".venv" / "lib");
  test::write_file(p / "main.py", "print(1)\r\n");
  test::write_file(p / "pkg" / "mod.py", "y = 2\n");
  test::write_file(p / "pkg" / "__pycache__" / "mod.pyc", "junk");
  test::write_file(p / ".venv" / "lib" / "site.py", "z = 3\n");
  test::write_file(root / "outside.py", "secret = 1\n");
  // The two links differ only in where they end. link_out.py stays in the list but cannot be sent;
  // link_in.py carries the text of pkg/mod.py under its own name.
  fs::create_symlink(root / "outside.py", p / "link_out.py");
  fs::create_symlink(p / "pkg" / "mod.py", p / "link_in.py");
  const auto found = collect_source_candidates(root / "projects", p, "app");
  std::map<std::string, std::string> by_path;
  // Files that cannot be sent are recorded as their reason in brackets, so one map comparison
  // covers both kinds.
  for (const auto& c : found) by_path[c.path] = c.sendable ? c.text : "(" + c.reason + ")";
  // The map must match as a whole, which also proves that nothing from __pycache__ or .venv was
  // collected. The \r\n written to main.py has become \n.
  EXPECT_EQ(by_path, (std::map<std::string, std::string>{{"main.py", "print(1)\n"},
                                                          {"pkg/mod.py", "y = 2\n"},
                                                          {"link_in.py", "y = 2\n"},
                                                          {"link_out.py", "(unreadable)"}}));
  // A project folder that is itself a link out of the projects root.
  fs::create_directory_symlink(root, root / "projects" / "escape");
  EXPECT_THROW(collect_source_candidates(root / "projects", root / "projects" / "escape", "escape"), std::exception);
  fs::remove_all(root);
}

}  // namespace
