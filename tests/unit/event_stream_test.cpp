// Reading a streamed reply (server-sent events) and naming the file a partial
// reply is writing; the first-start helpers that read outside text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "providers/event_stream.hpp"
#include "providers/local_models.hpp"

using namespace vintrel;

namespace {

// Builds one server-sent event holding one choice at index 0. Empty content leaves the delta an
// empty object, so chunk("", "stop") carries a finish reason and no text; a null finish becomes
// JSON null, as in a chunk from the middle of a reply.
std::string chunk(const std::string& content, const char* finish = nullptr) {
  json delta = json::object();
  if (!content.empty()) delta["content"] = content;
  json c = {{"object", "chat.completion.chunk"},
            {"choices", json::array({json{{"index", 0}, {"delta", delta}, {"finish_reason", finish ? json(finish) : json(nullptr)}}})}};
  // dump() without an indent stays on one line, so one "data: " line holds the chunk; the blank
  // line after it is what ends the event.
  return "data: " + c.dump() + "\n\n";
}

// A whole stream as a real service sends it.
std::string whole_stream() {
  // The three pieces join to {"files": {"main.py": "print(1)"}}. The usage chunk comes after the
  // finish reason and has no choices, so a reader must neither stop at "stop" nor expect a first
  // choice in each chunk.
  return ": keep-alive\n\n" + chunk("{\"files\": ") + chunk("{\"main.py\": \"print(1)\"}") + chunk("}") +
         chunk("", "stop") + "data: {\"choices\": [], \"usage\": {\"prompt_tokens\": 10, \"completion_tokens\": 5}}\n\n" +
         "data: [DONE]\n\n";
}

}  // namespace

// The same bytes give the same reply however they are split: every split
// point of the stream (inside lines, between "\r" and "\n", inside a UTF-8
// sequence) and with CRLF line ends.
TEST(CompletionStream, GivesTheSameReplyWhereverTheBytesAreSplit) {
  std::string crlf;
  // Only the CRLF text gets this extra event. An "é" in the collected content would show that
  // reading went on after [DONE].
  for (char c : whole_stream() + chunk("é")) {  // a two-byte character after [DONE] is never read
    if (c == '\n') crlf += "\r\n";
    else crlf += c;
  }
  for (const std::string& text : {whole_stream(), crlf}) {
    // The first and last split points make one of the two feeds empty, so an empty feed must
    // change nothing.
    for (std::size_t split = 0; split <= text.size(); ++split) {
      std::string seen;
      // Stream and collected text are made anew for each split. The callback holds a reference to
      // seen, which is therefore declared before the stream.
      CompletionStream stream([&](const StreamDelta& d) { seen.append(d.content); }, 1 << 20);
      stream.feed(std::string_view(text).substr(0, split));
      stream.feed(std::string_view(text).substr(split));
      const StreamedReply r = stream.result();
      // ASSERT leaves the test at the first bad split, before the lookups below index into a reply
      // that may lack those keys.
      ASSERT_TRUE(r.complete) << "split at " << split << ": " << r.cut_reason;
      EXPECT_EQ(seen, "{\"files\": {\"main.py\": \"print(1)\"}}");
      // The text passed on piece by piece and the text of the assembled reply must be the same.
      EXPECT_EQ(r.reply["choices"][0]["message"]["content"], seen);
      EXPECT_EQ(r.reply["choices"][0]["finish_reason"], "stop");
      EXPECT_EQ(r.reply["usage"]["completion_tokens"], 5);
    }
  }
}

