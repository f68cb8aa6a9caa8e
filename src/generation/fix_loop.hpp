// The fix loop: run a project's program (empty standard input, a time limit
// after which a program still running counts as working), and while it
// fails, ask the model for a fix and run again, within a number of attempts.
// Each fix is an ordinary generation; each run is an ordinary run of the
// project (its output forwarded, its last run log kept, stoppable).
#pragma once
#include <map>
#include <string>
#include <vector>

#include "base/vocabulary.hpp"
#include "generation/project_generation.hpp"
#include "projects/project_folders.hpp"
#include "projects/record_writer.hpp"
#include "runner/program_runs.hpp"

namespace vintrel {

class FixLoops {
 public:
  FixLoops(const ProjectFolders& folders, RecordWriter& records, ProgramRuns& runs, Generations& generations)
      : folders_(folders), records_(records), runs_(runs), generations_(generations) {}
  FixLoops(const FixLoops&) = delete;
  FixLoops& operator=(const FixLoops&) = delete;

  // At most `attempts` fixes; a run still going after `time_limit` seconds
  // counts as working and is stopped.
  net::awaitable<void> fix(json project_name, int attempts, double time_limit, LogFn log_callback);
  // Projects whose fix loop is running, ordered by name.
  std::vector<std::string> projects() const;

 private:
  const ProjectFolders& folders_;
  RecordWriter& records_;
  ProgramRuns& runs_;
  Generations& generations_;
  // Running fix loops, by project name (a count: two connections may each run one).
  std::map<std::string, int> running_;
};

}  // namespace vintrel
