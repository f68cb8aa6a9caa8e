// The spending ledger and the budget files: a cut-short last line
// of the ledger never swallows the next charge; the project's budget is read
// with the cap the project list uses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "projects/spending.hpp"
#include "support/app_runner.hpp"

namespace fs = std::filesystem;
using namespace vintrel;
using vintrel::test::make_temp_dir;
using vintrel::test::read_file;
using vintrel::test::write_file;

namespace {

class Spending : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = make_temp_dir("vintrel-spending-");
    root_ = base_ / "projects";
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_, root_;
};

// A damaged last line is skipped, and the next charge starts a line of its own.
TEST_F(Spending, ACutShortLastLineDoesNotSwallowTheNextCharge) {
  const std::string month = current_month();
  const std::string earlier = "{\"time\":\"" + month + "-01T10:00:00\",\"price\":0.5}\n";
  write_file(spending_ledger_path(root_), earlier + "{\"time\":\"" + month + "-02T10:00:00\",\"pri");
  SpendingRecord r;
  r.project = "p";
  r.kind = "generate";
  r.price = 2.0;
  append_spending(root_, r);
  EXPECT_DOUBLE_EQ(month_total(root_, month), 2.5);
  append_spending(root_, r);
  EXPECT_DOUBLE_EQ(month_total(root_, month), 4.5);
  const std::string text = read_file(spending_ledger_path(root_));
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

// The budget routes read a project's records with the list's size cap.
TEST_F(Spending, TheProjectsBudgetIsReadWithTheListsCap) {
  const fs::path p = root_ / "huge";
  fs::create_directories(p);
  write_file(p / "vintrel.json",
             "{\"total_cost\": 1.5, \"budget\": 3, \"pad\": \"" + std::string(2 << 20, 'x') + "\"}");
  const ProjectSpending s = read_project_spending(p);
  EXPECT_EQ(s.total_cost, 0.0);
  EXPECT_FALSE(s.budget);
  EXPECT_ANY_THROW(write_project_budget(p, 5.0));
  EXPECT_EQ(fs::file_size(p / "vintrel.json"), (2u << 20) + 43);

  // A FIFO in its place is never opened for a blocking read.
  const fs::path q = root_ / "fifo";
  fs::create_directories(q);
  ASSERT_EQ(::mkfifo((q / "vintrel.json").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_project_spending(q).total_cost, 0.0);
  EXPECT_ANY_THROW(write_project_budget(q, 5.0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