TEST(CompletionStream, TellsWhyAStreamIsNotWhole) {
  struct Case {
    const char* what;
    std::string text;
    // Whether the body is closed after the text. Rows with false show that feeding alone has
    // already settled the outcome.
    bool end_of_body;
    bool complete;
    // An empty part is found in any string, so the rows with "" check completeness but not the
    // reason.
    std::string reason_part;
  };
  // This is well-formed JSON of about 620 bytes, below the 4096 limit, so only its depth can get
  // it refused, and with another reason than broken JSON.
  const std::string deep = "data: {\"choices\": " + std::string(300, '[') + std::string(300, ']') + "}\n\n";
  const std::vector<Case> cases = {
      {"cut before the end", chunk("{\"files\"") + chunk(": {"), true, false, "ended before the reply was complete"},
      {"finish reason without [DONE]", chunk("{}", "stop"), true, true, ""},
      {"[DONE] without a finish reason", chunk("{}") + "data: [DONE]\n\n", false, true, ""},
      {"last event without its blank line", chunk("{}") + "data: [DONE]", true, true, ""},
      {"a chunk that is not JSON", "data: {nope\n\n", false, false, "not valid JSON"},
      {"a chunk nested too deep", deep, false, false, "not usable"},
      {"an event over the limit", "data: \"" + std::string(5000, 'x'), false, false, "exceeds 4096 bytes"},
      {"the service's error", "data: {\"error\": {\"message\": \"overloaded\"}}\n\n", false, false, "overloaded"},
  };
  for (const auto& c : cases) {
    // The empty callback has to be accepted, since several rows deliver content. The row over the
    // limit never ends its line: its 5007 bytes must be counted while the event is still
    // unfinished.
    CompletionStream stream({}, 4096);
    stream.feed(c.text);
    if (c.end_of_body) stream.end_of_body();
    const StreamedReply r = stream.result();
    EXPECT_EQ(r.complete, c.complete) << c.what;
    EXPECT_NE(r.cut_reason.find(c.reason_part), std::string::npos) << c.what << ": " << r.cut_reason;
  }
}

TEST(CompletionStream, CountsReasoningApartFromTheContentAndReadsOnlyTheFirstChoice) {
  std::size_t reasoning = 0;
  std::string content;
  CompletionStream stream(
      [&](const StreamDelta& d) {
        reasoning += d.reasoning_bytes;
        content.append(d.content);
      },
      1 << 20);
  // "thinking" is 8 bytes: they reach the callback as a count and stay out of the content.
  stream.feed("data: {\"choices\": [{\"index\": 0, \"delta\": {\"reasoning_content\": \"thinking\"}}]}\n\n");
  // Index 1 stands first in the array, so the choice has to be picked by its index field, not by
  // its position.
  stream.feed("data: {\"choices\": [{\"index\": 1, \"delta\": {\"content\": \"other\"}}, "
              "{\"index\": 0, \"delta\": {\"content\": \"mine\"}, \"finish_reason\": \"length\"}]}\n\n");
  const StreamedReply r = stream.result();
  EXPECT_EQ(reasoning, 8u);
  EXPECT_EQ(content, "mine");
  EXPECT_EQ(r.reasoning_bytes, 8u);
  // The finish reason is handed on; the caller decides what "length" means.
  EXPECT_EQ(r.reply["choices"][0]["finish_reason"], "length");
}

TEST(ReplyFileTracker, NamesTheLatestFileOfTheFilesObjectAsTheTextArrives) {
  const std::string reply =
      "```json\n{\"project_name\": \"x\", \"notes\": {\"a.py\": 1}, \"files\": {\"main.py\": \"print(\\\"{\\\")\", "
      "\"app/ui \\\"q\\\" \\u00e9.py\": [\"x\", {\"nested.py\": 2}], \"z.txt\": \"\"}, \"requirements\": [\"flask\"]}";
  struct Step {
    std::size_t upto;
    std::string file;
  };
  // Gives the offset just past the first occurrence of s, so each step ends right after the text
  // it names.
  const auto at = [&](const std::string& s) { return reply.find(s) + s.size(); };
  // Offsets must rise from step to step, because the loop feeds only the bytes between them. A key
  // nested inside a file's value leaves the enclosing file current, with the escapes in its name
  // decoded.
  const std::vector<Step> steps = {
      {at("\"notes\": {\"a.py\""), ""},       // a key of another object is not a file
      {at("\"main.py\""), "main.py"},
      {at("print(\\\"{\\\")"), "main.py"},   // braces and quotes inside content do not count
      {at("\"nested.py\""), "app/ui \"q\" é.py"},
      {at("\"z.txt\""), "z.txt"},
      {reply.size(), "z.txt"},               // "requirements" is not a file
  };
  // Fed in one piece per step, and byte by byte: the same names.
  for (bool bytewise : {false, true}) {
    ReplyFileTracker tracker;
    std::size_t fed = 0;
    for (const auto& step : steps) {
      const std::string_view next = std::string_view(reply).substr(fed, step.upto - fed);
      if (bytewise)
        for (char c : next) tracker.feed(std::string_view(&c, 1));
      else
        tracker.feed(next);
      fed = step.upto;
      EXPECT_EQ(tracker.current(), step.file) << "after " << step.upto << (bytewise ? " bytewise" : "");
    }
  }
  // Deep nesting costs nothing and names nothing.
  ReplyFileTracker deep;
  deep.feed(std::string(100000, '[') + "{\"files\": {\"x\": 1}}");
  EXPECT_EQ(deep.current(), "");
}

