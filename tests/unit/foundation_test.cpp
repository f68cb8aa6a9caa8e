// Settings file, start-up helpers, the Host/Origin rule and static paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "settings/app_settings.hpp"
#include "workspace/project_manager.hpp"
#include "projects/project_names.hpp"
#include "settings/data_dir.hpp"
#include "settings/startup.hpp"
#include "base/text.hpp"
#include "support/app_runner.hpp"
#include "web/http/guard.hpp"
#include "web/http/router.hpp"
#include "web/http/static_files.hpp"

namespace fs = std::filesystem;
using namespace vintrel;

// Gives each test a fresh folder as the base folder, so that loading and saving work on an
// app.config of its own. The base must be set before either call, which is why it happens in
// SetUp.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir();
    set_base_dir(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SettingsFile, MissingFileIsWrittenWithDefaults) {
  const AppConfig config = load_app_config();
  EXPECT_EQ(config, (AppConfig{{"HOST", "127.0.0.1"}, {"PORT", "0"}, {"BROWSER", "default"}}));
  // Loading has a side effect here: the defaults it returned are also written out, one KEY=value
  // per line.
  EXPECT_EQ(test::read_file(dir_ / "app.config"), "HOST=127.0.0.1\nPORT=0\nBROWSER=default\n");
}

TEST_F(SettingsFile, ReadingRules) {
  struct Case {
    std::string content;
    AppConfig expected;
  };
  // In the long row the first "=" splits, so X gets "a=b"; a line without "=" is skipped, and keys
  // are upper-cased. A lone "\r" also ends a line, so PORT=1 and PORT=2 are two lines and the
  // later one wins.
  const std::vector<Case> cases = {
      {"", {{"HOST", "127.0.0.1"}, {"PORT", "0"}, {"BROWSER", "default"}}},
      {"browser=chrome\n", {{"HOST", "127.0.0.1"}, {"PORT", "0"}, {"BROWSER", "chrome"}}},
      // blanks around "=" stay part of key and value; PORT keeps its default
      {"PORT = 80\n", {{"HOST", "127.0.0.1"}, {"PORT", "0"}, {"BROWSER", "default"}, {"PORT ", " 80"}}},
      {"BROWSER=\n", {{"HOST", "127.0.0.1"}, {"PORT", "0"}, {"BROWSER", ""}}},
      {"X=a=b\nnote without equals\n\n#c=d\r\nPORT=1\rPORT=2",
       {{"HOST", "127.0.0.1"}, {"PORT", "2"}, {"BROWSER", "default"}, {"X", "a=b"}, {"#C", "d"}}},
      {"  host=0.0.0.0  \n", {{"HOST", "0.0.0.0"}, {"PORT", "0"}, {"BROWSER", "default"}}},
      // reading stops at bytes that are not text; earlier lines stay
      {"PORT=5\nBAD=\xff\xfe\nBROWSER=x\n", {{"HOST", "127.0.0.1"}, {"PORT", "5"}, {"BROWSER", "default"}}},
  };
  for (const auto& c : cases) {
    test::write_file(dir_ / "app.config", c.content);
    EXPECT_EQ(load_app_config(), c.expected) << c.content;
    EXPECT_EQ(test::read_file(dir_ / "app.config"), c.content) << "an existing file is never rewritten";
  }
}

TEST_F(SettingsFile, WritingKeepsOnlyGivenKeysInOrder) {
  // Saving writes no defaults; they come back only when the file is loaded.
  save_app_config(json{{"host", "0.0.0.0"}});
  EXPECT_EQ(test::read_file(dir_ / "app.config"), "HOST=0.0.0.0\n");
  EXPECT_EQ(load_app_config(), (AppConfig{{"HOST", "0.0.0.0"}, {"PORT", "0"}, {"BROWSER", "default"}}));
  // The whole file is replaced, in the order the keys are given. The number is written as plain
  // digits and the boolean as "True".
  save_app_config(json{{"PORT", 80}, {"HOST", "h"}, {"extra", true}});
  EXPECT_EQ(test::read_file(dir_ / "app.config"), "PORT=80\nHOST=h\nEXTRA=True\n");
  // values that would smuggle in further lines are refused; the file stays
  for (const json& bad : {json{{"HOST", "127.0.0.1\nPORT=80"}}, json{{"HOST", "a\rb"}}, json{{"A=B", "c"}},
                          json{{"", "x"}}}) {
    // A line break in a value, "=" in a key or an empty key would not read back as the same pair.
    // The check has to come before the file is opened for writing, or the old content would be
    // lost.
    EXPECT_THROW(save_app_config(bad), std::invalid_argument) << bad.dump();
    EXPECT_EQ(test::read_file(dir_ / "app.config"), "PORT=80\nHOST=h\nEXTRA=True\n");
  }
}

