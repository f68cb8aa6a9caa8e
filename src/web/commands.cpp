#include "web/commands.hpp"

#include <stdexcept>

namespace vintrel {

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

const std::vector<CommandRow>& command_rows() {
  static const std::vector<CommandRow> rows = {
      // Each operation's row is added with the operation itself.
      // skeleton: "DONE_SKELETON" only when the project was made (not when the
      // name was taken).
      {"skeleton", "name",
       [](ProjectManager& m, const json&, const json& key, LogFn log) -> net::awaitable<std::optional<std::string>> {
         if (co_await m.create_skeleton_project(key, log)) co_return std::string("DONE_SKELETON");
         co_return std::nullopt;
       }},
      // run: "PROCESS_STOPPED" once the project has no running program left
      // (refused or failed runs included); otherwise another run still holds it.
      {"run", "project",
       [](ProjectManager& m, const json&, const json& key, LogFn log) -> net::awaitable<std::optional<std::string>> {
         co_await m.run_project_script(key, log);
         if (key.is_string() && m.active_processes.count(key.get<std::string>())) co_return std::nullopt;
         co_return std::string("PROCESS_STOPPED");
       }},
      {"stop", "project",
       [](ProjectManager& m, const json&, const json& key, LogFn log) -> net::awaitable<std::optional<std::string>> {
         co_await m.stop_project_script(key, log);
         co_return std::string("PROCESS_STOPPED");
       }},
      // generate: "prompt" is required (a missing one fails before anything is
      // recorded, with the member's name as the failure text); "context" is
      // optional. "DONE_GENERATION" after the operation returns, AI errors included.
      {"generate", "project",
       [](ProjectManager& m, const json& msg, const json& key, LogFn log) -> net::awaitable<std::optional<std::string>> {
         const auto prompt = msg.find("prompt");
         if (prompt == msg.end()) throw std::out_of_range("'prompt'");
         if (!prompt->is_string()) throw std::invalid_argument("'prompt' must be text");
         const auto found = msg.find("context");
         json context = found == msg.end() ? json(std::string()) : *found;
         co_await m.create_or_update_project(prompt->get<std::string>(), std::move(context), key, log);
         co_return std::string("DONE_GENERATION");
       }},
      {"build", "project",
       [](ProjectManager& m, const json&, const json& key, LogFn log) -> net::awaitable<std::optional<std::string>> {
         co_await m.build_executable(key, log);
         co_return std::nullopt;
       }},
  };
  return rows;
}

}  // namespace vintrel
