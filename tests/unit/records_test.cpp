// Byte-exact formats of the project records, the project-name rule, the
// containment test and the default icon copy.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "settings/app_settings.hpp"
#include "workspace/project_manager.hpp"
#include "files/containment.hpp"
#include "projects/project_names.hpp"
#include "projects/records.hpp"
#include "support/app_runner.hpp"

namespace fs = std::filesystem;
using namespace vintrel;

namespace {

// Reads in binary mode so that line breaks reach the byte comparisons untouched. A file that
// cannot be opened gives an empty string rather than an error, so a missing record shows up as a
// mismatch in the calling test.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file. The stream is flushed and closed when it goes out of scope on return,
// so the code under test sees all the bytes. The parent folder must already exist, because a
// failed open goes unreported.
void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A clock that starts at a fixed moment and moves one microsecond per reading,
// so that two readings in one update are told apart.
struct SteppingClock {
  // The tests spell out these digits: the first reading ends in .104512, the second in .104513.
  // The step never carries into the seconds, which leaves 895488 readings before the microsecond
  // field would pass 999999.
  LocalTime next{2025, 3, 14, 9, 26, 53, 104512};
  LocalTime operator()() {
    // The reading is the value before the step, so a test that assigns next gets exactly that
    // moment from the following call.
    LocalTime t = next;
    ++next.microsecond;
    return t;
  }
};

// Captures what the code under test prints on standard output.
struct CoutCapture {
  std::ostringstream buffer;
  // The previous buffer of std::cout, put back by the destructor. The destructor body runs before
  // the members are destroyed, so std::cout never points at a dead buffer. Tests open a block
  // around each capture to keep the texts of separate calls apart.
  std::streambuf* old;
  CoutCapture() : old(std::cout.rdbuf(buffer.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(old); }
  std::string text() const { return buffer.str(); }
};

// Every manager of this binary reads and writes its configuration in a
// throwaway base directory, never beside the test executable.
class TempBaseDir : public ::testing::Environment {
 public:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("vintrel-records-base-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    set_base_dir(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

 private:
  fs::path dir_;
};
// Registration happens during static initialization, because GoogleTest needs its environments
// before RUN_ALL_TESTS starts. The framework takes ownership of the object, so nothing here
// deletes it; the pointer exists only to give the call a place to run.
[[maybe_unused]] const auto* const temp_base_dir = ::testing::AddGlobalTestEnvironment(new TempBaseDir);

// Gives each test its own projects root with one empty project, demo, a manager working on that
// root, and a clock whose readings can be predicted. Tests therefore start from the first reading
// and from a project without records.
class ProjectRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together make the folder unique, both across parallel processes and
    // between the tests of this fixture.
    tmp_ = fs::temp_directory_path() / ("vintrel-records-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left, since the tests compare
    // whole files and folder listings.
    fs::remove_all(tmp_);
    // The demo folder has to be made here because writing a record does not create a missing
    // project folder.
    fs::create_directories(tmp_ / "projects" / "demo");
    // Passed by reference, so that a test can move the installed clock by assigning clock_.next. A
    // copy would go on counting from its own moment.
    set_record_clock(std::ref(clock_));
    manager_ = std::make_unique<ProjectManager>(tmp_ / "projects", "python3");
  }
  void TearDown() override {
    // Replaces the reference to clock_ before the fixture object, which owns it, is destroyed. The
    // manager is then released before its folder is removed.
    set_record_clock({});
    manager_.reset();
    fs::remove_all(tmp_);
  }
  fs::path project() const { return tmp_ / "projects" / "demo"; }
  // Directory iteration has no defined order, so the names are sorted before being compared.
  // Comparing the complete listing also reveals leftover temporary files.
  std::vector<std::string> entries(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path tmp_;
  SteppingClock clock_;
  std::unique_ptr<ProjectManager> manager_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Pure formats

TEST(ShortNumber, MatchesTheShortestRoundTripForm) {
  // The cases sit on both sides of each change of notation. 0.0001 is still written out while
  // 0.00009999 becomes 9.999e-05; 9999999999999998.0, the last double below 1e16, is written out
  // while 1e16 gets an exponent. Whole numbers keep a ".0", exponents have at least two digits,
  // negative zero keeps its sign, and sums such as 0.1 + 0.2 show all 17 digits needed to read the
  // same double back.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.00222, "0.00222"},
      {0.118503, "0.118503"},
      {3.0, "3.0"},
      {100.0, "100.0"},
      {123456.789, "123456.789"},
      {0.000015, "1.5e-05"},
      {0.00001, "1e-05"},
      {-0.00001, "-1e-05"},
      {0.0001, "0.0001"},
      {0.00009999, "9.999e-05"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {2.5e20, "2.5e+20"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.00222 + 0.00222 + 0.00222, "0.006660000000000001"},
      {1.2345678901234566e-07, "1.2345678901234566e-07"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(short_number(value), text) << "for " << text;
}

TEST(TimeTexts, FieldsArePaddedAndMicrosecondsOmittedWhenZero) {
  // Single-digit fields show the padding: 4512 microseconds must become .004512, not .4512.
  // log_stamp drops the fraction in either case, while the other two drop it, point included, only
  // when it is zero.
  const LocalTime t{2025, 3, 4, 9, 7, 5, 4512};
  EXPECT_EQ(log_stamp(t), "2025-03-04 09:07:05");
  EXPECT_EQ(plain_time(t), "2025-03-04 09:07:05.004512");
  EXPECT_EQ(iso_time(t), "2025-03-04T09:07:05.004512");
  const LocalTime whole{2025, 12, 31, 23, 59, 59, 0};
  EXPECT_EQ(plain_time(whole), "2025-12-31 23:59:59");
  EXPECT_EQ(iso_time(whole), "2025-12-31T23:59:59");
  EXPECT_EQ(log_stamp(whole), "2025-12-31 23:59:59");
}

TEST(AsciiJson, EscapesEverythingOutsidePrintableAscii) {
  json v = json::object();
  v["a"] = std::string("q\"b\\s/\n\r\t\b\f\x01\x7f \xc3\xa9\xf0\x9f\x98\x80 ~");
  EXPECT_EQ(dump_json_ascii(v), R"({"a": "q\"b\\s/\n\r\t\b\f\u0001\u007f \u00e9\ud83d\ude00 ~"})");
  // Bytes that are not UTF-8 cannot be written as JSON text; they become U+FFFD.
  EXPECT_EQ(dump_json_ascii(json(std::string("a\xff" "b"))), "\"a\\ufffdb\"");
  // 18446744073709551615 is the largest unsigned 64-bit value; going through a signed integer or a
  // double would change its digits.
  EXPECT_EQ(dump_json_ascii(json::parse(R"([1, -2, 18446744073709551615, 0.5, true, null, [], {}])")),
            "[1, -2, 18446744073709551615, 0.5, true, null, [], {}]");
}

TEST(AsciiJson, IndentedLayoutNestsWithTwoSpacesAndNoFinalLineBreak) {
  const json v = json::parse(R"({"created": "x", "n": {"a": [1, 2.5, {}], "b": [], "c": {"d": null, "e": true}},
                                 "total_cost": 0.0})");
  // Empty arrays and objects stay on one line as [] and {}, even in the indented layout; only
  // containers with members are opened up.
  EXPECT_EQ(dump_json_ascii(v, 2),
            "{\n"
            "  \"created\": \"x\",\n"
            "  \"n\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      2.5,\n"
            "      {}\n"
            "    ],\n"
            "    \"b\": [],\n"
            "    \"c\": {\n"
            "      \"d\": null,\n"
            "      \"e\": true\n"
            "    }\n"
            "  },\n"
            "  \"total_cost\": 0.0\n"
            "}");
}

// ---------------------------------------------------------------------------
// Project names and containment

TEST(ProjectNames, RuleRefusesPathLikeNamesAndKeepsOthersUnchanged) {
  // Names arrive as JSON values, so the type is part of the rule: null, a number, an array or an
  // object is refused just like a path-like string. The backslash and the colon are refused on
  // every platform, not only where they separate paths.
  for (const json& bad : {json(".."), json("."), json(""), json("a/b"), json("a\\b"), json("c:x"), json("/abs"),
                          json(nullptr), json(5), json::array({"x"}), json::object()})
    EXPECT_FALSE(is_valid_project_name(bad)) << bad.dump();
  // "..." and ".hidden" show that only the exact names "." and ".." are special, not leading dots.
  // The literal is split before "code" because c is a hexadecimal digit and would otherwise be
  // read as part of the \xaf escape.
  for (const char* good : {"My App 2", "\xc3\x9c" "n" "\xc3\xaf" "code", "...", ".hidden", "a b"})
    EXPECT_TRUE(is_valid_project_name(json(good))) << good;

  // An accepted name is appended to the root byte for byte, with spaces and non-ASCII characters
  // kept.
  ProjectManager m(fs::path("/srv/vintrel/projects"), "python3");
  EXPECT_EQ(m._get_project_path(json("My App 2")), fs::path("/srv/vintrel/projects/My App 2"));
  EXPECT_EQ(m._get_project_path(json("\xc3\x9c" "n" "\xc3\xaf" "code")), fs::path("/srv/vintrel/projects/\xc3\x9c" "n" "\xc3\xaf" "code"));
  for (const json& bad : {json(".."), json("a/b"), json("a\\b"), json("c:x"), json(7)}) {
    try {
      m._get_project_path(bad);
      // Reached only when the call did not throw. An exception of another type is not caught here
      // and fails the test as well.
      ADD_FAILURE() << "accepted " << bad.dump();
    } catch (const AccessDenied& e) {
      EXPECT_STREQ(e.what(), "Access denied");
    }
  }
  // A NUL would cut the path short at the system call and name another folder.
  EXPECT_THROW(m._get_project_path(json(std::string("demo\0x", 6))), std::invalid_argument);
}

TEST(Containment, WholeComponentsAfterTextualResolution) {
  // The windows flag selects the path rules explicitly, so both sets are checked whatever system
  // runs the test.
  struct Case {
    const char* path;
    const char* folder;
    bool windows;
    bool inside;
  };
  const Case cases[] = {
      {"/p/demo/main.py", "/p/demo", false, true},
      {"/p/demo/sub/x.py", "/p/demo/", false, true},
      {"/p/demo", "/p/demo", false, false},        // the folder itself
      {"/p/demo/", "/p/demo", false, false},       // still the folder itself
      {"/p/demo/.", "/p/demo", false, false},
      {"/p/demo2/x", "/p/demo", false, false},     // shares a prefix, not a component
      {"/p/demo/../other/x", "/p/demo", false, false},
      {"/p/demo/a/../b", "/p/demo", false, true},
      {"/p/demo/a/..", "/p/demo", false, false},
      {"/p/./demo//x", "/p/demo", false, true},
      {"/../../p/demo/x", "/p/demo", false, true},  // ".." above the root stays at the root
      {"/p/Demo/x", "/p/demo", false, false},      // compared exactly
      {"/p/demo/..\\x", "/p/demo", false, true},  // a backslash is an ordinary character here
      {"C:\\p\\demo\\x.py", "C:\\p\\demo", true, true},
      {"C:/p/demo/x.py", "C:\\p\\demo", true, true},
      {"C:\\p\\demo\\..\\..\\x", "C:\\p\\demo", true, false},
      {"C:\\p\\demo\\a\\..\\b", "C:\\p\\demo", true, true},
      {"D:\\p\\demo\\x", "C:\\p\\demo", true, false},
      {"C:\\p\\demox\\y", "C:\\p\\demo", true, false},
      {"C:\\p\\demo", "C:\\p\\demo\\", true, false},
      {"\\\\srv\\share\\demo\\x", "\\\\srv\\share\\demo", true, true},
      {"\\\\srv\\other\\demo\\x", "\\\\srv\\share\\demo", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_path_inside(c.path, c.folder, c.windows), c.inside)
        << c.path << " in " << c.folder << (c.windows ? " (windows)" : "");

  // Relative paths start from the current folder.
  const std::string cwd = fs::current_path().string();
  // Both arguments may be relative: here the path is, and in the last check the folder is given as
  // ".".
  EXPECT_TRUE(is_path_inside("sub/file.txt", cwd));
  EXPECT_FALSE(is_path_inside("../elsewhere", cwd));
  EXPECT_TRUE(is_path_inside(cwd + "/x", "."));
}

// ---------------------------------------------------------------------------
// Metadata file

TEST_F(ProjectRecords, NewMetadataFileHasExactLayout) {
  // Even with no cost given, the update creates the file and returns the running total. It reads
  // the clock twice, first for created (.104512) and then for last_updated (.104513).
  EXPECT_EQ(manager_->_update_metadata(json("demo")), 0.0);
  EXPECT_EQ(slurp(project() / "vintrel.json"),
            "{\n"
            "  \"created\": \"2025-03-14 09:26:53.104512\",\n"
            "  \"total_cost\": 0.0,\n"
            "  \"last_updated\": \"2025-03-14 09:26:53.104513\"\n"
            "}");
  // Rewritten through a temporary file that does not stay behind.
  EXPECT_EQ(entries(project()), std::vector<std::string>{"vintrel.json"});
}

TEST_F(ProjectRecords, CostsAddUpUnroundedAndKeepCreated) {
  // Creates the file with readings .104512 and .104513. The three updates in the loop take two
  // readings each, so the last one stamps .104519 while created still holds the first reading.
  manager_->_update_metadata(json("demo"));
  double total = 0;
  for (int i = 0; i < 3; ++i) total = manager_->_update_metadata(json("demo"), 0.00222);
  // Compared exactly, with the sum built in the same order. Rounding the total at any step would
  // give 0.00666 instead of 0.006660000000000001.
  EXPECT_EQ(total, 0.00222 + 0.00222 + 0.00222);
  // Seven clock readings: two per update.
  EXPECT_EQ(slurp(project() / "vintrel.json"),
            "{\n"
            "  \"created\": \"2025-03-14 09:26:53.104512\",\n"
            "  \"total_cost\": 0.006660000000000001,\n"
            "  \"last_updated\": \"2025-03-14 09:26:53.104519\"\n"
            "}");

  // Starting again from 0.0 makes the stored total equal the added cost, which tests the notation
  // on both sides of 0.0001. The comma in the searched text proves that the number ends there and
  // has no further digits.
  spit(project() / "vintrel.json", "{\"created\": \"c\", \"total_cost\": 0.0}");
  manager_->_update_metadata(json("demo"), 0.000015);
  EXPECT_NE(slurp(project() / "vintrel.json").find("\"total_cost\": 1.5e-05,"), std::string::npos);
  spit(project() / "vintrel.json", "{\"created\": \"c\", \"total_cost\": 0.0}");
  manager_->_update_metadata(json("demo"), 0.0001);
  EXPECT_NE(slurp(project() / "vintrel.json").find("\"total_cost\": 0.0001,"), std::string::npos);
}

TEST_F(ProjectRecords, MetadataThatIsNotJsonStartsAgainFromThisUpdate) {
  spit(project() / "vintrel.json", "hello");
  // Zero microseconds make the first reading print without a fraction, and the second, one step
  // later, ends in .000001. This shows which reading went into which field.
  clock_.next = LocalTime{2026, 1, 2, 3, 4, 5, 0};
  EXPECT_EQ(manager_->_update_metadata(json("demo"), 0.5), 0.5);
  EXPECT_EQ(slurp(project() / "vintrel.json"),
            "{\n"
            "  \"created\": \"2026-01-02 03:04:05\",\n"
            "  \"total_cost\": 0.5,\n"
            "  \"last_updated\": \"2026-01-02 03:04:05.000001\"\n"
            "}");
}

TEST_F(ProjectRecords, ExtraMembersStayInTheirPlaces) {
  spit(project() / "vintrel.json",
       "{\"note\": \"caf\xc3\xa9\", \"total_cost\": 2, \"created\": \"old\", \"tags\": [1, 2]}");
  EXPECT_EQ(manager_->_update_metadata(json("demo"), 0.25), 2.25);
  EXPECT_EQ(slurp(project() / "vintrel.json"),
            "{\n"
            "  \"note\": \"caf\\u00e9\",\n"
            "  \"total_cost\": 2.25,\n"
            "  \"created\": \"old\",\n"
            "  \"tags\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"last_updated\": \"2025-03-14 09:26:53.104513\"\n"
            "}");

  // A file without total_cost counts from 0.0; last_updated already present keeps its place.
  spit(project() / "vintrel.json", "{\"last_updated\": \"x\", \"created\": \"y\"}");
  EXPECT_EQ(manager_->_update_metadata(json("demo"), 1.0), 1.0);
  // The previous update used .104512 and .104513, so this one stamps its second reading, .104515.
  // The absent total_cost is appended after the existing members.
  EXPECT_EQ(slurp(project() / "vintrel.json"),
            "{\n"
            "  \"last_updated\": \"2025-03-14 09:26:53.104515\",\n"
            "  \"created\": \"y\",\n"
            "  \"total_cost\": 1.0\n"
            "}");
}

TEST_F(ProjectRecords, MetadataThatCannotBeAddedToIsLeftUnchanged) {
  // All of these parse as JSON, unlike the "hello" case, so they are not replaced by fresh
  // metadata. They are either not an object or hold a total that is not a number, and the update
  // must throw before it touches the file.
  for (const std::string content : {"[1, 2]", "{\"total_cost\": \"3\"}", "{\"total_cost\": null}", "42"}) {
    spit(project() / "vintrel.json", content);
    EXPECT_ANY_THROW(manager_->_update_metadata(json("demo"), 1.0)) << content;
    EXPECT_EQ(slurp(project() / "vintrel.json"), content);
  }
  // The failed updates must not leave a temporary file behind either.
  EXPECT_EQ(entries(project()), std::vector<std::string>{"vintrel.json"});
}

// ---------------------------------------------------------------------------
// Appended records

TEST_F(ProjectRecords, AppendedRecordsHaveExactBytes) {
  // Each log record takes one clock reading but prints whole seconds, so both stamps look the
  // same. A line break inside the message is kept as it is, and the continuation line gets no
  // stamp of its own.
  manager_->_write_log_file(json("demo"), "\xf0\x9f\x9a\x80 Processing UPDATE Request...");
  manager_->_write_log_file(json("demo"), "pip said:\nline two");
  EXPECT_EQ(slurp(project() / "vintrel.log"),
            "[2025-03-14 09:26:53] \xf0\x9f\x9a\x80 Processing UPDATE Request...\n"
            "[2025-03-14 09:26:53] pip said:\nline two\n");

  // The log records used .104512 and .104513, so the chat starts at .104514. Line breaks in the
  // content are escaped, which keeps each record on a single line as the JSONL format requires.
  manager_->_write_chat_log(json("demo"), "user", "A stopwatch \xf0\x9f\x98\x80\nwith \"start\"");
  manager_->_write_chat_log(json("demo"), "assistant", "ok");
  EXPECT_EQ(slurp(project() / "chat_history.jsonl"),
            "{\"timestamp\": \"2025-03-14T09:26:53.104514\", \"role\": \"user\", "
            "\"content\": \"A stopwatch \\ud83d\\ude00\\nwith \\\"start\\\"\"}\n"
            "{\"timestamp\": \"2025-03-14T09:26:53.104515\", \"role\": \"assistant\", \"content\": \"ok\"}\n");

  // Prompts carry no stamp and no escaping, just a closing line break, so the two lines of one
  // prompt cannot be told from two separate prompts.
  manager_->_write_prompt_history(json("demo"), "first\nprompt");
  manager_->_write_prompt_history(json("demo"), "second");
  EXPECT_EQ(slurp(project() / "prompts.log"), "first\nprompt\nsecond\n");

  // An empty file list still writes its label, including the space after the colon. Each block
  // begins with two line breaks, even at the very start of the file.
  manager_->_append_to_context(project(), "make it blue", {});
  manager_->_append_to_context(project(), "add files", {"main.py", "ui/app.py"});
  EXPECT_EQ(slurp(project() / "context.txt"),
            "\n\n=== UPDATE 2025-03-14 09:26:53 ===\nUSER_REQUEST: make it blue\nFILES_MODIFIED: \n"
            "\n\n=== UPDATE 2025-03-14 09:26:53 ===\nUSER_REQUEST: add files\nFILES_MODIFIED: main.py, ui/app.py\n");
}

TEST_F(ProjectRecords, RecordsNeverMakeAMissingProjectFolder) {
  const json gone("gone");
  const fs::path folder = tmp_ / "projects" / "gone";
  try {
    manager_->_write_log_file(gone, "x");
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    // The whole text is compared: it follows the form of a Python file error, with the quoted path
    // naming the record file and not the missing folder.
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + (folder / "vintrel.log").string() + "'");
  }
  EXPECT_ANY_THROW(manager_->_write_chat_log(gone, "user", "x"));
  EXPECT_ANY_THROW(manager_->_write_prompt_history(gone, "x"));
  EXPECT_ANY_THROW(manager_->_append_to_context(folder, "x", {}));
  EXPECT_ANY_THROW(manager_->_update_metadata(gone, 1.0));
  // Checked after all five writers have failed, so none of them may have created the folder on the
  // way.
  EXPECT_FALSE(fs::exists(folder));
  // Refused names touch nothing either.
  EXPECT_THROW(manager_->_write_log_file(json(".."), "x"), AccessDenied);
  EXPECT_THROW(manager_->_update_metadata(json("a/b")), AccessDenied);
  EXPECT_FALSE(fs::exists(tmp_ / "projects" / "vintrel.log"));
  EXPECT_FALSE(fs::exists(tmp_ / "vintrel.json"));
}

// ---------------------------------------------------------------------------
// Default icon

TEST_F(ProjectRecords, DefaultIconReplacesOnlySmallIcons) {
  const fs::path resources = tmp_ / "resources";
  fs::create_directories(resources / "static");
  // 150 bytes put the source above the size at which an icon counts as small, and the repeated
  // letter makes it easy to tell from the 'x' files used as existing icons.
  const std::string icon(150, 'I');
  spit(resources / "static" / "appfavicon.ico", icon);
  set_resource_dir(resources);
  const fs::path dest = project() / "favicon.ico";

  {
    // The project has no icon yet, so this first call covers the plain copy and its message.
    CoutCapture out;
    manager_->_copy_default_icon(project());
    EXPECT_EQ(out.text(), "\xe2\x9c\x85 Copied default icon to " + dest.string() + "\n");
  }
  EXPECT_EQ(slurp(dest), icon);

  // Exactly 100 bytes still counts as small and is replaced; the 101 bytes written further down
  // are kept, and without any message.
  spit(dest, std::string(100, 'x'));
  manager_->_copy_default_icon(project());
  EXPECT_EQ(slurp(dest), icon);

  spit(dest, std::string(101, 'x'));
  {
    CoutCapture out;
    manager_->_copy_default_icon(project());
    EXPECT_EQ(out.text(), "");
  }
  EXPECT_EQ(slurp(dest), std::string(101, 'x'));

  // A copy that fails is a console line only.
  {
    CoutCapture out;
    EXPECT_NO_THROW(manager_->_copy_default_icon(tmp_ / "projects" / "missing"));
    // rfind with start position 0 is a prefix test. The rest of the message gives the reason and
    // is not fixed here.
    EXPECT_EQ(out.text().rfind("Warning: Could not copy default icon: ", 0), 0u) << out.text();
  }

  // A project folder that is a link out of the projects root gets no icon.
  fs::create_directories(tmp_ / "outside");
  // As text, projects/escape/favicon.ico lies under the projects root. The refusal can therefore
  // only come from following the link to the outside folder.
  fs::create_directory_symlink(tmp_ / "outside", tmp_ / "projects" / "escape");
  {
    CoutCapture out;
    manager_->_copy_default_icon(tmp_ / "projects" / "escape");
    EXPECT_EQ(out.text(), "Warning: Could not copy default icon: Access denied\n");
  }
  EXPECT_FALSE(fs::exists(tmp_ / "outside" / "favicon.ico"));

  fs::remove(resources / "static" / "appfavicon.ico");
  // The 101-byte icon from the earlier step goes too, so that the final check can show that
  // nothing was copied.
  fs::remove(dest);
  {
    CoutCapture out;
    manager_->_copy_default_icon(project());
    EXPECT_EQ(out.text(), "\xe2\x9a\xa0\xef\xb8\x8f Source icon 'appfavicon.ico' not found. Checked: " +
                              (resources / "static" / "appfavicon.ico").string() + "\n");
  }
  EXPECT_FALSE(fs::exists(dest));
}

// The 100-byte limit matters for the shipped files as well: a default icon of that size or less
// would itself count as small and be replaced again on later calls.
TEST(DefaultIcon, ShippedIconIsARealIconLargerThan100Bytes) {
  for (const char* name : {"appfavicon.ico", "favicon.ico"}) {
    const fs::path p = test::test_resource_dir() / "static" / name;
    const std::string bytes = slurp(p);
    // Stops the test here on failure, because the header checks below index into the bytes. It
    // also catches a missing file, which slurp returns as an empty string.
    ASSERT_GT(bytes.size(), 100u) << p;
    // ICONDIR: reserved 0, type 1 (icon), at least one image.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\1\0", 4)) << p;
    // The image count is a 16-bit little-endian number in bytes 4 and 5, so bytes 3 and 0 mean
    // three images. The casts are needed because a plain char may be signed, and a byte of 0x80 or
    // more would then turn negative.
    EXPECT_GT(static_cast<unsigned char>(bytes[4]) | (static_cast<unsigned char>(bytes[5]) << 8), 0) << p;
  }
}