TEST(StartupHelpers, ParsePort) {
  // Blanks around the number and a leading plus are accepted. Values past 65535 give no port, and
  // so does a number too long for an integer, which must neither wrap nor throw.
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"0", 0},          {"8080", 8080},  {" 80 ", 80},        {"+80", 80},        {"65535", 65535},
      {"65536", {}},     {"-1", {}},      {"abc", {}},         {"", {}},           {"80x", {}},
      {"8 0", {}},       {"99999999999999999999", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_port(text), expected) << text;
}

TEST(ProjectNames, NamesWindowsCannotHold) {
  // Device names count in any case and with any extension, even with a blank before the dot;
  // "COM\xC2\xB9" ends in a superscript one. Trailing dots or blanks, control characters and the
  // characters Windows forbids in names count too.
  for (const char* reserved : {"CON", "con", "Aux.py", "nul.txt", "NUL .txt", "com1", "LPT9.log", "COM\xC2\xB9",
                               "conin$", "name.", "name ", "a.b.", "a\nb", "tab\tx", "esc\x1b[2J", "q?x", "st*r",
                               "p|pe", "qu\"ote", "lt<gt>", "C:", "..\\up.txt"})
    EXPECT_TRUE(is_windows_reserved_name(reserved)) << reserved;
  // "com10" and "lpt" are ordinary, since a device name takes exactly one digit. "." and ".." pass
  // as well, although they end in a dot.
  for (const char* fine : {"console", "com10", "lpt", "auxiliary.py", "nulls", "main.py", ".env", ".", "..", "",
                           "Caf\xC3\xA9"})
    EXPECT_FALSE(is_windows_reserved_name(fine)) << fine;
}

TEST(StartupHelpers, PythonLookupOrderPerPlatform) {
  // Stands in for the disk: a path exists when it is in the set. The set is captured by value
  // because the returned function outlives this call.
  auto with = [](std::set<std::string> files) {
    return [files](const std::string& p) { return files.count(p) > 0; };
  };
  // python3 anywhere on PATH wins over python in an earlier folder
  EXPECT_EQ(find_python_on_path("/a:/b", false, "", with({"/b/python3", "/a/python"})), "/b/python3");
  EXPECT_EQ(find_python_on_path("/a:/b", false, "", with({"/a/python"})), "/a/python");
  EXPECT_EQ(find_python_on_path("/a:/b", false, "", with({"/b/python3", "/a/python3"})), "/a/python3");
  // "py" only counts on Windows
  EXPECT_EQ(find_python_on_path("/a", false, "", with({"/a/py"})), std::nullopt);
  // On Windows the folders are split at ";" and each name is tried with the listed extensions,
  // here "py" with ".EXE".
  EXPECT_EQ(find_python_on_path("C:\\w;C:\\x", true, ".EXE;.BAT", with({"C:\\x\\py.EXE"})), "C:\\x\\py.EXE");
  // Within one folder python is preferred to py.
  EXPECT_EQ(find_python_on_path("C:\\w", true, ".EXE", with({"C:\\w\\python.EXE", "C:\\w\\py.EXE"})),
            "C:\\w\\python.EXE");
  // Windows: no bare names, no batch files; the default execution aliases
  // (Microsoft\WindowsApps) only count when they start a Python package.
  const std::string apps = "C:\\Users\\Ann\\AppData\\Local\\Microsoft\\WindowsApps";
  const auto files = with({apps + "\\python3.EXE", apps + "\\python.EXE", "C:\\Windows\\py.EXE",
                           "C:\\pyenv\\shims\\python3", "C:\\pyenv\\shims\\python3.bat"});
  const std::string path = "C:\\pyenv\\shims;" + apps + ";C:\\Windows";
  // The two shims fail for having no extension and for being a batch file. The two aliases fail
  // because no alias check is passed, which leaves py.EXE in the last folder.
  EXPECT_EQ(find_python_on_path(path, true, ".COM;.EXE;.BAT;.CMD", files), "C:\\Windows\\py.EXE");
  // Accepts only the python.EXE alias. python3.EXE in the same folder is turned down, so the
  // search moves on to python, still ahead of py.
  const auto store_python = [&](const std::string& p) { return p == apps + "\\python.EXE"; };
  EXPECT_EQ(find_python_on_path(path, true, ".COM;.EXE;.BAT;.CMD", files, store_python), apps + "\\python.EXE");
  // Case, a trailing backslash and forward slashes make no difference.
  for (const char* folder : {"C:\\Users\\x\\AppData\\Local\\Microsoft\\WindowsApps",
                             "c:\\users\\x\\appdata\\local\\microsoft\\windowsapps\\", "D:/u/Microsoft/WindowsApps"})
    EXPECT_TRUE(is_execution_alias_folder(folder)) << folder;
  // Both folder names are needed, as separate parts: WindowsApps under another parent, or the two
  // run together, does not match.
  for (const char* folder : {"C:\\Python312", "C:\\Program Files\\WindowsApps", "C:\\MicrosoftWindowsApps"})
    EXPECT_FALSE(is_execution_alias_folder(folder)) << folder;
}

