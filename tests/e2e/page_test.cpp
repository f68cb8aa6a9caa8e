// The page, the readme download, shutdown and the browser launcher, against
// the real executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/app_runner.hpp"
#include "support/http_client.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vintrel;
using namespace vintrel::test;

namespace {

// The order matters here: the page test compares the offsets of neighbours, and the template test
// spells out the same sequence.
const std::vector<std::string> DEFAULT_IDS = {"openai-gpt5-mini",  "openai-gpt-5-3-codex", "anthropic-opus",
                                              "google-gemini-2-5-flash-lite", "deepseek", "xai-grok-heavy",
                                              "glm-4-plus",        "ollama-local"};

// Positions of each provider option in the page, in order; npos when missing.
std::vector<size_t> option_positions(const std::string& html, const std::vector<std::string>& ids) {
  std::vector<size_t> out;
  // The search text runs through the closing quote and bracket, so an id that merely begins
  // another id doesn't match it. The id goes in unescaped, so this works for ids without HTML
  // special characters.
  for (const auto& id : ids) out.push_back(html.find("<option value=\"" + id + "\">"));
  return out;
}

}  // namespace

TEST(Page, HomeRendersProvidersVersionAndSettingsAfreshOnEveryRequest) {
  // PORT stays 0 in the settings while the requests go to app.port(), the port in use.
  // BROWSER=firefox differs from the default, so that finding it in the page shows the file was
  // read.
  App app({.app_config = "HOST=127.0.0.1\nPORT=0\nBROWSER=firefox\n"});
  const auto res = http_request(app.port(), "GET", "/");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(res.body.find("<title>Vintrel 1.0.0</title>"), std::string::npos);
  EXPECT_NE(res.body.find("data-browser=\"firefox\""), std::string::npos);
  const auto positions = option_positions(res.body, DEFAULT_IDS);
  for (size_t i = 0; i < positions.size(); ++i) {
    // A missing option has to end the test here: npos is the largest size_t, so the order check
    // below would pass for it and then fail at its innocent successor.
    ASSERT_NE(positions[i], std::string::npos) << DEFAULT_IDS[i];
    if (i) EXPECT_LT(positions[i - 1], positions[i]) << DEFAULT_IDS[i];
  }
  // Only ids reach the page, never a record's members.
  EXPECT_EQ(res.body.find("base_url"), std::string::npos);
  EXPECT_EQ(res.body.find("api.openai.com"), std::string::npos);

  // A changed registry shows at the next request; ids are escaped as text.
  write_file(app.base_dir() / "config/providers.yaml", "\"<b>x</b>\":\n  model: m\nsecond:\n  model: n\n");
  const auto changed = http_request(app.port(), "GET", "/");
  EXPECT_NE(changed.body.find("<option value=\"&lt;b&gt;x&lt;/b&gt;\">"), std::string::npos) << changed.body;
  EXPECT_EQ(changed.body.find("<b>x</b>"), std::string::npos);
  // The first default id has gone from the page, so the new registry replaced the old list and was
  // not added to it.
  EXPECT_EQ(option_positions(changed.body, DEFAULT_IDS)[0], std::string::npos);

  // An emptied registry still renders, without options.
  write_file(app.base_dir() / "config/providers.yaml", "");
  const auto empty = http_request(app.port(), "GET", "/");
  EXPECT_EQ(empty.status, 200);
  // "second" stood in the registry just before, so its absence shows that an empty file counts as
  // an empty list and not as a reason to keep the last good one.
  EXPECT_EQ(empty.body.find("<option value=\"second\""), std::string::npos);

  // A damaged registry fails the page.
  write_file(app.base_dir() / "config/providers.yaml", "a: [unclosed\n");
  // The flow sequence is never closed, so this is a YAML syntax error, which is kept apart from
  // the valid but empty file above.
  EXPECT_EQ(http_request(app.port(), "GET", "/").status, 500);

  // A missing settings file is written with its defaults.
  fs::remove(app.base_dir() / "app.config");
  // The registry has to be readable again first, or its error would still give 500 and hide what
  // happens to the settings.
  write_file(app.base_dir() / "config/providers.yaml", "");
  EXPECT_EQ(http_request(app.port(), "GET", "/").status, 200);
  // BROWSER was firefox at the start and is default now, so the text comes from the defaults and
  // not from settings remembered by the running program.
  EXPECT_EQ(read_file(app.base_dir() / "app.config"), "HOST=127.0.0.1\nPORT=0\nBROWSER=default\n");
}

