// What sending the sources costs. For projects of about 300 and 3,000 lines
// of Python (in several files) it prints the input tokens of one update
// request (instructions, prompt, written context and sources) and the share of
// the default context limit they use; then the time to choose and assemble
// the sources of the 3,000-line project against the time of the written
// context alone (knowledge base, names of the existing files), measured in
// the same run in alternating blocks. Figures only: it fails only when
// main.py does not fit or assembling them takes more than 50 times as long.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "generation/generation_steps.hpp"
#include "providers/ai_provider.hpp"
#include "generation/source_context.hpp"
#include "support/app_runner.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vintrel;

namespace {

constexpr int ROUNDS = 41;
constexpr int CALLS_PER_ROUND = 5;

// A project of `files` Python files of `lines_each` lines plus the records.
void make_project(const fs::path& p, int files, int lines_each) {
  fs::create_directories(p / "app");
  test::write_file(p / "knowledgebase.txt", "Rule A.\nRule B.\n");
  for (const char* f : {"vintrel.json", "vintrel.log", "chat_history.jsonl", "prompts.log", "context.txt"})
    test::write_file(p / f, "{}\n");
  for (int f = 0; f < files; ++f) {
    std::string text = "import os\n\n";
    for (int i = 0; i < lines_each / 3; ++i)
      text += "def handler_" + std::to_string(i) + "(value):\n    return value * " + std::to_string(i) + " + len(os.sep)\n\n";
    test::write_file(f == 0 ? p / "main.py" : p / "app" / ("module" + std::to_string(f) + ".py"), text);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

SourcePlan plan_for(const fs::path& root, const fs::path& p) {
  return plan_sources(root, p, p.filename().string(), "add a reset button", "", json::object(), SourceOptions{true, {}});
}

}  // namespace

int main() {
  const fs::path root = test::make_temp_dir("vintrel-bench-sources-");
  const fs::path small = root / "small", large = root / "large";
  make_project(small, 3, 100);   // about 300 lines
  make_project(large, 10, 300);  // about 3,000 lines
  int status = 0;
  std::printf("%-10s %8s %10s %9s %12s %8s\n", "project", "lines", "files sent", "left out", "tokens in", "of limit");
  for (const auto& [label, p] : {std::pair{"300", small}, std::pair{"3000", large}}) {
    const SourcePlan plan = plan_for(root, p);
    long long lines = 0;
    for (const auto& f : plan.selection.files) lines += std::count(f.text.begin(), f.text.end(), '\n');
    const double share = 100.0 * static_cast<double>(plan.selection.input_tokens) / DEFAULT_CONTEXT_LIMIT;
    std::printf("%-10s %8lld %10zu %9zu %12lld %7.1f%%\n", label, lines, plan.selection.files.size(),
                plan.selection.left_out.size(), plan.selection.input_tokens, share);
    if (!plan.selection.refusal.empty()) status = 1;
  }

  // Alternating blocks A B B A: the written context alone, then with sources.
  std::vector<double> written_ms, sources_ms;
  for (int round = 0; round < ROUNDS; ++round) {
    for (int half = 0; half < 2; ++half) {
      const bool sources_first = (round % 2 == 0) == (half == 0);
      for (int side = 0; side < 2; ++side) {
        const bool with_sources = side == 0 ? sources_first : !sources_first;
        const auto start = Clock::now();
        for (int i = 0; i < CALLS_PER_ROUND; ++i) {
          if (with_sources) {
            const SourcePlan plan =
                plan_sources(root, large, "large", "add a reset button", "", json::object(), SourceOptions{true, {}});
            const std::string context = assemble_generation_context(large, "", "large", &plan.patterns) +
                                        plan.earlier_prompts + source_block(plan.selection);
            if (context.empty()) status = 1;
          } else {
            if (assemble_generation_context(large, "", "large").empty()) status = 1;
          }
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / CALLS_PER_ROUND;
        (with_sources ? sources_ms : written_ms).push_back(ms);
      }
    }
  }
  const double a = median(written_ms), b = median(sources_ms);
  std::printf("assembly of the 3,000-line project: written context %.3f ms, with sources %.3f ms, ratio %.1f\n", a, b,
              b / a);
  if (b / a > 50) status = 1;
  fs::remove_all(root);
  return status;
}
