// The generate command end to end: the real executable, a test Chat Completions
// server as its only provider, and real pip installing offline from a folder of
// wheels that this test builds (PIP_NO_INDEX / PIP_FIND_LINKS).
//
// One program runs for the whole binary. Projects that need a real environment
// are made once (a venv costs seconds); the failure rows use hand-made project
// folders, which cost nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "support/app_runner.hpp"
#include "support/chat_server.hpp"
#include "support/wheels.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using namespace vintrel;
using namespace vintrel::test;

namespace {

// These texts are compared in full with what the program sends, emoji and blanks included, so a
// change of wording there needs the same change here. The provider line carries the key "testprov"
// from the providers file, not its display name "Test Provider".
const std::string PROVIDER_LINE = "🤖 Active Provider: testprov";
const std::string MODEL_LINE = "🧠 Active Model: test-model";
const std::string PROCESSING_LINE = "🚀 Processing UPDATE Request...";
const std::string WRITING_LINE = "📂 Writing files...";
const std::string INSTALLING_LINE = "💰 Installing dependencies...";
const std::string NO_FILES_LINE = "⚠️ The model returned no files: nothing in the project was written.";
const std::string VENV_MISSING_LINE = "⚠️ Virtual environment missing. Creating new one...";
const std::string BULK_FAILED_LINE = "⚠️ Bulk install failed. Switching to individual package installation...";
// A prefix rather than a whole message, blank at the end included. send_command recognises a
// failed command by it, and rows append either the exact reason or "*".
const std::string BACKEND_ERROR = "❌ BACKEND ERROR: ";
// Worked out: 1200 × 0.15 / 1,000,000 = 0.00018 and 3400 × 0.6 / 1,000,000 = 0.00204, together
// 0.00222. If the prices in SetUpTestSuite change, this value and the totals written out in the
// expected messages must follow.
const double PRICE = 0.00222;  // default usage (1200 / 3400 tokens) at 0.15 / 0.6 per million

// Gives a total the five digits that the cost notice and the closing line show, so that 1.0 +
// PRICE becomes "1.00222".
std::string five_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.5f", v);
  return buf;
}

// Searching backwards from position 0 leaves a single place where the prefix can match, so the
// rest of the text is not scanned. An empty prefix matches any text, which expect_messages relies
// on for a bare "*".
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// What one command brought: the messages before the marker, and whether
// "DONE_GENERATION" came.
struct Outcome {
  std::vector<std::string> messages;
  // Stays false after a backend error or a timeout, unless the marker still arrives while the late
  // messages are collected.
  bool done = false;
};

// Sends one command and reads until "DONE_GENERATION" or a backend error; after
// an error, waits a little to see that no marker follows.
Outcome send_command(WsClient& ws, const json& command) {
  ws.send_json(command);
  Outcome out;
  for (;;) {
    // The limit applies to one wait, not to the whole command, and is generous because a real
    // environment or a pip run may lie between two messages.
    auto m = ws.recv(std::chrono::seconds(180));
    if (!m) {
      // ADD_FAILURE is used because the fatal ASSERT macros need a function returning void. The
      // messages received so far are still returned, so the caller's own checks run on them.
      ADD_FAILURE() << "no answer; messages so far: " << json(out.messages).dump();
      return out;
    }
    if (*m == "DONE_GENERATION") {
      out.done = true;
      return out;
    }
    out.messages.push_back(*m);
    // An "AI Error" message does not end the reading, since its marker is still to come. For
    // commands other than generate, "DONE_SKELETON" ends it too and stays in the message list.
    if (starts_with(*m, BACKEND_ERROR) || (command.value("command", "") != "generate" && *m == "DONE_SKELETON")) {
      // A marker that turns up within these 400 ms sets done, so a test expecting a failure
      // without a marker notices it. Other late messages are kept and make the expected count
      // differ.
      for (auto& extra : ws.drain(std::chrono::milliseconds(400))) {
        if (extra == "DONE_GENERATION")
          out.done = true;
        else
          out.messages.push_back(extra);
      }
      return out;
    }
  }
}

// Leaving the context out sends no "context" member at all, while "" sends one that is empty. The
// value is JSON rather than text so that a row can also send a wrong type, such as a list.
json generate_command(const std::string& project, const std::string& prompt, std::optional<json> context = {}) {
  json c = {{"command", "generate"}, {"project", project}, {"prompt", prompt}};
  if (context) c["context"] = *context;
  return c;
}

// Expected messages: exact texts, or a prefix when the entry ends with "*".
void expect_messages(const std::vector<std::string>& got, const std::vector<std::string>& expected,
                     const std::string& what) {
  // Equal sizes make the indexing below valid. A fatal assertion leaves just this helper, not the
  // calling test, so code that uses a message by its position afterwards needs a check of its own,
  // such as at().
  ASSERT_EQ(got.size(), expected.size()) << what << ": " << json(got).dump();
  for (size_t i = 0; i < got.size(); ++i) {
    const std::string& e = expected[i];
    // "❌ AI Error: *" asks for everything before the star, and "*" alone accepts any message while
    // still requiring one in that place. A text that really ends in a star cannot be expected
    // exactly.
    if (!e.empty() && e.back() == '*')
      EXPECT_TRUE(starts_with(got[i], e.substr(0, e.size() - 1))) << what << " #" << i << ": " << got[i];
    else
      EXPECT_EQ(got[i], e) << what << " #" << i;
  }
}

