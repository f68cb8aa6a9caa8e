// JSON from outside is refused when it nests deeper than 256 levels, before
// any value of it is copied or dumped (both recurse once per level).
#include <gtest/gtest.h>

#include <string>

#include "base/json_limits.hpp"
#include "providers/reply_json.hpp"
#include "web/channel/commands.hpp"
#include "web/routes/routes.hpp"

using namespace vintrel;

namespace {

std::string nested(int levels, const std::string& inner = "1") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}
std::string nested_objects(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(levels, '}');
  return s;
}

const int DEEP = 100000;  // about 200 KB: enough to crash a recursive copy or dump

TEST(JsonLimits, NestingIsMeasuredOnTheTextWithStringsLeftOut) {
  struct Case {
    std::string text;
    bool within;
  };
  const std::vector<Case> cases = {
      {nested(256), true},
      {nested(257), false},
      {nested_objects(256), true},
      {nested_objects(257), false},
      {"\"" + std::string(5000, '[') + "\"", true},                  // brackets in a string
      {"[\"\\\"" + std::string(5000, '{') + "\"]", true},            // after an escaped quote
      {std::string(300, ']') + nested(10), true},                    // stray closers do not go below 0
      {nested(DEEP), false},
      {std::string(DEEP, '['), false},                               // never closed: still measured
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_within(c.text), c.within) << c.text.substr(0, 40);
}

TEST(JsonLimits, ParsersRefuseDeepTextWithAClearError) {
  EXPECT_EQ(parse_json_limited(nested(256)).dump().size(), 513u);
  try {
    parse_json_limited(nested(DEEP));
    ADD_FAILURE() << "not refused";
  } catch (const JsonTooDeep& e) {
    EXPECT_STREQ(e.what(), "JSON nested deeper than 256 levels");
  }
  EXPECT_THROW(parse_json_limited("[1,"), json::parse_error);
  EXPECT_TRUE(parse_json_or_discarded(nested(DEEP)).is_discarded());
  EXPECT_TRUE(parse_json_or_discarded("{").is_discarded());
  EXPECT_EQ(parse_json_or_discarded("{\"a\": [1]}"), json({{"a", {1}}}));
}

TEST(JsonLimits, EveryEntryPointRefusesDeepNesting) {
  // The command channel.
  const ParsedMessage message = parse_channel_message("{\"command\": " + nested(DEEP) + "}", true);
  ASSERT_TRUE(message.error);
  EXPECT_EQ(*message.error, "JSON nested deeper than 256 levels");
  // An HTTP body.
  EXPECT_FALSE(parse_object_body("{\"a\": " + nested(DEEP) + "}"));
  // A model reply, in any member or as a whole, bare or in text.
  for (const std::string& content :
       {"{\"project_name\": \"x\", \"files\": " + nested_objects(DEEP) + ", \"requirements\": []}",
        "{\"error\": " + nested(DEEP) + "}", "Here: {\"files\": {\"a.py\": " + nested(DEEP) + "}} done",
        nested(DEEP)}) {
    const ReplyContent reply = read_reply_content(content);
    EXPECT_EQ(reply.error, "The model's reply is not usable: JSON nested deeper than 256 levels.");
  }
}

}  // namespace