TEST(LocalModels, ReadsListingsWithinLimits) {
  EXPECT_EQ(models_from_listing(R"({"object":"list","data":[{"id":"llama3"},{"id":"qwen"}]})"),
            (std::vector<std::string>{"llama3", "qwen"}));
  // Entries may be objects with a name or id, or bare strings. An empty id, one with a control
  // character, and a number are dropped without spoiling the rest of the list.
  EXPECT_EQ(models_from_listing(R"({"models":[{"name":"a"},"b",{"id":""},{"id":"bad\u0001"},7]})"),
            (std::vector<std::string>{"a", "b"}));
  // An empty list is a readable listing without models, unlike the inputs below, which give no
  // value at all.
  EXPECT_EQ(models_from_listing("[]"), std::vector<std::string>{});
  for (const std::string& bad : std::vector<std::string>{"<html>", "{\"data\": 5}", "\"text\"", std::string(1000, '[')})
    EXPECT_FALSE(models_from_listing(bad)) << bad.substr(0, 20);
  std::string many = "{\"data\": [";
  for (int i = 0; i < 500; ++i) many += (i ? "," : "") + std::string("{\"id\": \"m") + std::to_string(i) + "\"}";
  // 500 entries are cut to the limit rather than refused.
  EXPECT_EQ(models_from_listing(many + "]}")->size(), PROBE_MODELS_LIMIT);
}

TEST(LocalModels, PortsComeFromTheEnvironmentWhenSet) {
  ::unsetenv(LOCAL_MODEL_PORTS_VARIABLE);
  const auto defaults = local_model_ports();
  EXPECT_EQ(defaults.front(), 11434);
  ::setenv(LOCAL_MODEL_PORTS_VARIABLE, " 8081, x, 0, 70000, 99999999, 1234 ,", 1);
  // Blanks around a number are dropped, and "x", 0, anything above 65535 and the empty piece after
  // the last comma are skipped; the order stays.
  EXPECT_EQ(local_model_ports(), (std::vector<unsigned short>{8081, 1234}));
  ::setenv(LOCAL_MODEL_PORTS_VARIABLE, "", 1);
  // Set but empty means no ports at all, while unset means the defaults.
  EXPECT_TRUE(local_model_ports().empty());
  ::unsetenv(LOCAL_MODEL_PORTS_VARIABLE);
}

TEST(LocalModels, KnowsLoopbackAddresses) {
  for (const char* url : {"http://localhost:11434/v1", "http://127.0.0.1/v1", "http://127.9.9.9:1", "http://[::1]:8080/v1",
                          "http://user@LOCALHOST/v1", "http://a.localhost"})
    EXPECT_TRUE(is_loopback_url(url)) << url;
  // A host that merely begins like a loopback one does not count, nor does an address without a
  // scheme.
  for (const char* url : {"https://api.example.com/v1", "http://10.0.0.1/v1", "http://localhost.example.com",
                          "http://127.0.0.1.example.com/", "localhost:80", ""})
    EXPECT_FALSE(is_loopback_url(url)) << url;
}