TEST(Page, BrokenOrMissingTemplateGives500) {
  // A resource folder of its own, with the real static files but an empty templates folder, leaves
  // the template as the only thing that can go wrong.
  const fs::path resources = make_temp_dir("vintrel-resources-");
  fs::copy(test_resource_dir() / "static", resources / "static", fs::copy_options::recursive);
  fs::create_directories(resources / "templates");
  {
    // The inner block ends the App before the resource folder it serves from is removed.
    App app({.env = {{"VINTREL_RESOURCE_DIR", resources.string()}}});
    EXPECT_EQ(http_request(app.port(), "GET", "/").status, 500);  // no index.html
    // The providers section is opened and never closed, which makes the template itself invalid,
    // unlike the absent file before.
    write_file(resources / "templates/index.html", "<p>{{#providers}}unclosed</p>");
    const auto broken = http_request(app.port(), "GET", "/");
    EXPECT_EQ(broken.status, 500);
    EXPECT_TRUE(broken.body_json()["detail"].is_string());
    // The same process recovers once the file is good, so the template is read per request. The
    // dot prints the current list item, and PORT prints as the configured 0, not as the port in
    // use.
    write_file(resources / "templates/index.html", "{{#providers}}[{{.}}]{{/providers}} {{version}} {{app_config.PORT}}");
    EXPECT_EQ(http_request(app.port(), "GET", "/").body,
              "[openai-gpt5-mini][openai-gpt-5-3-codex][anthropic-opus][google-gemini-2-5-flash-lite][deepseek]"
              "[xai-grok-heavy][glm-4-plus][ollama-local] 1.0.0 0");
  }
  fs::remove_all(resources);
}

TEST(Page, ReadmeIsOfferedAsADownload) {
  App app;
  const auto missing = http_request(app.port(), "GET", "/readme");
  // A missing readme is an ordinary answer with an error member, not a 404, so a caller has to
  // look at the body.
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body_json(), json({{"error", "README.md not found"}}));

  // Multibyte characters, a control byte and CR LF line ends would each show a conversion on the
  // way. Growing the text past 3 MiB also covers a body too large for a single small buffer.
  std::string text = "# Vintrel\n";
  while (text.size() < 3 * 1024 * 1024) text += "Line with ünïcode and \x01 control bytes.\r\n";
  write_file(app.base_dir() / "README.md", text);
  const auto res = http_request(app.port(), "GET", "/readme");
  EXPECT_EQ(res.status, 200);
  // rfind with position 0 is a prefix test, which leaves room for a charset parameter.
  EXPECT_EQ(res.header("content-type").rfind("text/markdown", 0), 0u);
  EXPECT_EQ(res.header("content-disposition"), "attachment; filename=\"README.md\"");
  EXPECT_EQ(res.body.size(), text.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of 3 MiB; the size check
  // before it gives the readable hint.
  EXPECT_TRUE(res.body == text);
}

