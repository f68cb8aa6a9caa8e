// Command-channel messages: parsed and dispatched to a real ProjectManager in
// a throwaway folder. It has no Python interpreter and no model client, so no
// program ever starts and nothing leaves the machine; every command still
// runs its checks, records and file work. Dispatch never throws, and every
// message sent to the page is valid UTF-8 (a WebSocket text frame must be).
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "workspace/project_manager.hpp"
#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "web/channel/commands.hpp"

using namespace vintrel;
namespace fs = std::filesystem;

namespace {
struct World {
  net::io_context ioc{1};
  fs::path base;
  std::unique_ptr<ProjectManager> manager;
  World() {
    base = fuzz::make_base_dir("channel");
    set_resource_dir(VINTREL_FUZZ_RESOURCE_DIR);
    fs::create_directories(projects_root());
    manager = std::make_unique<ProjectManager>(projects_root(), "/nonexistent/python3");
    manager->ai.client.reset();  // generations end with an AI error at once
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  // Each input starts from one existing project.
  std::error_code ec;
  fs::remove_all(projects_root(), ec);
  fs::create_directories(projects_root() / "demo");
  fuzz::write_bytes(projects_root() / "demo" / "main.py", "print('hi')\n");

  const std::string text(reinterpret_cast<const char*>(data), size);
  const ParsedMessage parsed = parse_channel_message(text, /*is_text=*/true);
  if (parsed.error) {
    if (parsed.error->empty()) std::abort();  // the console line names the reason
    return 0;
  }
  if (!parsed.message.is_object()) std::abort();

  std::vector<std::string> sent;
  const LogFn log = [&sent](std::string m) -> net::awaitable<void> {
    sent.push_back(std::move(m));
    co_return;
  };
  ConnectionScope scope;
  fuzz::run_to_end(world.ioc, handle_command(*world.manager, parsed.message, log, scope));
  for (const auto& m : sent)
    if (!is_valid_utf8(m)) std::abort();
  if (!world.manager->active_processes.empty()) std::abort();  // nothing may have started
  return 0;
}
