// Pure parts of the routes: the checks of state-changing requests, the tree
// walk with the Windows separator, and the provider key mask.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/ascii_json.hpp"
#include "web/http/guard.hpp"
#include "web/routes/routes.hpp"

namespace fs = std::filesystem;
using namespace vintrel;

// Exercises route helpers by direct calls, without a running server: the check that refuses a
// state-changing request, the parser for object bodies, the project tree listing with its JSON
// escaping, and the handling of provider keys. The key tests cover both directions: the list sent
// to the page carries a mask in place of a stored key, and a save turns that mask back into the
// stored key. Only the tree test touches the disk, in a temporary folder of its own.
TEST(StateChangingRequest, OriginFetchSiteAndContentType) {
  const auto allowed = allowed_host_values("127.0.0.1", 8000, {});
  using O = std::optional<std::string_view>;
  struct Case {
    O origin, site, type;
    bool takes_body;
    unsigned status;  // 0: allowed
  };
  // An absent origin passes, but the literal text "null" does not, and the port must match as well
  // as the host. The media type is compared without regard to case, outer spaces or parameters,
  // yet as a whole: application/json-patch+json is refused although it begins with the accepted
  // name. A same-site request gets 403 even when no body is taken.
  const std::vector<Case> cases = {
      {{}, {}, "application/json", true, 0},
      {"http://127.0.0.1:8000", "same-origin", "application/json; charset=UTF-8", true, 0},
      {"http://LOCALHOST:8000", "none", " Application/Json ", true, 0},
      {{}, {}, {}, false, 0},                               // no body taken, none needed
      {{}, {}, "text/plain", false, 0},
      {"http://evil.example", {}, "application/json", true, 403},
      {"http://127.0.0.1:8001", {}, "application/json", true, 403},
      {"null", {}, "application/json", true, 403},
      {{}, "cross-site", "application/json", true, 403},
      {{}, "same-site", {}, false, 403},
      {{}, {}, {}, true, 415},
      {{}, {}, "text/plain", true, 415},
      {{}, {}, "application/x-www-form-urlencoded", true, 415},
      {{}, {}, "application/json-patch+json", true, 415},
      {"http://evil.example", {}, "text/plain", true, 403},  // the origin is judged first
  };
  for (const auto& c : cases) {
    auto refused = check_state_changing_request(c.origin, c.site, c.type, c.takes_body, allowed);
    SCOPED_TRACE(std::string(c.origin.value_or("-")) + " " + std::string(c.site.value_or("-")) + " " +
                 std::string(c.type.value_or("-")));
    if (c.status == 0) {
      EXPECT_FALSE(refused.has_value());
    } else {
      // Stops here when nothing was refused, because the next lines dereference the optional.
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->status, c.status);
      EXPECT_TRUE(refused->body["detail"].is_string());
    }
  }
}

TEST(ObjectBody, OnlyJsonObjectsPass) {
  EXPECT_EQ(parse_object_body(R"({"a": [1]})"), json({{"a", {1}}}));
  // Covers valid JSON of other kinds, a cut-off object, text after a complete object, and a byte
  // that is not UTF-8.
  for (const char* body : {"", "[]", "1", "\"x\"", "null", "{", "{\"a\":1} x", "\xff"})
    EXPECT_FALSE(parse_object_body(body).has_value()) << body;
}

