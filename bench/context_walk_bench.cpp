// Generation-context assembly for a project with a 20,000-file .venv against
// the same project without one, timed in the same run. The existing-files walk
// must not enter the environment, so the two should cost about the same.
//
// The environment is a real `python -m venv` tree (with its pip package),
// topped up with small package folders in site-packages to 20,000 files.
// Prints both medians and their ratio; exits 1 when the ratio is 1.2 or more.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "generation/generation_steps.hpp"
#include "support/app_runner.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int VENV_FILES = 20000;
// Short alternating blocks in the order A B B A, so that load from other
// programs and cache drift fall on both sides alike; medians are reported.
constexpr int ROUNDS = 101;
constexpr int CALLS_PER_ROUND = 5;

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A small but typical project: records, a few sources and a static folder.
void make_project(const fs::path& p) {
  for (const char* f : {"main.py", "requirements.txt", "knowledgebase.txt", "favicon.ico", "vintrel.json",
                        "vintrel.log", "chat_history.jsonl", "prompts.log", "context.txt", "README.md",
                        "build-linux.sh", "build-win.bat"})
    write(p / f, "x\n");
  write(p / "knowledgebase.txt", "Rule A.\nRule B.\n");
  for (int i = 0; i < 10; ++i) write(p / "app" / ("module" + std::to_string(i) + ".py"), "pass\n");
  for (const char* f : {"style.css", "app.js", "index.html"}) write(p / "static" / f, "/* */\n");
  for (int i = 0; i < 10; ++i) write(p / "__pycache__" / ("module" + std::to_string(i) + ".pyc"), "x");
}

size_t count_files(const fs::path& dir) {
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory()) ++n;
  return n;
}

void make_venv(const fs::path& project) {
  const fs::path venv = project / ".venv";
  const std::string cmd = "'" + vintrel::test::python3_path() + "' -m venv '" + venv.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "cannot make a venv with: %s\n", cmd.c_str());
    std::exit(2);
  }
  fs::path site;
  for (auto& e : fs::directory_iterator(venv / "lib")) site = e.path() / "site-packages";
  size_t have = count_files(venv);
  for (int pkg = 0; have < VENV_FILES; ++pkg) {
    const fs::path dir = site / ("benchpkg" + std::to_string(pkg));
    for (int f = 0; f < 50 && have < VENV_FILES; ++f, ++have)
      write(dir / (f % 5 == 0 ? "sub" : "") / ("m" + std::to_string(f) + ".py"), "pass\n");
  }
}

double time_assembly(const fs::path& project) {
  const auto start = Clock::now();
  size_t total = 0;
  for (int i = 0; i < CALLS_PER_ROUND; ++i)
    total += vintrel::assemble_generation_context(project, "Use tkinter.", "bench").size();
  const auto end = Clock::now();
  if (total == 0) std::abort();
  return std::chrono::duration<double, std::micro>(end - start).count() / CALLS_PER_ROUND;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const fs::path root = vintrel::test::make_temp_dir("vintrel-bench-walk-");
  const fs::path plain = root / "plain";
  const fs::path with_venv = root / "with_venv";
  make_project(plain);
  make_project(with_venv);
  make_venv(with_venv);
  const size_t venv_files = count_files(with_venv / ".venv");

  // Both sides must list the same names: the environment adds nothing.
  if (vintrel::assemble_generation_context(plain, "", "bench").size() !=
      vintrel::assemble_generation_context(with_venv, "", "bench").size()) {
    std::fprintf(stderr, "the two projects give different contexts\n");
    return 2;
  }

  std::vector<double> t_plain, t_venv;
  for (int r = 0; r < 3; ++r) time_assembly(plain), time_assembly(with_venv);  // warm the caches
  for (int r = 0; r < ROUNDS; ++r) {
    t_plain.push_back(time_assembly(plain));
    t_venv.push_back(time_assembly(with_venv));
    t_venv.push_back(time_assembly(with_venv));
    t_plain.push_back(time_assembly(plain));
  }
  const double m_plain = median(t_plain), m_venv = median(t_venv);
  const double ratio = m_venv / m_plain;
  // For scale: what a walk that entered the environment would cost.
  std::vector<double> t_full;
  for (int r = 0; r < 5; ++r) {
    const auto start = Clock::now();
    const size_t n = count_files(with_venv);
    t_full.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() + (n == 0));
  }
  std::printf("context assembly, project without .venv: %.1f us (median of %d blocks)\n", m_plain, 2 * ROUNDS);
  std::printf("context assembly, project with .venv of %zu files: %.1f us\n", venv_files, m_venv);
  std::printf("ratio with/without: %.3f (target < 1.2)\n", ratio);
  std::printf("for scale, a plain walk that enters .venv: %.1f us\n", median(t_full));
  fs::remove_all(root);
  return ratio < 1.2 ? 0 : 1;
}