// The project log's new part holds each message once, stamped, in order.
void expect_log_entries(const std::string& log_tail, const std::vector<std::string>& messages) {
  // The stamp has 22 characters: the opening bracket, 19 for date and time, the closing bracket
  // and a blank. The number 22 below must change with this pattern.
  static const std::regex stamp(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
  size_t pos = 0;
  for (const auto& m : messages) {
    // Checked before cutting, because substr throws when the position lies past the end, and a
    // shorter piece would blur which message is absent.
    ASSERT_LE(pos + 22, log_tail.size()) << "log ends before: " << m;
    EXPECT_TRUE(std::regex_match(log_tail.substr(pos, 22), stamp)) << log_tail.substr(pos, 22);
    pos += 22;
    // The message is compared by its length and not line by line, since pip's output and other
    // messages may hold line breaks. One that already ends in a line break is followed by a second
    // one in the log.
    ASSERT_EQ(log_tail.substr(pos, m.size() + 1), m + "\n");
    pos += m.size() + 1;
  }
  // After the last message the position must be the end of the text, so a repeated or additional
  // entry fails here even though the expected ones all matched.
  EXPECT_EQ(pos, log_tail.size()) << "unexpected log text: " << log_tail.substr(std::min(pos, log_tail.size()));
}

// The file must exist, be valid JSON and hold a numeric "total_cost": parse, at() and get throw
// otherwise, which ends the test as failed rather than giving zero.
double total_cost(const fs::path& project) {
  return json::parse(read_file(project / "vintrel.json")).at("total_cost").get<double>();
}

// A last line counts with or without its line break, so "a\nb" and "a\nb\n" both give two lines.
// Blank lines are kept, so "a\n\nb" gives three, and an empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// One program and one chat server serve all these tests, so requests and project folders outlast a
// single test. A test therefore pushes its scripted answer before sending the command, and either
// uses a project name of its own or measures against the state it found.
class Generate : public ::testing::Test {
 protected:
  static inline fs::path wheels_;
  static inline std::unique_ptr<ChatServer> server_;
  static inline std::unique_ptr<App> app_;

  static void SetUpTestSuite() {
    wheels_ = make_temp_dir("vintrel-wheels-");
    // Only these two packages can be installed, because pip is kept off the index. Other names,
    // such as flask or numpy, fail on purpose in the fallback test.
    build_wheels(wheels_, {simple_wheel("tinypkg"), simple_wheel("otherpkg", "2.0")});
    // Started before the program, because its address has to be written into the providers file
    // that the program is given.
    server_ = std::make_unique<ChatServer>();
    const std::string providers = "testprov:\n  name: Test Provider\n  base_url: " + server_->base_url() +
                                  "\n  model: test-model\n  cost_input: 0.15\n  cost_output: 0.6\n";
    // The variables keep pip away from the package index, point it to the wheel folder and silence
    // its version notice, which would otherwise add to the output that the tests compare.
    app_ = std::make_unique<App>(AppOptions{.env = {{"PIP_NO_INDEX", "1"},
                                                    {"PIP_FIND_LINKS", wheels_.string()},
                                                    {"PIP_DISABLE_PIP_VERSION_CHECK", "1"}},
                                            .files = {{"config/providers.yaml", providers}}});
  }
  static void TearDownTestSuite() {
    // Taken down in the reverse order of creation: the program goes first, as it uses both the
    // server and the wheel folder.
    app_.reset();
    server_.reset();
    fs::remove_all(wheels_);
  }

  // Only composes the path; the folder need not exist, which the row about a missing project
  // depends on.
  fs::path project_dir(const std::string& name) { return app_->projects_dir() / name; }

  // A project made by the skeleton command (real environment), once per binary.
  fs::path skeleton_project(const std::string& name) {
    // Remembered for the whole run, so a second test asking for the same name gets the folder with
    // the files, logs and costs that the first one left. Such tests read the old state first and
    // check what was added.
    static std::set<std::string> made;
    if (!made.count(name)) {
      WsClient ws(app_->port());
      ws.send_json({{"command", "skeleton"}, {"name", name}});
      ws.recv_until("DONE_SKELETON", std::chrono::seconds(180));
      made.insert(name);
    }
    return project_dir(name);
  }

  // A project folder made by hand, fresh for each call.
  fs::path hand_made_project(const std::string& name, const std::map<std::string, std::string>& files = {}) {
    return make_project_folder(project_dir(name), files, /*python=*/false);
  }

  // Each command gets a connection of its own, so the messages counted for it are not mixed with
  // those of a command sent earlier on the same one.
  Outcome generate(const json& command) {
    WsClient ws(app_->port());
    return send_command(ws, command);
  }
};

}  // namespace