TEST(ProjectTree, WindowsSeparatorAndEscapes) {
  const fs::path dir = fs::temp_directory_path() / ("vintrel-tree-" + std::to_string(::getpid()));
#ifdef _WIN32
  const std::string odd = "a'b";  // '"' is not allowed in a Windows file name
#else
  // A quote in a file name must be escaped in the listing, or the parse below fails.
  const std::string odd = "a\"b";
#endif
  fs::create_directories(dir / "app/ui");
  std::ofstream(dir / "app/ui/window.py") << "";
  std::ofstream(dir / odd) << "";
  // Passing the separator explicitly lets the Windows form be tested on any platform; each
  // backslash in a path must also be escaped in the JSON.
  const json tree = json::parse(routes::project_tree_json(dir, '\\'));
  const auto entry = [](const std::string& path, const std::string& name, const char* type) {
    return json{{"path", path}, {"name", name}, {"type", type}};
  };
  // The folder "app" precedes the odd file although a quote sorts before "p", so this is not plain
  // name order: folders come first. The root's own entries are listed before anything inside
  // "app".
  EXPECT_EQ(tree, json::array({entry("app", "app", "dir"), entry(odd, odd, "file"), entry("app\\ui", "ui", "dir"),
                               entry("app\\ui\\window.py", "window.py", "file")}));
  // A missing root and a root that is a file both give an empty list rather than an error.
  EXPECT_EQ(routes::project_tree_json(dir / "missing"), "[]");
  EXPECT_EQ(routes::project_tree_json(dir / odd), "[]");
  fs::remove_all(dir);
}

TEST(ProjectTree, InvalidUtf8NamesStayValidJson) {
  std::string out;
  append_json_string(out, std::string("a\xff\x01\n\"\\", 6), /*ascii_only=*/false);
  // With ascii_only off, the bad byte becomes U+FFFD as raw UTF-8 (ef bf bd), while the control
  // character is still written as an escape.
  EXPECT_EQ(out, "\"a\xef\xbf\xbd\\u0001\\n\\\"\\\\\"");
}

TEST(ProviderKeys, ListShowsOnlyTheMask) {
  const json registry = json::parse(R"({
    "a": {"name": "A", "api_key": "enc:sealed", "model": "m"},
    "b": {"name": "B", "api_key": ""},
    "c": {"api_key_env": "C_KEY"},
    "d": {"api_key": 5, "id": "shadow"}})");
  // An empty key stays empty and an absent one stays absent, so the page can tell them from a
  // stored key. A key that is not a string is masked too, and an id inside a record wins over its
  // registry name.
  EXPECT_EQ(routes::providers_for_page(registry), json::parse(R"([
    {"id": "a", "name": "A", "api_key": "********", "model": "m"},
    {"id": "b", "name": "B", "api_key": ""},
    {"id": "c", "api_key_env": "C_KEY"},
    {"id": "shadow", "api_key": "********"}])"));
}

TEST(ProviderKeys, SaveResolvesTheMaskAndSealsNewKeys) {
  const json registry = json::parse(R"({
    "old": {"model": "m", "api_key": "enc:OLD"},
    "keyless": {"model": "m"}})");
  auto seal = [](std::string_view text) -> std::string {
    if (text.empty() || text.substr(0, 4) == "enc:") return std::string(text);
    return "enc:<" + std::string(text) + ">";
  };
  struct Case {
    json body;
    json record;
  };
  // The mask is looked up under original_id when that is given, else under id: "keyless" with
  // original_id "old" gets enc:OLD. If that record has no key or does not exist, the result is an
  // empty key. A body without api_key yields a record without one, and neither id field is stored
  // in the record.
  const std::vector<Case> cases = {
      {{{"id", "old"}, {"model", "x"}, {"api_key", "********"}}, {{"model", "x"}, {"api_key", "enc:OLD"}}},
      {{{"id", "new"}, {"original_id", "old"}, {"api_key", "********"}}, {{"api_key", "enc:OLD"}}},
      {{{"id", "keyless"}, {"original_id", "old"}, {"api_key", "********"}}, {{"api_key", "enc:OLD"}}},
      {{{"id", "new"}, {"original_id", "keyless"}, {"api_key", "********"}}, {{"api_key", ""}}},
      {{{"id", "new"}, {"api_key", "********"}}, {{"api_key", ""}}},
      {{{"id", "old"}, {"api_key", "sk-1"}}, {{"api_key", "enc:<sk-1>"}}},
      {{{"id", "old"}, {"api_key", "enc:given"}}, {{"api_key", "enc:given"}}},
      {{{"id", "old"}, {"api_key", ""}}, {{"api_key", ""}}},
      {{{"id", "old"}, {"name", "n"}}, {{"name", "n"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routes::provider_record_to_save(registry, c.body, seal), c.record) << c.body.dump();
  }
}