// Reparse data of execution aliases, laid out as FSCTL_GET_REPARSE_POINT gives
// it: tag, data length, reserved, string count, then UTF-16LE strings.
std::string alias_data(const std::vector<std::string>& strings, std::uint32_t tag = 0x8000001B) {
  // The body is the string count followed by the strings; the length in the header covers just
  // this part.
  std::string body;
  auto u32 = [](std::string& out, std::uint32_t v) {
    // Lowest byte first: 0x8000001B becomes 1B 00 00 80.
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
  };
  u32(body, static_cast<std::uint32_t>(strings.size()));
  for (const auto& text : strings) {
    // Adding a zero byte to each char gives UTF-16LE for ASCII only, so the strings passed in must
    // be ASCII.
    for (char c : text) body += {c, '\0'};
    body += {'\0', '\0'};
  }
  std::string data;
  u32(data, tag);
  // The length takes two bytes, low one first, at offsets 4 and 5 of the result, right after the
  // tag.
  data += static_cast<char>(body.size() & 0xFF);
  data += static_cast<char>(body.size() >> 8 & 0xFF);
  data += {'\0', '\0'};
  return data + body;
}

TEST(StartupHelpers, ExecutionAliasOfAPythonPackageOrTheStoreRedirect) {
  const std::string store_redirect = alias_data(
      {"Microsoft.DesktopAppInstaller_8wekyb3d8bbwe", "Microsoft.DesktopAppInstaller_8wekyb3d8bbwe!PythonRedirector",
       "C:\\Program Files\\WindowsApps\\Microsoft.DesktopAppInstaller_1.21.3482.0_x64__8wekyb3d8bbwe\\"
       "AppInstallerPythonRedirector.exe",
       "0"});
  const std::string store_python = alias_data(
      {"PythonSoftwareFoundation.Python.3.12_qbz5n2kfra8p0", "PythonSoftwareFoundation.Python.3.12_qbz5n2kfra8p0!Python",
       "C:\\Program Files\\WindowsApps\\PythonSoftwareFoundation.Python.3.12_3.12.2032.0_x64__qbz5n2kfra8p0\\"
       "python3.12.exe",
       "0"});
  const auto redirect = parse_execution_alias(store_redirect);
  ASSERT_TRUE(redirect);
  EXPECT_TRUE(redirect->target.ends_with("AppInstallerPythonRedirector.exe"));
  // The redirect has the same tag and layout as a real Python alias, so parsing succeeds and only
  // the strings tell the two apart.
  EXPECT_FALSE(is_python_package_alias(*redirect));
  const auto python = parse_execution_alias(store_python);
  ASSERT_TRUE(python);
  EXPECT_TRUE(is_python_package_alias(*python));
  // Not an alias, cut short, or a length that runs past the buffer.
  EXPECT_FALSE(parse_execution_alias(alias_data({"a", "b", "c"}, 0xA000000C)));
  // 40 bytes hold the 12 bytes up to the first string and 14 of its characters, while the header
  // still announces the full length.
  EXPECT_FALSE(parse_execution_alias(store_python.substr(0, 40)));
  std::string lying = store_python;
  // Offsets 4 and 5 are the data length; 0xFFFF claims 65535 bytes, far more than the buffer
  // holds.
  lying[4] = static_cast<char>(0xFF);
  lying[5] = static_cast<char>(0xFF);
  EXPECT_FALSE(parse_execution_alias(lying));
  EXPECT_FALSE(parse_execution_alias(""));
}

