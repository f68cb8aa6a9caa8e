// The command index of the command channel: which JSON "command" runs which
// ProjectManager operation, the member that names the project, and the marker
// sent after the operation returns.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "agent/core.hpp"
#include "agent/types.hpp"

namespace vintrel {

struct CommandRow {
  std::string command;     // compared by exact, case-sensitive equality
  std::string key_member;  // the member naming the project
  // Runs the operation with the whole message and the key member's value; gives
  // the marker to send afterwards, if any.
  std::function<net::awaitable<std::optional<std::string>>(ProjectManager&, const json& message, const json& key,
                                                            LogFn log)>
      run;
};

const std::vector<CommandRow>& command_rows();

// A key member that is missing, null or counts as empty (empty text, false, 0,
// empty list or object) makes the command ignored.
bool is_empty_member(const json& value);

}  // namespace vintrel