TEST_F(Generate, FirstGenerationOfAFreshSkeleton) {
  // A name that no other test uses, because the total of exactly 0.00222 and the exact list of
  // files hold only for a project without earlier generations.
  const fs::path p = skeleton_project("fresh");
  const std::string requirements_before = read_file(p / "requirements.txt");
  const std::string kb = read_file(p / "knowledgebase.txt");
  ASSERT_FALSE(kb.empty());
  // Earlier tests' requests are still recorded on the shared server. Without clearing them, the
  // count of one and the request at index 0 below would not refer to this generation.
  server_->clear_requests();
  // A reply without "files" and with an empty requirements list.
  server_->push(ChatAnswer::completion_json({{"project_name", "fresh"}, {"requirements", json::array()}}));
  const Outcome out = generate(generate_command("fresh", "Make a timer", ""));
  ASSERT_TRUE(out.done) << json(out.messages).dump();
  const std::string pip = (p / ".venv" / "bin" / "pip").string();
  // The cost notice comes before the writing starts. An empty requirements list does not skip the
  // installer: pip still runs, here on the skeleton's own requirements.txt.
  expect_messages(out.messages,
                  {PROVIDER_LINE, MODEL_LINE, PROCESSING_LINE, "COST_UPDATE|fresh|0.00222", WRITING_LINE,
                   NO_FILES_LINE, INSTALLING_LINE, "Installing dependencies using " + pip + "...",
                   // pip's whole standard output, as one message
                   "Looking in links: " + wheels_.string() + "\n", "✅ Dependencies installed successfully.",
                   "✅ UPDATE FINISHED. Total Cost: $0.00222"},
                  "fresh");

  // The request: the empty client context, the knowledge base, the name line and
  // the eight files the folder holds by then (nothing of .venv), in listing order.
  ASSERT_EQ(server_->request_count(), 1u);
  // The second message of the request, index 1, is the user's; the tests of this class that look
  // into the prompt read it there.
  const json body = server_->requests().at(0).body_json();
  const std::string user = body.at("messages").at(1).at("content").get<std::string>();
  // The three line breaks after "Context:" are one that ends the label line and two that come
  // before the knowledge base heading, with the empty context between them. With "Use tkinter."
  // there, the other test expects "Context:\nUse tkinter.\n\n===".
  const std::string head = "Requirement: Make a timer\n\nContext:\n\n\n=== PROJECT KNOWLEDGE BASE (Strict Rules) ===\n" +
                           kb + "\n\nPROJECT_NAME_CONSTRAINT: Keep project name 'fresh'.\nEXISTING_FILES: ";
  // Must be fatal, since the list of files is cut out of the text from head.size() onwards.
  ASSERT_TRUE(starts_with(user, head)) << user;
  std::vector<std::string> listed;
  // Splits at ", ": from "a, b" it takes "a", goes on at 3, takes "b" up to the end and stops
  // because 6 is past the size 4. An empty list would give one empty name and fail the comparison
  // below.
  for (size_t start = head.size(); start <= user.size();) {
    size_t end = user.find(", ", start);
    if (end == std::string::npos) end = user.size();
    listed.push_back(user.substr(start, end - start));
    start = end + 2;
  }
  // context.txt is left out because this generation creates it after the request was sent. Folders
  // are skipped, which also drops .venv.
  std::vector<std::string> in_folder;
  for (const auto& e : fs::directory_iterator(p))
    if (!e.is_directory() && e.path().filename() != "context.txt") in_folder.push_back(e.path().filename().string());
  // The order is compared too, against the folder's own iteration order, which is not sorted.
  // Sorting on one side alone would break this.
  EXPECT_EQ(listed, in_folder);
  // A multiset ignores order but still notices a name listed twice. That chat_history.jsonl and
  // prompts.log are among the names shows that the prompt is recorded before the request is built.
  std::multiset<std::string> names(listed.begin(), listed.end());
  EXPECT_EQ(names, (std::multiset<std::string>{"favicon.ico", "knowledgebase.txt", "main.py", "requirements.txt",
                                               "vintrel.json", "vintrel.log", "chat_history.jsonl", "prompts.log"}));

  // No files: the context entry ends with an empty FILES_MODIFIED line; an empty
  // requirements list leaves requirements.txt as it was.
  const std::string context = read_file(p / "context.txt");
  // regex_match must cover the whole file, so this entry is also the first text written to
  // context.txt. The 19 characters are a date and time such as "2000-01-01 00:00:00".
  EXPECT_TRUE(std::regex_match(context, std::regex("\n\n=== UPDATE [0-9: -]{19} ===\nUSER_REQUEST: Make a timer\n"
                                                   "FILES_MODIFIED: \n")))
      << context;
  EXPECT_EQ(read_file(p / "requirements.txt"), requirements_before);
}

