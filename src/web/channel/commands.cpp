#include "web/channel/commands.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <typeinfo>

#include "base/json_limits.hpp"

namespace vintrel {

std::string describe_exception(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string kind = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  return kind + ": " + e.what();
}

ParsedMessage parse_channel_message(std::string_view text, bool is_text) {
  ParsedMessage out;
  try {
    if (!is_text) throw std::runtime_error("binary message received; commands are JSON text");
    out.message = parse_json_limited(text);
    if (!out.message.is_object()) throw std::runtime_error("message is not a JSON object");
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

net::awaitable<void> handle_command(ProjectManager& manager, const json& message, const LogFn& log,
                                   ConnectionScope& scope) {
  auto cmd = message.find("command");
  if (cmd == message.end() || !cmd->is_string()) co_return;
  const CommandRow* row = nullptr;
  for (const auto& r : command_rows())
    if (r.command == cmd->get_ref<const std::string&>()) row = &r;
  if (!row) co_return;
  auto key_it = message.find(row->key_member);
  const json key = key_it == message.end() ? json(nullptr) : *key_it;
  if (is_empty_member(key)) co_return;

  std::string failure;
  bool failed = false;
  std::optional<std::string> marker;
  try {
    marker = co_await row->run(manager, message, key, log, scope);
  } catch (const std::exception& e) {
    std::cout << describe_exception(e) << std::endl;
    failure = e.what();
    failed = true;
  } catch (...) {
    std::cout << "unknown failure" << std::endl;
    failed = true;
  }
  if (failed) {
    co_await log("❌ BACKEND ERROR: " + failure);
  } else if (marker) {
    co_await log(*marker);
  }
}

bool is_empty_member(const json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() == 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

bool wants_terminal(const json& message) {
  const auto found = message.find("terminal");
  return found != message.end() && found->is_boolean() && found->get<bool>();
}

bool is_immediate_command(const json& message) {
  const auto cmd = message.find("command");
  if (cmd == message.end() || !cmd->is_string()) return false;
  for (const auto& r : command_rows())
    if (r.command == cmd->get_ref<const std::string&>()) return r.immediate;
  return false;
}

namespace {

enum class TerminalAction { input, end_input, interrupt };

// input, eof and interrupt: act on the terminal of the run this connection
// started or follows. Nothing is sent when the program took it; otherwise a
// line that says why not.
net::awaitable<std::optional<std::string>> terminal_command(const json& key, ConnectionScope& scope, LogFn log,
                                                           TerminalAction action, std::string text) {
  const std::string name = key.is_string() ? key.get<std::string>() : key.dump();
  const auto found = scope.terminals.find(name);
  std::shared_ptr<RunTerminal> terminal = found == scope.terminals.end() ? nullptr : found->second.lock();
  if (!terminal) {
    co_await log("⚠️ Input not sent: this connection shows no run of '" + name + "' that takes input.");
    co_return std::nullopt;
  }
  RunTerminal::Answer answer = RunTerminal::Answer::accepted;
  switch (action) {
    case TerminalAction::input: answer = terminal->input(text); break;
    case TerminalAction::end_input: answer = terminal->end_input(); break;
    case TerminalAction::interrupt: answer = terminal->interrupt(); break;
  }
  if (answer != RunTerminal::Answer::accepted) {
    co_await log(RunTerminal::explain(answer));
  } else if (action == TerminalAction::input && !text.empty() && terminal->echo) {
    std::string message(TERM_IN);
    message += text;
    net::awaitable<void> echo = terminal->echo(std::move(message), scope.viewer);
    co_await std::move(echo);
  }
  co_return std::nullopt;
}

}  // namespace

OutputGrouping output_grouping(const json& message) {
  const auto found = message.find("batch");
  return found != message.end() && found->is_boolean() && found->get<bool>() ? OutputGrouping::joined
                                                                              : OutputGrouping::per_line;
}

const std::vector<CommandRow>& command_rows() {
  static const std::vector<CommandRow> rows = {
      // Each operation's row is added with the operation itself.
      // skeleton: "DONE_SKELETON" only when the project was made (not when the
      // name was taken).
      // "starter" (optional) names a starting point; blank when absent.
      {"skeleton", "name",
       [](ProjectManager& m, const json& msg, const json& key, LogFn log, ConnectionScope&) -> net::awaitable<std::optional<std::string>> {
         std::string starter;
         if (auto s = msg.find("starter"); s != msg.end() && !s->is_null()) {
           if (!s->is_string()) throw std::invalid_argument("'starter' must be text");
           starter = s->get<std::string>();
         }
         if (co_await m.create_skeleton_project(key, log, std::move(starter))) co_return std::string("DONE_SKELETON");
         co_return std::nullopt;
       }},
      // prepare: the environment of an imported project, with its
      // requirements; "DONE_PREPARE" when it is ready.
      {"prepare", "project",
       [](ProjectManager& m, const json&, const json& key, LogFn log, ConnectionScope&) -> net::awaitable<std::optional<std::string>> {
         if (co_await m.prepare_environment(key, log)) co_return std::string("DONE_PREPARE");
         co_return std::nullopt;
       }},
      // run: "PROCESS_STOPPED" once the project has no running program left
      // (refused or failed runs included); otherwise another run still holds it.
      // With "batch": true the program's output lines read together come in
      // one message, joined by "\n".
      // With "terminal": true the program's input is a pipe this connection
      // (and those attached with "terminal") can type into, and the output
      // comes as printed ("[TERM:OUT] "/"[TERM:ERR] " messages).
      {"run", "project",
       [](ProjectManager& m, const json& msg, const json& key, LogFn log, ConnectionScope& scope) -> net::awaitable<std::optional<std::string>> {
         RunOptions options;
         options.grouping = output_grouping(msg);
         options.terminal = wants_terminal(msg);
         options.viewer = scope.viewer;
         if (options.terminal && key.is_string()) {
           ConnectionScope* where = &scope;
           const std::string name = key.get<std::string>();
           options.on_terminal = [where, name](const std::shared_ptr<RunTerminal>& t) { where->terminals[name] = t; };
         }
         co_await m.run_project_script(key, std::move(options), log);
         if (key.is_string() && m.active_processes.count(key.get<std::string>())) co_return std::nullopt;
         co_return std::string("PROCESS_STOPPED");
       }},
      // attach: read-only. When the project's program runs, the connection gets
      // the run log so far, then the run's live messages and, once the run is
      // over, "PROCESS_STOPPED"; the command itself returns at once, so the
      // same connection can still send a stop. Otherwise "PROCESS_STOPPED" now.
      // "batch": true as for run.
      {"attach", "project",
       [](ProjectManager& m, const json& msg, const json& key, LogFn log,
          ConnectionScope& scope) -> net::awaitable<std::optional<std::string>> {
         std::erase_if(scope.attachments, [](const auto& a) { return !a->active(); });
         const RunFeed::EndFn on_end = [log]() -> net::awaitable<void> { co_await log("PROCESS_STOPPED"); };
         std::shared_ptr<RunTerminal> terminal;
         std::shared_ptr<RunFeed::Attachment> attachment = co_await m.attach_to_run(
             key, output_grouping(msg), log, on_end, wants_terminal(msg), scope.viewer, &terminal);
         if (!attachment) co_return std::string("PROCESS_STOPPED");
         if (terminal && key.is_string()) scope.terminals[key.get<std::string>()] = terminal;
         scope.attachments.push_back(std::move(attachment));
         co_return std::nullopt;
       }},
      // input: "text" (required) goes to the program's input as it is (the
      // page sends a line with its line feed). eof ends the program's input;
      // interrupt is Ctrl+C (KeyboardInterrupt). All three act on the run
      // this connection started or attached to with "terminal": true, right
      // away even while that run holds the connection, and send nothing
      // unless the program could not take it.
      {"input", "project",
       [](ProjectManager&, const json& msg, const json& key, LogFn log, ConnectionScope& scope) -> net::awaitable<std::optional<std::string>> {
         const auto text = msg.find("text");
         if (text == msg.end()) throw std::out_of_range("'text'");
         if (!text->is_string()) throw std::invalid_argument("'text' must be text");
         std::string typed = text->get<std::string>();
         co_return co_await terminal_command(key, scope, log, TerminalAction::input, std::move(typed));
       },
       true},
      {"eof", "project",
       [](ProjectManager&, const json&, const json& key, LogFn log, ConnectionScope& scope) -> net::awaitable<std::optional<std::string>> {
         co_return co_await terminal_command(key, scope, log, TerminalAction::end_input, std::string());
       },
       true},
      {"interrupt", "project",
       [](ProjectManager&, const json&, const json& key, LogFn log, ConnectionScope& scope) -> net::awaitable<std::optional<std::string>> {
         co_return co_await terminal_command(key, scope, log, TerminalAction::interrupt, std::string());
       },
       true},
      {"stop", "project",
       [](ProjectManager& m, const json&, const json& key, LogFn log, ConnectionScope&) -> net::awaitable<std::optional<std::string>> {
         co_await m.stop_project_script(key, log);
         co_return std::string("PROCESS_STOPPED");
       }},
      // generate: "prompt" is required (a missing one fails before anything is
      // recorded, with the member's name as the failure text); "context" and
      // "include_sources" are optional. "DONE_GENERATION" after the operation returns, AI errors included.
      {"generate", "project",
       [](ProjectManager& m, const json& msg, const json& key, LogFn log, ConnectionScope&) -> net::awaitable<std::optional<std::string>> {
         const auto prompt = msg.find("prompt");
         if (prompt == msg.end()) throw std::out_of_range("'prompt'");
         if (!prompt->is_string()) throw std::invalid_argument("'prompt' must be text");
         const auto found = msg.find("context");
         json context = found == msg.end() ? json(std::string()) : *found;
         // "include_sources": true sends the project's current files along.
         SourceOptions sources;
         const auto include = msg.find("include_sources");
         if (include != msg.end() && !include->is_null()) {
           if (!include->is_boolean()) throw std::invalid_argument("'include_sources' must be true or false");
           sources.include = include->get<bool>();
         }
         std::string kind = "generate";
         co_await m.create_or_update_project(prompt->get<std::string>(), std::move(context), key, log, nullptr,
                                             std::move(kind), std::move(sources));
         co_return std::string("DONE_GENERATION");
       }},
      // cancel: abandons the project's running generations (each still ends
      // with its own "DONE_GENERATION"); no marker of its own.
      {"cancel", "project",
       [](ProjectManager& m, const json&, const json& key, LogFn log, ConnectionScope&) -> net::awaitable<std::optional<std::string>> {
         co_await m.cancel_generation(key, log);
         co_return std::nullopt;
       }},
      // restore: "id" (a history entry) is required; "DONE_RESTORE" once the
      // files are back and the environment is in line.
      {"restore", "project",
       [](ProjectManager& m, const json& msg, const json& key, LogFn log, ConnectionScope&) -> net::awaitable<std::optional<std::string>> {
         const auto id = msg.find("id");
         if (id == msg.end()) throw std::out_of_range("'id'");
         if (!id->is_string()) throw std::invalid_argument("'id' must be text");
         co_await m.restore_project(key, id->get<std::string>(), log);
         co_return std::string("DONE_RESTORE");
       }},
      // fix: "attempts" (fixes at most, 0 to 20, default 3) and "time_limit"
      // (seconds a run may last, above 0 and at most 3600, default 10);
      // "DONE_FIX" when the loop has ended.
      {"fix", "project",
       [](ProjectManager& m, const json& msg, const json& key, LogFn log, ConnectionScope&) -> net::awaitable<std::optional<std::string>> {
         int attempts = 3;
         if (auto a = msg.find("attempts"); a != msg.end() && !a->is_null()) {
           if (!a->is_number_integer() || a->get<long long>() < 0 || a->get<long long>() > 20)
             throw std::invalid_argument("'attempts' must be a whole number from 0 to 20");
           attempts = a->get<int>();
         }
         double time_limit = 10.0;
         if (auto t = msg.find("time_limit"); t != msg.end() && !t->is_null()) {
           if (!t->is_number() || !(t->get<double>() > 0.0) || t->get<double>() > 3600.0)
             throw std::invalid_argument("'time_limit' must be a number of seconds above 0 and at most 3600");
           time_limit = t->get<double>();
         }
         co_await m.fix_project(key, attempts, time_limit, log);
         co_return std::string("DONE_FIX");
       }},
      {"build", "project",
       [](ProjectManager& m, const json&, const json& key, LogFn log, ConnectionScope&) -> net::awaitable<std::optional<std::string>> {
         co_await m.build_executable(key, log);
         co_return std::nullopt;
       }},
  };
  return rows;
}

}  // namespace vintrel
