// HTTP requests through the route table: raw bytes are parsed as one request
// (as the server does, with its limits) and dispatched to the real routes over
// a ProjectManager in a throwaway folder, starting each time from the same
// files. Every answer (a route that throws is answered 500 by the server)
// serialises, carries a valid status, and a JSON answer parses as JSON.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include <boost/beast/http.hpp>

#include "workspace/project_manager.hpp"
#include "providers/provider_registry.hpp"
#include "fuzz_support.hpp"
#include "web/routes/routes.hpp"
#include "web/server.hpp"

using namespace vintrel;
namespace fs = std::filesystem;

namespace {
struct World {
  net::io_context ioc{1};
  App app;
  std::unique_ptr<ProjectManager> manager;
  World() {
    // The shutdown route interrupts its own process; here that is ignored
    // (run with -handle_int=0 so the fuzzer leaves the signal alone too).
    std::signal(SIGINT, SIG_IGN);
    fuzz::make_base_dir("router");
    set_resource_dir(VINTREL_FUZZ_RESOURCE_DIR);
    fs::create_directories(projects_root());
    assemble_app(app);
    manager = std::make_unique<ProjectManager>(projects_root(), "/nonexistent/python3");
    app.manager = manager.get();
    app.info.host = "127.0.0.1";
    app.info.port = 8000;
    app.info.allowed_hosts = {"127.0.0.1:8000", "localhost:8000"};
  }
};

void reset_files() {
  std::error_code ec;
  fs::remove_all(projects_root(), ec);
  fs::remove_all(config_dir(), ec);
  fs::remove(app_config_file(), ec);
  fs::create_directories(projects_root() / "demo" / "pkg");
  fuzz::write_bytes(projects_root() / "demo" / "main.py", "print('hi')\n");
  fuzz::write_bytes(projects_root() / "demo" / "pkg" / "util.py", "X = 1\n");
  fuzz::write_bytes(projects_root() / "demo" / "vintrel.json", "{\"total_cost\": 0.5}");
  write_default_providers();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(1024 * 1024);
  parser.eager(true);
  beast::error_code ec;
  parser.put(net::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  if (!parser.is_done()) {
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return 0;
  }
  const Request req = parser.release();
  reset_files();

  std::optional<Response> dispatched;
  try {
    dispatched.emplace(fuzz::run_to_end(world.ioc, world.app.router.dispatch(req, *world.manager, world.app.info)));
  } catch (const std::exception&) {
    return 0;  // the server answers 500 with the failure on the console
  }
  Response& res = *dispatched;
  std::string wire;
  while (!res.is_done()) {
    auto buffers = res.prepare(ec);
    if (ec) std::abort();
    for (auto b : beast::buffers_range(buffers)) wire.append(static_cast<const char*>(b.data()), b.size());
    res.consume(beast::buffer_bytes(buffers));
  }
  http::response_parser<http::string_body> back;
  back.eager(true);
  back.body_limit(64 * 1024 * 1024);
  back.put(net::buffer(wire), ec);
  if (ec || !back.is_header_done()) std::abort();
  if (!back.is_done()) {
    back.put_eof(ec);
    if (ec) std::abort();
  }
  const auto& answer = back.get();
  if (answer.result_int() < 200 || answer.result_int() > 599) std::abort();
  if (answer[http::field::content_type] == "application/json" &&
      json::parse(answer.body(), nullptr, /*allow_exceptions=*/false).is_discarded())
    std::abort();
  return 0;
}