TEST_F(Generate, SuccessfulGenerationWritesAndRecordsEverything) {
  const fs::path p = skeleton_project("shared");
  // Emptied so that the merge at the end must give exactly "tinypkg", whatever another test left
  // in this shared project.
  write_file(p / "requirements.txt", "");
  // The total and the lengths of the records are taken before the command, because the project may
  // already have a history. The checks below look at the text after these lengths.
  const double before = total_cost(p);
  const std::string log_before = read_file(p / "vintrel.log");
  const std::string chat_before = read_file(p / "chat_history.jsonl");
  const std::string prompts_before = read_file(p / "prompts.log");
  const std::string context_before = read_file(p / "context.txt");
  // Placed inside the program's base folder, where a wrongly accepted absolute path would leave a
  // file that the check below can find.
  const fs::path absolute_target = app_->base_dir() / "absolute.py";

  // The JSON type keeps members in the order they were added, and FILES_MODIFIED is later expected
  // in that order: main.py before app/ui/window.py, where sorting would turn them round.
  json files = json::object();
  files["main.py"] = "print('generated')\n";
  files["app/ui/window.py"] = json::array({"import tkinter", "x = 1"});
  files["../escape.py"] = "outside";
  files[absolute_target.string()] = "outside";
  // From the project folder, "sub/.." leads back to the project, the next ".." to the projects
  // folder and the last to the base folder, so climb.py is looked for there. The folder "sub" must
  // not appear either.
  files["sub/../../../climb.py"] = "outside";
  files[""] = "no name";
  server_->clear_requests();
  server_->push(ChatAnswer::completion_json(
      {{"project_name", "renamed"}, {"files", files}, {"requirements", json::array({"tinypkg"})}}));

  // Holds a character outside ASCII and a line break to show the different forms in the records:
  // escaped in chat_history.jsonl, as they are in prompts.log and context.txt.
  const std::string prompt = "Add a window \u2728\nplease";
  const Outcome out = generate(generate_command("shared", prompt, "Use tkinter."));
  ASSERT_TRUE(out.done) << json(out.messages).dump();
  const std::string total = five_decimals(before + PRICE);
  const std::string pip = (p / ".venv" / "bin" / "pip").string();
  // The reply's project_name "renamed" has no effect: the cost notice still names "shared". The
  // star at index 7 stands for pip's output, which is looked at separately below.
  expect_messages(out.messages,
                  {PROVIDER_LINE, MODEL_LINE, PROCESSING_LINE, "COST_UPDATE|shared|" + total, WRITING_LINE,
                   INSTALLING_LINE, "Installing dependencies using " + pip + "...", "*",
                   "✅ Dependencies installed successfully.", "✅ UPDATE FINISHED. Total Cost: $" + total},
                  "shared");
  // pip's whole output as one message, its final line break kept.
  const std::string& pip_output = out.messages.at(7);
  EXPECT_NE(pip_output.find("tinypkg"), std::string::npos) << pip_output;
  EXPECT_EQ(pip_output.back(), '\n');
  // More than one line inside a single message shows that the output was not sent line by line.
  EXPECT_GT(lines_of(pip_output).size(), 1u);

  // The request carried the client's context, the knowledge base and the files.
  const std::string user =
      server_->requests().at(0).body_json().at("messages").at(1).at("content").get<std::string>();
  EXPECT_TRUE(starts_with(user, "Requirement: " + prompt + "\n\nContext:\nUse tkinter.\n\n=== PROJECT KNOWLEDGE BASE"))
      << user;
  // The search is limited to the file list, since words such as "pip" may occur in the prompt or
  // the knowledge base. If the label were absent, substr would throw and the test would fail.
  const std::string existing = user.substr(user.find("\nEXISTING_FILES: "));
  EXPECT_NE(existing.find("main.py"), std::string::npos);
  for (const char* venv_name : {"activate", "pyvenv.cfg", "pip"})
    EXPECT_EQ(existing.find(venv_name), std::string::npos) << venv_name << " in " << existing;

  // Files: nested folders made, a list joined by line feeds, nothing outside.
  EXPECT_EQ(read_file(p / "main.py"), "print('generated')\n");
  EXPECT_EQ(read_file(p / "app" / "ui" / "window.py"), "import tkinter\nx = 1");
  EXPECT_FALSE(fs::exists(app_->projects_dir() / "escape.py"));
  EXPECT_FALSE(fs::exists(absolute_target));
  EXPECT_FALSE(fs::exists(app_->base_dir() / "climb.py"));
  EXPECT_FALSE(fs::exists(p / "sub"));

  // Records: every message stamped in the project log (the cost notice too,
  // not the marker), both chat entries, the prompt, the context entry.
  expect_log_entries(read_file(p / "vintrel.log").substr(log_before.size()), out.messages);
  const auto chat = lines_of(read_file(p / "chat_history.jsonl").substr(chat_before.size()));
  ASSERT_EQ(chat.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      chat[0], std::regex(R"(\{"timestamp": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?", "role": "user", )"
                          R"("content": "Add a window \\u2728\\nplease"\})")))
      << chat[0];
  // The assistant's entry names the price of this one generation, not the project's running total
  // that the closing message shows.
  EXPECT_TRUE(std::regex_match(chat[1], std::regex(R"(\{"timestamp": "[^"]+", "role": "assistant", )"
                                                   R"("content": "Generated structure for shared\. Cost: \$0\.00222"\})")))
      << chat[1];
  EXPECT_EQ(read_file(p / "prompts.log").substr(prompts_before.size()), prompt + "\n");
  const std::string entry = read_file(p / "context.txt").substr(context_before.size());
  // The four refused names are absent from FILES_MODIFIED, so the entry lists what was written and
  // not what the reply offered.
  EXPECT_TRUE(std::regex_match(entry, std::regex("\n\n=== UPDATE [0-9: -]{19} ===\nUSER_REQUEST: Add a window "
                                                 "\u2728\nplease\nFILES_MODIFIED: main.py, app/ui/window.py\n")))
      << entry;
  // EXPECT_EQ allows no rounding difference between doubles, so the stored total must read back as
  // exactly the old total plus PRICE.
  EXPECT_EQ(total_cost(p), before + PRICE);

  // Requirements merged and really installed into the project's environment.
  EXPECT_EQ(read_file(p / "requirements.txt"), "tinypkg");
  // The folder below lib is named after the Python version, so all entries are tried and one that
  // holds the package is enough.
  bool installed = false;
  for (const auto& lib : fs::directory_iterator(p / ".venv" / "lib"))
    installed |= fs::exists(lib.path() / "site-packages" / "tinypkg" / "__init__.py");
  EXPECT_TRUE(installed);
}

