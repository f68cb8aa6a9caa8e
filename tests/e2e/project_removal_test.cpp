// The project list and the delete route against what can stand in a project's
// place: a link leading out of the projects root is neither read nor followed,
// and a project whose program or build runs is stopped before it goes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/app_runner.hpp"
#include "support/http_client.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using namespace vintrel;
using namespace vintrel::test;

namespace {

std::set<std::string> tree_of(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string rel = fs::relative(e.path(), folder).string();
    out.insert(e.is_regular_file() && !e.is_symlink() ? rel + "=" + read_file(e.path()) : rel);
  }
  return out;
}

bool process_alive(int pid) {
  // A zombie is gone for this purpose: it holds no file and runs nothing.
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  if (!fs::exists(stat)) return false;
  const std::string text = read_file(stat);
  const auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) != "Z";
}

// The pid a program printed as "pid N" among the messages, or -1.
int printed_pid(const std::vector<std::string>& messages) {
  static const std::regex pattern(R"(pid (\d+))");
  for (const auto& m : messages) {
    std::smatch match;
    if (std::regex_search(m, match, pattern)) return std::stoi(match[1]);
  }
  return -1;
}

// Messages up to the first that contains `text`.
std::vector<std::string> recv_containing(WsClient& ws, const std::string& text, std::chrono::seconds timeout) {
  std::vector<std::string> got;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    auto m = ws.recv(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    if (!m) break;
    got.push_back(*m);
    if (m->find(text) != std::string::npos) return got;
  }
  std::string all;
  for (const auto& g : got) all += "  " + g + "\n";
  throw std::runtime_error("no message with " + text + "; received:\n" + all);
}

bool wait_until_gone(int pid, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class ProjectRemoval : public ::testing::Test {
 protected:
  static inline std::unique_ptr<App> app_;
  static void SetUpTestSuite() {
    app_ = std::make_unique<App>(AppOptions{.env = {{"PIP_NO_INDEX", "1"}, {"PIP_DISABLE_PIP_VERSION_CHECK", "1"}}});
  }
  static void TearDownTestSuite() { app_.reset(); }

  void SetUp() override { outside_ = make_temp_dir("vintrel-outside-"); }
  void TearDown() override { fs::remove_all(outside_); }

  fs::path project_dir(const std::string& name) { return app_->projects_dir() / name; }
  HttpResponse remove(const std::string& name) {
    return http_request(app_->port(), "DELETE", "/api/projects/" + name);
  }

  fs::path outside_;
};

// A project folder that is a link out: the list shows it without reading the
// metadata outside, and a delete removes the link, never what it leads to.
TEST_F(ProjectRemoval, AProjectLinkedOutsideIsListedUnreadAndDeletedAsALink) {
  write_file(outside_ / "vintrel.json", R"({"total_cost": 42.5})");
  write_file(outside_ / "main.py", "print('outside')\n");
  fs::create_directory_symlink(outside_, project_dir("away"));
  // A project linked to another one inside the projects root is still read.
  make_project_folder(project_dir("real"), {{"vintrel.json", R"({"total_cost": 1.5})"}}, false);
  fs::create_directory_symlink(project_dir("real"), project_dir("alias"));
  const auto before = tree_of(outside_);

  const auto list = http_request(app_->port(), "GET", "/api/projects");
  ASSERT_EQ(list.status, 200) << list.body;
  std::map<std::string, json> costs;
  for (const auto& p : list.body_json()) costs[p["name"]] = p["cost"];
  EXPECT_EQ(costs.at("away"), 0.0) << list.body;
  EXPECT_EQ(costs.at("alias"), 1.5) << list.body;
  EXPECT_EQ(costs.at("real"), 1.5) << list.body;

  for (const std::string name : {"away", "alias"}) {
    const auto r = remove(name);
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    EXPECT_EQ(r.body_json(), (json{{"status", "success"}})) << name;
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(project_dir(name), ec))) << name;
  }
  EXPECT_EQ(tree_of(outside_), before);
  EXPECT_EQ(read_file(project_dir("real") / "vintrel.json"), R"({"total_cost": 1.5})");
  EXPECT_EQ(remove("real").status, 200);
  EXPECT_EQ(remove("real").status, 404);
}

// A project whose program runs (with a child of its own) is stopped before
// its folder is removed.
TEST_F(ProjectRemoval, DeletingARunningProjectStopsItsProgramFirst) {
  make_project_folder(project_dir("busy"),
                      {{"main.py",
                        "import os, subprocess, sys, time\n"
                        "child = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(120)'])\n"
                        "print('pid', os.getpid(), flush=True)\n"
                        "print('child pid', child.pid, flush=True)\n"
                        "time.sleep(120)\n"},
                       {"requirements.txt", ""}},
                      true);
  WsClient ws(app_->port());
  ws.send_json({{"command", "run"}, {"project", "busy"}});
  const auto started = recv_containing(ws, "child pid", std::chrono::seconds(60));
  const int pid = printed_pid(started);
  ASSERT_GT(pid, 0);
  int child = -1;
  for (const auto& m : started)
    if (const auto at = m.find("child pid "); at != std::string::npos) child = std::stoi(m.substr(at + 10));
  ASSERT_GT(child, 0);
  ASSERT_TRUE(process_alive(pid));

  const auto r = remove("busy");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(fs::exists(project_dir("busy")));
  EXPECT_TRUE(wait_until_gone(pid, std::chrono::seconds(10))) << "the program outlived its project";
  EXPECT_TRUE(wait_until_gone(child, std::chrono::seconds(10))) << "the program's child outlived its project";
  ws.recv_until("PROCESS_STOPPED", std::chrono::seconds(30));
}

// A project whose build runs is stopped before its folder is removed: the
// build tool ends and no later step starts.
TEST_F(ProjectRemoval, DeletingAProjectWhileItBuildsStopsTheBuildFirst) {
  // A stand-in for the build tool, found by "python -m" in the project folder
  // (the build's working folder): it says its pid, then takes its time.
  make_project_folder(project_dir("building"),
                      {{"main.py", "print('hi')\n"},
                       {"PyInstaller/__init__.py", ""},
                       {"PyInstaller/__main__.py",
                        "import os, time\nprint('pid', os.getpid(), flush=True)\ntime.sleep(120)\n"}},
                      true);
  WsClient ws(app_->port());
  ws.send_json({{"command", "build"}, {"project", "building"}});
  const auto started = recv_containing(ws, "BUILD: pid", std::chrono::seconds(120));
  const int pid = printed_pid(started);
  ASSERT_GT(pid, 0);

  const auto t0 = std::chrono::steady_clock::now();
  const auto r = remove("building");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_FALSE(fs::exists(project_dir("building")));
  EXPECT_TRUE(wait_until_gone(pid, std::chrono::seconds(10))) << "the build outlived its project";
  const auto rest = recv_containing(ws, "Build stopped", std::chrono::seconds(30));
  for (const auto& m : rest) EXPECT_EQ(m.find("Build Success"), std::string::npos) << m;
}

}  // namespace