TEST(StartupHelpers, DataFolderOfAnInstalledProgram) {
  // A program in a folder of its own keeps its data there; one in a bin folder
  // uses the per-user data folder, found by the XDG rules.
  const fs::path own = test::make_temp_dir();
  const fs::path bin = own / "usr" / "bin";
  fs::create_directories(bin);
  struct Case {
    fs::path exe_dir;
    std::map<std::string, std::string> env;
    fs::path expected;
  };
  // An empty or relative XDG_DATA_HOME is ignored in favour of .local/share under HOME. With
  // neither variable set, the program's own folder is used even when it is a bin folder.
  const std::vector<Case> cases = {
      {own, {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, own},
      {bin, {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/vintrel"},
      {bin, {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/vintrel"},
      {bin, {{"XDG_DATA_HOME", "rel/ative"}, {"HOME", "/h"}}, "/h/.local/share/vintrel"},
      {bin, {}, bin},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_base_dir(c.exe_dir, c.env), c.expected) << c.exe_dir;
  fs::remove_all(own);
}

TEST(StartupHelpers, FreePortCanBeBound) {
  const int port = get_free_port();
  EXPECT_GT(port, 0);
  EXPECT_LE(port, 65535);
}

TEST(HostRule, AllowedHostsAndOrigins) {
  const auto loopback = allowed_host_values("127.0.0.1", 8000, {});
  EXPECT_TRUE(host_allowed(loopback, "127.0.0.1:8000"));
  EXPECT_TRUE(host_allowed(loopback, "LOCALHOST:8000"));
  EXPECT_TRUE(host_allowed(loopback, "[::1]:8000"));
  EXPECT_FALSE(host_allowed(loopback, "127.0.0.1:8001"));
  // A Host without a port means port 80 in HTTP, so it does not match a server on 8000.
  EXPECT_FALSE(host_allowed(loopback, "127.0.0.1"));
  EXPECT_FALSE(host_allowed(loopback, "evil.example:8000"));
  EXPECT_FALSE(host_allowed(loopback, ""));

  EXPECT_TRUE(origin_allowed(loopback, "http://localhost:8000"));
  EXPECT_TRUE(origin_allowed(loopback, "HTTP://127.0.0.1:8000"));
  // The whole origin has to match. A comparison by prefix would let through the longer host name,
  // the trailing slash and port 80001.
  for (const char* bad : {"null", "https://127.0.0.1:8000", "http://127.0.0.1:8000.evil.example",
                          "http://127.0.0.1:8000/", "http://evil.example", "http://127.0.0.1:80001", ""})
    EXPECT_FALSE(origin_allowed(loopback, bad)) << bad;

  const auto lan = allowed_host_values("192.168.1.5", 9000, {});
  EXPECT_TRUE(host_allowed(lan, "192.168.1.5:9000"));
  const auto any = allowed_host_values("0.0.0.0", 9000, {"10.1.2.3", "fe80::1x", "2001:db8::1"});
  EXPECT_TRUE(host_allowed(any, "10.1.2.3:9000"));
  EXPECT_TRUE(host_allowed(any, "[2001:db8::1]:9000"));
  EXPECT_FALSE(host_allowed(any, "0.0.0.0:9000"));
  // Clients leave out the port when it is HTTP's default, so on port 80 the bare name must be
  // accepted as well.
  const auto port80 = allowed_host_values("127.0.0.1", 80, {});
  EXPECT_TRUE(host_allowed(port80, "localhost"));
  EXPECT_TRUE(origin_allowed(port80, "http://localhost"));
}

TEST(StaticPaths, StayInsideTheFolder) {
  const fs::path root = "/srv/static";
  struct Case {
    std::string raw;
    std::optional<fs::path> expected;
  };
  // Escapes are decoded before ".." is resolved, and a backslash separates folders like a slash;
  // otherwise "%2E%2E%2Fsecret" or "..%5Csecret" would pass as a plain name. ".." may occur as
  // long as the path stays inside, and "..." or "..foo" are ordinary names.
  const std::vector<Case> cases = {
      {"main.js", root / "main.js"},
      {"a/b/c.css", root / "a/b/c.css"},
      {"a/../main.js", root / "main.js"},
      {"%6Dain.js", root / "main.js"},
      {"../secret", std::nullopt},
      {"a/../../secret", std::nullopt},
      {"%2e%2e/secret", std::nullopt},
      {"%2E%2E%2Fsecret", std::nullopt},
      {"..%5Csecret", std::nullopt},
      {"a\\..\\..\\secret", std::nullopt},
      {"main.js%00.png", std::nullopt},
      {"%zz", std::nullopt},
      {"", std::nullopt},
      {"...", root / "..."},
      {"..foo", root / "..foo"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_static_path(root, c.raw), c.expected) << c.raw;
  EXPECT_EQ(media_type_for("x/MAIN.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(media_type_for("a.ico"), "image/vnd.microsoft.icon");
  EXPECT_EQ(media_type_for("a.unknown"), "application/octet-stream");
}

TEST(TextHelpers, DecodingAndLines) {
  // The literals are split because a hex escape takes in all hex digits that follow: "\xffb" would
  // be read as one escape.
  EXPECT_EQ(utf8_drop_invalid("a\xff" "b\xc3\xa9"), "ab\xc3\xa9");
  EXPECT_EQ(utf8_replace_invalid("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  // a truncated sequence is one replacement, then decoding resumes
  EXPECT_EQ(utf8_replace_invalid("\xe2\x82" "x"), "\xEF\xBF\xBD" "x");
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a lone surrogate is not text
  // "\r\n" is one break, not two, and a blank line between two breaks is kept as an empty entry.
  EXPECT_EQ(split_lines("a\r\nb\rc\n\nd"), (std::vector<std::string>{"a", "b", "c", "", "d"}));
  EXPECT_EQ(normalize_newlines("a\r\nb\rc"), "a\nb\nc");
  // In a query "+" stands for a blank, and a name without "=" gets an empty value.
  EXPECT_EQ(parse_query("a=1&b=%2F+x&c"),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "/ x"}, {"c", ""}}));
  EXPECT_EQ(ascii_lower("Content-Type: \xC3\x89" "A"), "content-type: \xC3\x89" "a");  // UTF-8 kept
  EXPECT_EQ(trim_ascii(" \t a b \r\n"), "a b");
  // The second argument replaces the set of characters to trim. The line break is not in it, so it
  // stays and shields the blank before it.
  EXPECT_EQ(trim_ascii("\t x \n", " \t"), "x \n");
  EXPECT_EQ(percent_decode("a%2fb+c"), "a/b+c");
  EXPECT_EQ(percent_decode("a+c", /*plus_as_space=*/true), "a c");
  // An escape cut short or with digits that are not hex makes the whole result empty rather than
  // being kept as text.
  EXPECT_FALSE(percent_decode("%4").has_value());
  EXPECT_FALSE(percent_decode("%zz").has_value());
}

TEST(TextHelpers, SecretsAreMaskedWholeAndInPart) {
  const std::string key = "sk-SECRETKEY-1234567890";
  struct Case {
    // The mask is 8 stars whatever the length of the run. In "sk-SECRETKEY-12****" the run becomes
    // 8 stars and joins the 4 already there, giving 12, while "sk-SECR" has only 7 characters and
    // stays.
    std::string text, masked;
  } cases[] = {
      {"Incorrect API key provided: sk-SECRETKEY-1234567890.", "Incorrect API key provided: ********."},
      // a service that drops the prefix or shortens the key still echoes long runs of it
      {"key SECRETKEY-1234567890 refused", "key ******** refused"},
      {"sk-SECR****7890 and sk-SECRETKEY-12****", "sk-SECR****7890 and ************"},
      {"twice: sk-SECRETKEY-1234567890/sk-SECRETKEY-1234567890", "twice: ********/********"},
      // runs shorter than 8 characters are ordinary text
      {"sk-SECR 7890", "sk-SECR 7890"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secret(c.text, key), c.masked) << c.text;
  EXPECT_EQ(mask_secret("abc abc", "abc"), "abc abc");  // too short to tell apart
  // A key of 6 characters is shorter than the 8-character run but is still masked where it appears
  // whole.
  EXPECT_EQ(mask_secret("the key abcdef is wrong", "abcdef"), "the key ******** is wrong");
}
