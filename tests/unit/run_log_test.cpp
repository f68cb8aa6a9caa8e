// The bounded run log: the newest whole lines within the limit, and the count
// of the lines let go.
#include <gtest/gtest.h>

#include "runner/run_log.hpp"

using namespace vintrel;

TEST(RunLog, KeepsTheNewestWholeLinesWithinItsLimit) {
  RunLog log(10);
  log.append("aaa\n");
  log.append("bbb\n");
  EXPECT_EQ(log.text(), "aaa\nbbb\n");
  EXPECT_EQ(log.dropped_lines(), 0u);
  log.append("ccc\n");  // 12 bytes: the oldest line goes
  EXPECT_EQ(log.kept(), "bbb\nccc\n");
  EXPECT_EQ(log.dropped_lines(), 1u);
  EXPECT_EQ(log.text(), "⚠️ 1 earlier lines not shown\nbbb\nccc\n");
  log.append("0123456789ab\n");  // longer than the limit alone: nothing of it fits
  EXPECT_EQ(log.kept(), "");
  EXPECT_EQ(log.dropped_lines(), 4u);
  log.append("d\n");
  EXPECT_EQ(log.text(), "⚠️ 4 earlier lines not shown\nd\n");
  log.clear();
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(log.dropped_lines(), 0u);
}

TEST(RunLog, ManyAppendsStayWithinTheLimit) {
  RunLog log(1000);
  std::size_t total = 0;
  for (int i = 0; i < 100000; ++i) {
    const std::string line = "[OUT] line " + std::to_string(i) + "\n";
    log.append(line);
    ++total;
    ASSERT_LE(log.kept().size(), 1000u);
  }
  const std::string_view kept = log.kept();
  EXPECT_TRUE(kept.ends_with("[OUT] line 99999\n"));
  EXPECT_TRUE(kept.starts_with("[OUT] line "));
  EXPECT_EQ(log.dropped_lines() + static_cast<std::size_t>(std::count(kept.begin(), kept.end(), '\n')), total);
  EXPECT_GT(kept.size(), 1000u - 20);
}
