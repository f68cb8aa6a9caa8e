// Reading the reply map out of model content that is not bare JSON, and the
// words used when no object can be taken from it.
#include <gtest/gtest.h>

#include "providers/reply_json.hpp"

using namespace vintrel;

namespace {

// Checks how a model's reply text becomes either a JSON value with an optional note, or an error
// in plain words. A table of replies runs through read_reply_content, and each result must take
// just one of these two forms; a second test looks at how a long or badly encoded reply is quoted
// in the error. OBJECT and TEXT are the shared sample, parsed and printed. The lone brace inside
// its main.py string would mislead a brace count that ignores strings.
const json OBJECT = {{"project_name", "x"}, {"files", {{"main.py", "print('{')"}}}, {"requirements", json::array()}};
const std::string TEXT = OBJECT.dump(2);

TEST(ReplyJson, TakesTheOneObjectOrSaysWhatIsWrong) {
  struct Case {
    const char* what;
    std::string content;
    json value;         // expected value when it is read
    std::string note;   // the start of the expected note ("" for none)
    std::string error;  // a part of the expected error ("" when it is read)
  };
  const std::string fenced_note = "⚠️ The model's reply was not plain JSON: used the JSON object inside its Markdown code fence.";
  // Only the start of the note, since the character counts after it differ by reply; a row that
  // checks them appends them.
  const std::string text_note = "⚠️ The model's reply was not plain JSON: used the one JSON object in it and left out";
  // The counts in the note leave out the white space next to the object: "Sure! Here is your app:"
  // is 23 characters without its last space, and "Let me know." is 12. The position in the
  // broken-object row counts from 1 over the whole reply, "Here: " included, which makes the last
  // brace character 38.
  const std::vector<Case> cases = {
      {"bare object", TEXT, OBJECT, "", ""},
      {"bare array stays as it is", "[1, 2]", json::array({1, 2}), "", ""},
      {"fenced with a language", "```json\n" + TEXT + "\n```", OBJECT, fenced_note, ""},
      {"fenced, text outside the fence", "Here it is:\n```\n" + TEXT + "\n```\nEnjoy!", OBJECT, fenced_note, ""},
      {"sentence before and after", "Sure! Here is your app: " + TEXT + " Let me know.", OBJECT,
       text_note + " the text around it (23 characters before, 12 after).", ""},
      {"braces and quotes in the text around", "Use {name} as \"key\": " + TEXT + "\nDone :-}", OBJECT, text_note, ""},
      {"braces and escaped quotes inside strings", R"(Answer: {"files": {"a.py": "s = \"}{\" + '{'"}})",
       json{{"files", {{"a.py", "s = \"}{\" + '{'"}}}}, text_note, ""},
      {"two objects", "First: {\"a\": 1} and then {\"b\": 2}", nullptr, "",
       "it holds 2 separate JSON objects where exactly one was expected. It begins: \"First: {\\\"a\\\": 1}"},
      {"no object", "Sure! I will build a calculator.", nullptr, "",
       "it holds no JSON object. It begins: \"Sure! I will build a calculator.\""},
      {"cut off object", "```json\n{\"files\": {\"main.py\": \"print(1)\", \"data.json\": {\"a\": 1}, \"b.py\": \"x", nullptr,
       "", "its JSON object is cut off before its end (the model may have reached its length limit)"},
      {"complete object then a cut-off one", TEXT + "\n{\"files\": {", nullptr, "", "a JSON object in it is cut off"},
      {"broken object with a valid one nested", "Here: {\"files\": {\"a.json\": {\"x\": 1}},}", nullptr, "",
       "the JSON object in it is not valid JSON (the fault is near character 38: \"}\")"},
      {"empty", "", nullptr, "", "The model's reply is empty."},
      {"white space", " \n\t", nullptr, "", "The model's reply holds only white space."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ReplyContent got = read_reply_content(c.content);
    if (c.error.empty()) {
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.value, c.value);
      // Every string starts with the empty one, so a row without a note needs an exact comparison
      // to catch an unexpected note.
      if (c.note.empty())
        EXPECT_EQ(got.note, "");
      else
        EXPECT_TRUE(got.note.starts_with(c.note)) << got.note;
    } else {
      EXPECT_NE(got.error.find(c.error), std::string::npos) << got.error;
      EXPECT_TRUE(got.value.is_null());
      EXPECT_EQ(got.note, "");
      // Words, never the parser's own report.
      EXPECT_EQ(got.error.find("parse error"), std::string::npos) << got.error;
      EXPECT_EQ(got.error.find("json.exception"), std::string::npos) << got.error;
    }
  }
}

TEST(ReplyJson, ShowsOnlyTheFirstCharactersOfALongReply) {
  const std::string prose = "I cannot answer in JSON, but here is a long explanation: " + std::string(5000, 'x');
  const ReplyContent got = read_reply_content(prose);
  EXPECT_TRUE(got.error.starts_with("The model's reply is not the JSON object that was asked for: it holds no JSON "
                                    "object. It begins: \"I cannot answer in JSON"))
      << got.error;
  EXPECT_TRUE(got.error.ends_with("xxx\"...")) << got.error;
  // The reply has over 5000 bytes, so this bound on the fixed words plus the excerpt holds only if
  // the excerpt is cut.
  EXPECT_LT(got.error.size(), 250u);

  // A cut never splits a character, and line breaks are shown escaped.
  const ReplyContent multi = read_reply_content("Zeile eins\n" + std::string(100, '\xC3') + "ü");
  EXPECT_NE(multi.error.find("Zeile eins\\n"), std::string::npos) << multi.error;
  // The first and last quotes enclose the excerpt, which is itself a JSON string literal and can
  // be parsed back.
  const std::size_t open = multi.error.find('"'), close = multi.error.rfind('"');
  ASSERT_LT(open, close) << multi.error;
  // With exceptions off, an excerpt that is not valid JSON, for instance one ending inside a UTF-8
  // character, gives a discarded value and fails the next check instead of throwing.
  const json shown = json::parse(multi.error.substr(open, close + 1 - open), nullptr, false);
  ASSERT_TRUE(shown.is_string()) << multi.error;
  // Each lone 0xC3 byte lacks its second byte, so it must come back as U+FFFD.
  EXPECT_TRUE(shown.get<std::string>().starts_with("Zeile eins\n\uFFFD")) << multi.error;
}

}  // namespace
