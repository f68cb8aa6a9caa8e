// The command index of the command channel: which JSON "command" runs which
// ProjectManager operation, the member that names the project, and the marker
// sent after the operation returns.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/project_manager.hpp"
#include "base/vocabulary.hpp"

namespace vintrel {

// What a command leaves on its connection beyond its own end (an attachment
// to a running program); released when the connection closes.
struct ConnectionScope {
  std::vector<std::shared_ptr<RunFeed::Attachment>> attachments;
  // The connection, as a viewer of runs (never 0).
  std::uint64_t viewer = 0;
  // The terminals of the runs this connection started or attached to with
  // "terminal": true, by project: typed input goes to these runs only, never
  // to a later run of the same project.
  std::map<std::string, std::weak_ptr<RunTerminal>> terminals;
};

struct CommandRow {
  std::string command;     // compared by exact, case-sensitive equality
  std::string key_member;  // the member naming the project
  // Runs the operation with the whole message and the key member's value; gives
  // the marker to send afterwards, if any.
  std::function<net::awaitable<std::optional<std::string>>(ProjectManager&, const json& message, const json& key,
                                                            LogFn log, ConnectionScope& scope)>
      run;
  // Handled as soon as the commands before it have started, without waiting
  // for them to end: typed input for a running program travels on the
  // connection whose command is that run.
  bool immediate = false;
};

const std::vector<CommandRow>& command_rows();

// A key member that is missing, null or counts as empty (empty text, false, 0,
// empty list or object) makes the command ignored.
bool is_empty_member(const json& value);

// Reads one channel message: the JSON object it holds, or the reason it is
// refused (a binary message, text that is not JSON, JSON that is not an object).
struct ParsedMessage {
  json message;
  std::optional<std::string> error;  // set when refused
};
ParsedMessage parse_channel_message(std::string_view text, bool is_text);

// Runs the command a message names, if any, and sends its marker through
// `log`. A failure of the operation is printed on the console and sent as
// "❌ BACKEND ERROR: {e}"; nothing leaves this function.
net::awaitable<void> handle_command(ProjectManager& manager, const json& message, const LogFn& log,
                                   ConnectionScope& scope);

// Whether a message names a command that is handled at once (see CommandRow).
bool is_immediate_command(const json& message);

// The "terminal" member of run and attach: true asks for the program's output
// as printed and for a program input the connection can type into.
bool wants_terminal(const json& message);

// The "batch" member of run and attach: true asks for output lines read
// together to come joined in one message; anything else (or none) keeps one
// message per line.
OutputGrouping output_grouping(const json& message);

// Full description of a failure for the console: its kind and its message.
std::string describe_exception(const std::exception& e);

}  // namespace vintrel