TEST_F(Generate, RequirementsMergeAndOneByOneFallbackWithRealPip) {
  const fs::path p = skeleton_project("shared");
  // The file's flask and numpy join the reply's five names. "flask" is there twice and counts
  // once, "Flask" differs by case and stays, and the blank line vanishes, which leaves six. In
  // code-point order the blank (0x20) comes before "F" (0x46) and "F" before "f" (0x66).
  write_file(p / "requirements.txt", "flask\n\nnumpy");
  server_->push(ChatAnswer::completion_json(
      {{"files", json::object()}, {"requirements", json::array({"flask", "Flask", " requests", "otherpkg", "tkinter"})}}));
  const Outcome out = generate(generate_command("shared", "More packages"));
  ASSERT_TRUE(out.done) << json(out.messages).dump();

  // Union, exact comparison, code-point order, no final line break; " requests" keeps its blank.
  EXPECT_EQ(read_file(p / "requirements.txt"), " requests\nFlask\nflask\nnumpy\notherpkg\ntkinter");

  const auto& m = out.messages;
  const auto at = std::find(m.begin(), m.end(), INSTALLING_LINE);
  ASSERT_NE(at, m.end());
  // Takes the messages after the installing line up to, but without, the last one, which is the
  // closing line checked at the end of this test.
  const std::vector<std::string> installer(at + 1, m.end() - 1);
  // One package outside the wheel folder makes the bulk install fail, and then each is tried
  // alone. The final count is four failures plus the skipped tkinter, five in all, beside the one
  // installed. " requests" is reported without its blank although the file keeps it.
  expect_messages(installer,
                  {"Installing dependencies using " + (p / ".venv" / "bin" / "pip").string() + "...", BULK_FAILED_LINE,
                   "  [FAIL] requests: ERROR: *", "  [FAIL] Flask: ERROR: *", "  [FAIL] flask: ERROR: *",
                   "  [FAIL] numpy: ERROR: *", "  [OK] otherpkg", "  [SKIP] 'tkinter' is a Standard Library module.",
                   "🏁 Installation complete: 1 installed, 5 skipped/failed."},
                  "fallback");
  // pip's error text can span several lines; the installer's report must reduce it to one line for
  // each package.
  for (const auto& line : installer) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_TRUE(starts_with(m.back(), "✅ UPDATE FINISHED. Total Cost: $"));
}

