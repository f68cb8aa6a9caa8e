// The pieces of a run's terminal that need no process: the kept copy of the
// output as printed, and how reads become text and lines.
#include "runner/run_terminal.hpp"

#include <gtest/gtest.h>

using namespace vintrel;
using Strings = std::vector<std::string>;

TEST(ScreenLog, ReplayJoinsNeighboursOfOneStreamAndKeepsTheNewestWithinItsLimit) {
  ScreenLog log(100);
  log.append("[TERM:OUT] Name? ");
  log.append("[TERM:IN] Ada\n");
  log.append("[TERM:OUT] Hello");
  log.append("[TERM:OUT] , Ada!\n");
  log.append("[TERM:ERR] oops\n");
  EXPECT_EQ(log.replay(), (Strings{"[TERM:OUT] Name? ", "[TERM:IN] Ada\n", "[TERM:OUT] Hello, Ada!\n", "[TERM:ERR] oops\n"}));
  EXPECT_FALSE(log.dropped());

  // Past the limit the oldest messages go, and the replay says so first.
  log.append("[TERM:OUT] " + std::string(20, 'x'));
  EXPECT_LE(log.bytes(), 100u);
  EXPECT_EQ(log.replay(), (Strings{earlier_output_notice(), "[TERM:IN] Ada\n", "[TERM:OUT] Hello, Ada!\n",
                                   "[TERM:ERR] oops\n", "[TERM:OUT] " + std::string(20, 'x')}));

  // One message longer than the limit keeps its end, not cut inside a character.
  log.append("[TERM:OUT] " + std::string(100, 'y') + "\xc3\xa9" + std::string(88, 'z'));
  EXPECT_EQ(log.replay(), (Strings{earlier_output_notice(), "[TERM:OUT] " + std::string(88, 'z')}));
  log.clear();
  EXPECT_EQ(log.replay(), Strings{});
}

TEST(ScreenLog, AReplayMessageStaysWithinItsSize) {
  ScreenLog log;
  for (int i = 0; i < 100; ++i) log.append("[TERM:OUT] " + std::string(1000, 'a'));
  const Strings replay = log.replay();
  ASSERT_EQ(replay.size(), 2u);
  EXPECT_EQ(replay[0].size(), std::string("[TERM:OUT] ").size() + 65000);
  EXPECT_EQ(replay[1].size(), std::string("[TERM:OUT] ").size() + 35000);
}

TEST(Utf8Chunker, HoldsOnlyAnUnfinishedCharacterForTheNextRead) {
  struct Case {
    Strings reads;
    Strings texts;  // what each read gives, then what finish() gives
  } cases[] = {
      {{"caf\xc3", "\xa9 ok"}, {"caf", "\xc3\xa9 ok", ""}},
      {{"\xe2\x82", "\xac!"}, {"", "\xe2\x82\xac!", ""}},
      {{"a\xff", "b"}, {"a\xEF\xBF\xBD", "b", ""}},              // a bad byte is replaced at once
      {{"end \xf0\x9f"}, {"end ", "\xEF\xBF\xBD"}},              // cut short at the end of the stream
      {{"line\r\n\tx"}, {"line\r\n\tx", ""}},
  };
  for (const auto& c : cases) {
    Utf8Chunker chunker;
    Strings got;
    for (const auto& r : c.reads) got.push_back(chunker.take(r));
    got.push_back(chunker.finish());
    EXPECT_EQ(got, c.texts) << c.reads[0];
  }
}

TEST(LineSplitter, SplitsReadsIntoTheLinesALineReaderGives) {
  LineSplitter split(8);
  EXPECT_EQ(split.take("Name? "), Strings{});
  EXPECT_EQ(split.take("Ada\n\n  x\r\nprogress 1\r"), (Strings{"Name? Ad", "a", "", "  x\r", "progress"}));
  EXPECT_EQ(split.take("2\n"), (Strings{" 1\r2"}));
  EXPECT_EQ(split.take("abc\xc3\xa9\xc3\xa9\xc3\xa9"), (Strings{"abc\xc3\xa9\xc3\xa9"}));  // not cut inside a character
  EXPECT_EQ(split.finish(), (Strings{"\xc3\xa9"}));
  EXPECT_EQ(split.finish(), Strings{});
}
