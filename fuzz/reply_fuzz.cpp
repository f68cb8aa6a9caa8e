// The model's reply, end to end through a generation: a stand-in model service
// on loopback answers with the input as the message content, and the generate
// operation of a real ProjectManager (no Python interpreter, so nothing
// starts) turns it into files. Whatever the reply names, nothing may be
// written outside the project folder: not beside it, not through a link in it
// that leads out, not into the configuration.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "workspace/project_manager.hpp"
#include "projects/spending.hpp"
#include "base/text.hpp"
#include "fuzz_support.hpp"

using namespace vintrel;
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using token_t = net::as_tuple_t<net::use_awaitable_t<>>;
constexpr token_t token{};

namespace {
struct World {
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::string answer;  // the stand-in service's next answer body
  std::unique_ptr<ProjectManager> manager;
  fs::path outside;

  World() {
    const fs::path base = fuzz::make_base_dir("reply");
    outside = base / "outside";
    set_resource_dir(VINTREL_FUZZ_RESOURCE_DIR);
    fs::create_directories(projects_root());
    manager = std::make_unique<ProjectManager>(projects_root(), "/nonexistent/python3");
    const std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/v1";
    manager->ai.client = std::make_shared<ChatClient>("fuzz-key", url);
    manager->ai.model = "stand-in";
    net::co_spawn(ioc, serve(), net::detached);
  }

  net::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(token);
      if (ec) co_return;
      beast::tcp_stream stream(std::move(socket));
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      auto [rec, n] = co_await http::async_read(stream, buffer, req, token);
      if (rec) continue;
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.keep_alive(false);
      res.body() = answer;
      res.prepare_payload();
      co_await http::async_write(stream, res, token);  // a failed write is the client's loss
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
  }
};

// Every file and link under `dir`, links not followed.
std::set<fs::path> entries_under(const fs::path& dir) {
  std::set<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.insert(it->path());
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  std::error_code ec;
  fs::remove_all(projects_root(), ec);
  fs::remove_all(world.outside, ec);
  fs::create_directories(world.outside);
  const fs::path project = projects_root() / "demo";
  fs::create_directories(project / "pkg");
  fuzz::write_bytes(project / "main.py", "print('hi')\n");
  fs::create_directory_symlink(world.outside, project / "lnkout");
  fs::create_directory_symlink("../../outside", project / "pkg" / "up");
  // The spending ledger is the one configuration file a generation writes.
  const fs::path ledger = spending_ledger_path(projects_root());
  auto config_before = entries_under(config_dir());
  config_before.erase(ledger);

  const std::string content(reinterpret_cast<const char*>(data), size);
  json answer = {{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})},
                 {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 20}}}};
  world.answer = answer.dump(-1, ' ', false, json::error_handler_t::replace);

  std::vector<std::string> sent;
  const LogFn log = [&sent](std::string m) -> net::awaitable<void> {
    sent.push_back(std::move(m));
    co_return;
  };
  json name = "demo";
  try {
    fuzz::run_to_end(world.ioc, world.manager->create_or_update_project("make it", json(""), name, log));
  } catch (const std::exception&) {
    // Reported on the channel as a backend error; the files are what matters here.
  }

  if (!entries_under(world.outside).empty()) std::abort();          // written through a link
  auto config_after = entries_under(config_dir());
  config_after.erase(ledger);
  if (config_after != config_before) std::abort();                  // configuration touched
  for (const auto& e : fs::directory_iterator(projects_root()))
    if (e.path().filename() != "demo") std::abort();                 // beside the project
  for (const auto& m : sent)
    if (!is_valid_utf8(m)) std::abort();
  return 0;
}