// Every way a generation can end early: AI errors end with the marker; other
// failures are a backend error without it. Each row has a project of its own.
TEST_F(Generate, FailureTable) {
  const std::vector<std::string> opening{PROVIDER_LINE, MODEL_LINE, PROCESSING_LINE};
  // The first list is taken by value, so "opening" and "recorded" stay as they are while each row
  // adds its own ending.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The messages of a row that gets as far as writing. The total is 0.00222 because the rows using
  // this list start without a vintrel.json.
  const std::vector<std::string> recorded = with(opening, {"COST_UPDATE|row|0.00222", WRITING_LINE});
  // An existing total of 1.0 makes an added price visible as 1.00222, and the old contents reveal
  // any file that was touched.
  const std::map<std::string, std::string> records{{"vintrel.json", "{\n  \"total_cost\": 1.0\n}"},
                                                   {"context.txt", "old context"},
                                                   {"main.py", "old main"}};
  const json ok_reply = {{"files", {{"a.py", "ok"}}}, {"requirements", json::array()}};

  struct Row {
    std::string what;
    std::map<std::string, std::string> files;  // the hand-made project "row"; none: no folder at all
    bool make_folder = true;
    json command;
    // Empty means that the row must fail before the model is asked; the loop checks this against
    // the number of requests.
    std::optional<ChatAnswer> answer;
    std::vector<std::string> expected;
    bool done;
    // May be null for rows where the messages say enough. It runs after the command, on the path
    // of "row" whether or not that folder exists.
    std::function<void(const fs::path&)> check;
  };
  const fs::path row_dir = project_dir("row");
  const std::string row_pip = (row_dir / ".venv" / "bin" / "pip").string();
  // For a service that refuses the request: no price is added, so even vintrel.json must keep its
  // exact text. The prompt was recorded before the request, hence one line in prompts.log and one
  // chat entry.
  auto unchanged = [&](const fs::path& p) {
    for (const auto& [name, content] : records) EXPECT_EQ(read_file(p / name), content) << name;
    EXPECT_FALSE(fs::exists(p / "a.py"));
    EXPECT_FALSE(fs::exists(p / "favicon.ico"));
    EXPECT_EQ(read_file(p / "prompts.log"), "p\n");
    EXPECT_EQ(lines_of(read_file(p / "chat_history.jsonl")).size(), 1u);
  };
  // A reply the service charged for is priced even when it cannot be used;
  // nothing else is written.
  auto only_price_counted = [&](const fs::path& p) {
    for (const auto& [name, content] : records)
      if (name != "vintrel.json") EXPECT_EQ(read_file(p / name), content) << name;
    EXPECT_EQ(total_cost(p), 1.0 + PRICE);
    EXPECT_FALSE(fs::exists(p / "a.py"));
    EXPECT_FALSE(fs::exists(p / "favicon.ico"));
    EXPECT_EQ(read_file(p / "prompts.log"), "p\n");
    EXPECT_EQ(lines_of(read_file(p / "chat_history.jsonl")).size(), 1u);
  };
  // For failures that come before a price is counted, in projects that start without a
  // vintrel.json: its absence shows that no cost was stored.
  auto only_prompt_recorded = [](const fs::path& p) {
    EXPECT_EQ(read_file(p / "prompts.log"), "p\n");
    EXPECT_EQ(lines_of(read_file(p / "chat_history.jsonl")).size(), 1u);
    EXPECT_FALSE(fs::exists(p / "vintrel.json"));
    EXPECT_FALSE(fs::exists(p / "favicon.ico"));
  };
  // The second chat entry is the assistant's, recorded with the price before the files are
  // written. The context entry comes after the files, so it must not exist when writing them
  // fails.
  auto price_counted_nothing_after = [](const fs::path& p) {
    EXPECT_EQ(total_cost(p), PRICE);
    EXPECT_EQ(lines_of(read_file(p / "chat_history.jsonl")).size(), 2u);
    EXPECT_FALSE(fs::exists(p / "context.txt"));
  };
  // The doubled backslash lets the shell script see \377, which its printf turns into the byte
  // 0xFF, a byte that valid UTF-8 cannot contain. Exit status 1 makes the bulk install fail first,
  // so the error output is met in the one-by-one step.
  const std::string bad_pip = "#!/bin/sh\nprintf 'bad \\377 byte\\n' >&2\nexit 1\n";

  // Members are given by position, in the order of Row. The expected lists also fix the order of
  // the checks: a missing prompt or a context of the wrong type is refused before the provider
  // line, a bad name or missing folder after it.
  std::vector<Row> rows = {
      {"name breaks the rule", {}, false, generate_command("a/b", "p"), {},
       {PROVIDER_LINE, BACKEND_ERROR + "Access denied"}, false, nullptr},
      {"project folder missing", {}, false, generate_command("row", "p"), {}, {PROVIDER_LINE, BACKEND_ERROR + "*"}, false,
       [](const fs::path& p) { EXPECT_FALSE(fs::exists(p)) << "the folder is not made"; }},
      {"no prompt", {}, true, {{"command", "generate"}, {"project", "row"}}, {}, {BACKEND_ERROR + "'prompt'"}, false,
       [](const fs::path& p) { EXPECT_TRUE(fs::is_empty(p)) << "nothing is recorded"; }},
      {"context that is not text", {}, true, generate_command("row", "p", json::array({"x"})), {},
       {BACKEND_ERROR + "'context' must be text"}, false,
       [](const fs::path& p) { EXPECT_TRUE(fs::is_empty(p)) << "nothing is recorded"; }},
      {"knowledge base not UTF-8", {{"knowledgebase.txt", "rule \xff"}}, true, generate_command("row", "p"), {},
       with(opening, {BACKEND_ERROR + "*"}), false, only_prompt_recorded},
      {"model's own error member", records, true, generate_command("row", "p"),
       ChatAnswer::completion_json({{"error", "model says no"}, {"files", {{"a.py", "x"}}}}),
       with(opening, {"❌ AI Error: model says no", "COST_UPDATE|row|1.00222"}), true, only_price_counted},
      {"content that is not JSON", records, true, generate_command("row", "p"), ChatAnswer::completion_text("not json"),
       with(opening, {"❌ AI Error: *", "COST_UPDATE|row|1.00222"}), true, only_price_counted},
      {"service refuses", records, true, generate_command("row", "p"), ChatAnswer::error(400, "service broke"),
       with(opening, {"❌ AI Error: *"}), true, unchanged},
      {"reply that is not an object", {}, true, generate_command("row", "p"),
       ChatAnswer::completion_json(json::array({"error"})), with(opening, {BACKEND_ERROR + "*"}), false,
       only_prompt_recorded},
      {"files null", {}, true, generate_command("row", "p"), ChatAnswer::completion_json({{"files", nullptr}}),
       with(recorded, {BACKEND_ERROR + "*"}), false, price_counted_nothing_after},
      {"list content holding a number", {}, true, generate_command("row", "p"),
       ChatAnswer::completion_json({{"files", {{"a.py", "ok"}, {"b.py", json::array({"x", 1})}, {"c.py", "no"}}}}),
       with(recorded, {BACKEND_ERROR + "*"}), false,
       [&](const fs::path& p) {
         price_counted_nothing_after(p);
         // A reply is written whole or not at all: not even the file before.
         EXPECT_FALSE(fs::exists(p / "a.py"));
         EXPECT_FALSE(fs::exists(p / "b.py"));
         EXPECT_FALSE(fs::exists(p / "c.py"));
       }},
      {"target that is a folder", {{"sub/keep.txt", "k"}}, true, generate_command("row", "p"),
       ChatAnswer::completion_json({{"files", {{"first.py", "1"}, {"sub", "x"}}}}), with(recorded, {BACKEND_ERROR + "*"}),
       false,
       [&](const fs::path& p) {
         // first.py could have been written on its own, but "sub" is a folder and cannot become a
         // file. The reply fails as a whole, and the folder keeps its content.
         price_counted_nothing_after(p);
         EXPECT_FALSE(fs::exists(p / "first.py"));
         EXPECT_EQ(read_file(p / "sub" / "keep.txt"), "k");
       }},
      {"requirements.txt not readable", {{"requirements.txt", "old \xff"}}, true, generate_command("row", "p"),
       ChatAnswer::completion_json({{"files", {{"a.py", "ok"}}}, {"requirements", json::array({"x"})}}),
       with(recorded, {BACKEND_ERROR + "*"}), false,
       [](const fs::path& p) {
         // The files and the context entry are finished before requirements.txt is read, so they
         // remain when that reading fails. The rule of all or nothing covers the reply's files,
         // not the steps after them.
         EXPECT_EQ(read_file(p / "a.py"), "ok");
         EXPECT_NE(read_file(p / "context.txt").find("FILES_MODIFIED: a.py\n"), std::string::npos);
         EXPECT_EQ(read_file(p / "requirements.txt"), "old \xff");
       }},
      {"pip that cannot start", {{".venv/bin/python", ""}, {".venv/bin/pip", "not a program"}, {"requirements.txt", "x"}},
       true, generate_command("row", "p"), ChatAnswer::completion_json(ok_reply),
       with(recorded, {INSTALLING_LINE, "Installing dependencies using " + row_pip + "...", BACKEND_ERROR + "*"}), false,
       [](const fs::path& p) { EXPECT_EQ(read_file(p / "a.py"), "ok"); }},
      {"pip error output not UTF-8", {{".venv/bin/python", ""}, {".venv/bin/pip", bad_pip}, {"requirements.txt", "x\ny"}},
       true, generate_command("row", "p"), ChatAnswer::completion_json(ok_reply),
       with(recorded, {INSTALLING_LINE, "Installing dependencies using " + row_pip + "...", BULK_FAILED_LINE,
                       BACKEND_ERROR + "*"}),
       false, nullptr},
  };

  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    // All rows share one folder name, so what the previous row left must go first. The rows
    // without a folder depend on this as well.
    fs::remove_all(row_dir);
    if (row.make_folder) hand_made_project("row", row.files);
    // The scripted pip must be executable to run at all, while the row with "not a program" needs
    // a pip that cannot start. count() comes first because at() throws for rows without a pip.
    if (row.files.count(".venv/bin/pip") && row.files.at(".venv/bin/pip") == bad_pip)
      fs::permissions(row_dir / ".venv" / "bin" / "pip", fs::perms::owner_all);
    if (row.answer) server_->push(*row.answer);
    // The difference is used because requests of earlier rows and tests are still counted.
    const size_t requests_before = server_->request_count();
    const Outcome out = generate(row.command);
    expect_messages(out.messages, row.expected, row.what);
    EXPECT_EQ(out.done, row.done);
    // Only rows that get as far as the request use the scripted answer.
    const bool asked = server_->request_count() > requests_before;
    EXPECT_EQ(asked, row.answer.has_value()) << "requests made: " << server_->request_count() - requests_before;
    if (row.check) row.check(row_dir);
    if (row.make_folder && fs::exists(row_dir / "vintrel.log")) {
      // The project log holds exactly what the client got, the error line excepted.
      std::vector<std::string> logged = out.messages;
      // The error line goes to the client but not to the project log. As the folder was new, the
      // whole log is compared and not a tail of it.
      if (!logged.empty() && starts_with(logged.back(), BACKEND_ERROR)) logged.pop_back();
      expect_log_entries(read_file(row_dir / "vintrel.log"), logged);
    }
  }
}