TEST(Page, ShutdownAnswersThenEndsWithStatusZero) {
  App app;
  const std::string port = std::to_string(app.port());
  // Only the page itself may stop the program.
  for (const Headers& h : {Headers{{"Origin", "http://evil.example"}}, Headers{{"Sec-Fetch-Site", "cross-site"}},
                           Headers{{"Host", "evil.example:" + port}}}) {
    // The header sets each carry a single wrong value, so any one of the checks must be enough to
    // refuse.
    const auto refused = http_request(app.port(), "POST", "/api/shutdown", "", h);
    EXPECT_EQ(refused.status, 403);
    EXPECT_TRUE(refused.body_json()["detail"].is_string());
  }
  EXPECT_EQ(http_request(app.port(), "GET", "/api/shutdown").status, 405);
  // If a refused request had stopped the program, the accepted one below would fail for a
  // misleading reason, so the test ends here instead.
  ASSERT_TRUE(app.running());

  const auto res = http_request(app.port(), "POST", "/api/shutdown", "",
                                {{"Origin", "http://127.0.0.1:" + port}, {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body_json(), json({{"status", "shutting down"}}));
  // The answer has already been received in full, so the exit may come only after it; status 0
  // tells an orderly end from a crash.
  EXPECT_EQ(app.wait_exit(15s), 0);
}

namespace {

// A folder of fake browser programs that note how they were started.
struct FakeBrowsers {
  // Members are initialised in the order of declaration, so dir has to stand before log, which is
  // built from it.
  fs::path dir = make_temp_dir("vintrel-fakebin-");
  fs::path log = dir / "started.txt";
  explicit FakeBrowsers(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      const fs::path script = dir / name;
      write_file(script, "#!/bin/sh\necho \"" + name + " $*\" >> '" + log.string() + "'\n");
      ::chmod(script.c_str(), 0755);
    }
  }
  ~FakeBrowsers() { fs::remove_all(dir); }
  std::string path_value() const {
    const char* path = std::getenv("PATH");
    // The fakes' folder comes first, so a fake wins over an installed program of the same name,
    // while the rest of PATH stays usable.
    return dir.string() + ":" + (path ? path : "");
  }
  // Polls until the log holds a finished line. After the timeout it returns whatever is there, so
  // the caller's comparison shows it.
  std::string wait_started(std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      const std::string text = read_file(log);
      // The final newline marks a complete line; without this test a half-written one could be
      // returned.
      if (!text.empty() && text.back() == '\n') return text;
      std::this_thread::sleep_for(50ms);
    }
    return read_file(log);
  }
};

}  // namespace

TEST(BrowserLauncher, OpensTheChosenBrowserOnTheLoopbackAddress) {
  struct Case {
    std::string config;
    std::vector<std::string> fakes;
    std::string started;  // program name expected; "" for none
  };
  const std::vector<Case> cases = {
      {"BROWSER=chrome\nHOST=0.0.0.0\n", {"chromium", "xdg-open"}, "chromium"},
      {"BROWSER=firefox\n", {"chromium", "xdg-open"}, "xdg-open"},  // no firefox: the default browser
      {"BROWSER=Chrome\n", {"google-chrome", "xdg-open"}, "xdg-open"},
      {"BROWSER=default\n", {"google-chrome", "xdg-open"}, "xdg-open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    FakeBrowsers fakes(c.fakes);
    // RUN_MAIN must be unset, since the runner sets it and it keeps the browser closed. The fakes
    // are declared before the App, so their folder outlives it.
    App app({.env = {{"PATH", fakes.path_value()}}, .unset_env = {"RUN_MAIN"}, .app_config = c.config});
    const std::string started = fakes.wait_started(10s);
    EXPECT_EQ(started, c.started + " http://127.0.0.1:" + std::to_string(app.port()) + "\n");
  }
}

TEST(BrowserLauncher, RunMainKeepsTheBrowserClosed) {
  FakeBrowsers fakes({"chromium", "xdg-open"});
  App app({.env = {{"PATH", fakes.path_value()}}, .app_config = "BROWSER=chrome\n"});  // the runner sets RUN_MAIN=1
  // Something that must not happen can't be polled for, so the test gives the launcher a fixed
  // time before it looks.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(read_file(fakes.log), "");
}