TEST_F(Generate, ContentsAndRequirementsOfUnusualShape) {
  // An environment folder without an interpreter: the pipeline asks for a new
  // one, the creation finds the folder and makes nothing, the installer finds no pip.
  const fs::path p = hand_made_project("shapes", {{".venv/keep", ""}, {"requirements.txt", "zlib-pkg\n"}});
  // Contents that are not text: an object or list is written as indented JSON with its members in
  // the given order, a number or false as its JSON text, and null counts as no content.
  // Requirements given as one text are split into lines.
  json files = json::object();
  files["config.json"] = {{"b", 1}, {"a", json::array({true, nullptr})}};
  files["count.txt"] = 42;
  files["flag.txt"] = false;
  files["nothing.txt"] = nullptr;
  server_->push(ChatAnswer::completion_json({{"files", files}, {"requirements", "tinypkg\notherpkg\n"}}));
  // An empty prompt is accepted, unlike a missing one, which the failure table expects to be
  // refused.
  const Outcome out = generate(generate_command("shapes", ""));
  ASSERT_TRUE(out.done) << json(out.messages).dump();
  // A missing pip is reported but the update still finishes, whereas a pip that exists and cannot
  // start ends in a backend error in the failure table.
  expect_messages(out.messages,
                  {PROVIDER_LINE, MODEL_LINE, PROCESSING_LINE, "COST_UPDATE|shapes|0.00222", WRITING_LINE,
                   "⚠️ Skipped nothing.txt: the reply gave no content for it.", VENV_MISSING_LINE,
                   "Using existing venv at " + (p / ".venv").string(), INSTALLING_LINE,
                   "❌ Pip not found at " + (p / ".venv" / "bin" / "pip").string() + ". Virtualenv might be corrupted.",
                   "✅ UPDATE FINISHED. Total Cost: $0.00222"},
                  "shapes");
  EXPECT_EQ(read_file(p / "config.json"), "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null\n  ]\n}");
  EXPECT_EQ(read_file(p / "count.txt"), "42");
  EXPECT_EQ(read_file(p / "flag.txt"), "false");
  EXPECT_FALSE(fs::exists(p / "nothing.txt"));
  EXPECT_EQ(read_file(p / "requirements.txt"), "otherpkg\ntinypkg\nzlib-pkg");
  EXPECT_NE(read_file(p / "context.txt").find("FILES_MODIFIED: config.json, count.txt, flag.txt\n"), std::string::npos);
  // The empty prompt is recorded like any other.
  EXPECT_EQ(read_file(p / "prompts.log"), "\n");

  // Requirements that are not a list of texts: the texts are merged, the rest named in a warning.
  server_->push(ChatAnswer::completion_json({{"requirements", json::array({"tinypkg", 3, json::array({"x"})})}}));
  // "tinypkg" is already in the file and the other two entries are left out, so the merge must
  // leave requirements.txt unchanged.
  const Outcome mixed = generate(generate_command("shapes", "again"));
  ASSERT_TRUE(mixed.done);
  EXPECT_NE(std::find(mixed.messages.begin(), mixed.messages.end(),
                      "⚠️ Requirements that are not text were left out: 3, [\"x\"]"),
            mixed.messages.end())
      << json(mixed.messages).dump();
  EXPECT_EQ(read_file(p / "requirements.txt"), "otherpkg\ntinypkg\nzlib-pkg");
}

TEST_F(Generate, MissingEnvironmentIsMadeBeforeTheInstall) {
  // No .venv folder at all, unlike the projects holding ".venv/keep", so here a real environment
  // is created. There is no requirements.txt either; the reply's list supplies it.
  const fs::path p = hand_made_project("noenv", {{"main.py", "print(1)\n"}});
  server_->push(ChatAnswer::completion_json({{"files", json::object()}, {"requirements", json::array({"tinypkg"})}}));
  const Outcome out = generate(generate_command("noenv", "p"));
  ASSERT_TRUE(out.done) << json(out.messages).dump();
  const std::string pip = (p / ".venv" / "bin" / "pip").string();
  expect_messages(out.messages,
                  {PROVIDER_LINE, MODEL_LINE, PROCESSING_LINE, "COST_UPDATE|noenv|0.00222", WRITING_LINE,
                   NO_FILES_LINE, VENV_MISSING_LINE, "Creating virtual environment at *", "✅ Virtual environment created successfully.",
                   INSTALLING_LINE, "Installing dependencies using " + pip + "...", "*",
                   "✅ Dependencies installed successfully.", "✅ UPDATE FINISHED. Total Cost: $0.00222"},
                  "noenv");
  EXPECT_TRUE(fs::exists(p / ".venv" / "bin" / "python"));
}

TEST_F(Generate, ClientThatLeavesMidGenerationStillGetsItsFilesWritten) {
  const fs::path p = hand_made_project("leaver", {{".venv/keep", ""}});
  // The .venv folder spares the seconds of a real environment, and the delayed answer keeps the
  // generation waiting for the model while the client leaves.
  server_->push(ChatAnswer::completion_json({{"files", {{"late.py", "written anyway"}}}}).after(std::chrono::seconds(2)));
  {
    WsClient ws(app_->port());
    ws.send_json(generate_command("leaver", "p"));
    // Waiting for the three opening messages makes sure that the generation has begun before the
    // connection closes.
    for (const auto& expected : {PROVIDER_LINE, MODEL_LINE, PROCESSING_LINE}) EXPECT_EQ(ws.recv(), expected);
    ws.close();
  }
  // Nobody is left to receive the marker, so the project log is polled for up to 100 × 100 ms,
  // about ten seconds. The closing line comes after the files, so they can be checked once it
  // appears. On a timeout the checks below fail.
  for (int i = 0; i < 100 && read_file(p / "vintrel.log").find("UPDATE FINISHED") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(read_file(p / "late.py"), "written anyway");
  EXPECT_NE(read_file(p / "vintrel.log").find("✅ UPDATE FINISHED. Total Cost: $0.00222\n"), std::string::npos);
  // The program serves on.
  WsClient again(app_->port());
  server_->push(ChatAnswer::completion_json({{"files", json::object()}}));
  EXPECT_TRUE(send_command(again, generate_command("leaver", "q")).done);
}

TEST_F(Generate, RepliesThatAreNotPlainOrEmptySaySo) {
  // An environment folder without an interpreter and no requirements keep
  // the environment's part short.
  const fs::path p = hand_made_project("notes", {{".venv/keep", ""}});
  // With a .venv folder but no interpreter or requirements.txt, these four messages follow the
  // writing step in both finished updates, so they are kept once and added to each expected list.
  const std::string venv_lines[] = {VENV_MISSING_LINE, "Using existing venv at " + (p / ".venv").string(),
                                    INSTALLING_LINE, "No requirements.txt found. Skipping installation."};
  const std::string fence_note =
      "⚠️ The model's reply was not plain JSON: used the JSON object inside its Markdown code fence.";

  // A fenced object: used, and the note goes to the page and the project log.
  server_->push(ChatAnswer::completion_text("```json\n{\"files\": {\"app.py\": \"print(2)\"}}\n```"));
  const std::string log_before = read_file(p / "vintrel.log");
  const Outcome fenced = generate(generate_command("notes", "p"));
  ASSERT_TRUE(fenced.done) << json(fenced.messages).dump();
  // The note about the fence comes after the request and before the cost notice, at the point
  // where the reply is read.
  std::vector<std::string> expected{PROVIDER_LINE, MODEL_LINE, PROCESSING_LINE, fence_note,
                                    "COST_UPDATE|notes|0.00222", WRITING_LINE};
  expected.insert(expected.end(), std::begin(venv_lines), std::end(venv_lines));
  expected.push_back("✅ UPDATE FINISHED. Total Cost: $0.00222");
  expect_messages(fenced.messages, expected, "fenced");
  EXPECT_EQ(read_file(p / "app.py"), "print(2)");
  expect_log_entries(read_file(p / "vintrel.log").substr(log_before.size()), fenced.messages);

  // "{ }": still a finished update, but not a silent one.
  server_->push(ChatAnswer::completion_text("{ }"));
  const Outcome empty = generate(generate_command("notes", "p"));
  ASSERT_TRUE(empty.done) << json(empty.messages).dump();
  // The total runs on within one project: 0.00222 after the fenced reply, 0.00444 after this one
  // and 0.00666 after the refused one, so the order of the three commands matters.
  expected = {PROVIDER_LINE, MODEL_LINE, PROCESSING_LINE, "COST_UPDATE|notes|0.00444", WRITING_LINE,
              NO_FILES_LINE};
  expected.insert(expected.end(), std::begin(venv_lines), std::end(venv_lines));
  expected.push_back("✅ UPDATE FINISHED. Total Cost: $0.00444");
  expect_messages(empty.messages, expected, "empty");

  // Prose around two objects: refused in words, nothing written; the service
  // charged for the reply, so its price is still added to the project's cost.
  server_->push(ChatAnswer::completion_text("Option A: {\"files\": {}} or option B: {\"files\": {}}"));
  const Outcome two = generate(generate_command("notes", "p"));
  // A reply that cannot be used still ends with the marker, as AI errors do; a backend error would
  // not.
  ASSERT_TRUE(two.done);
  // The error quotes the start of the reply with its quotation marks escaped, and the cost notice
  // follows it. No writing line may appear after that.
  expect_messages(two.messages,
                  {PROVIDER_LINE, MODEL_LINE, PROCESSING_LINE,
                   "❌ AI Error: The model's reply is not the JSON object that was asked for: it holds 2 separate "
                   "JSON objects where exactly one was expected. It begins: \"Option A: {\\\"files\\\": {}} or "
                   "option B: {\\\"files\\\": {}}\"",
                   "COST_UPDATE|notes|0.00666"},
                  "two objects");
}
