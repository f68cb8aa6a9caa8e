// The HTTP server: listener, one coroutine per connection, static files,
// routes and the WebSocket command channel, and the orderly stop.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "web/http/router.hpp"

namespace vintrel {

class ProjectManager;

// The assembled HTTP application.
struct App {
  std::string title;
  Router router;
  std::filesystem::path static_dir;
  bool assets_in_memory = false;  // no resource directory: the copies built into the executable
  ProjectManager* manager = nullptr;
  ServerInfo info;
};

// Builds the application: the route table and the static folder. Throws
// std::runtime_error naming the folder when the static folder is missing.
void assemble_app(App& app);

class Server {
 public:
  Server(net::io_context& ioc, App& app);

  // Binds and listens; throws std::system_error with the reason.
  void listen(const std::string& host, unsigned short port);
  // Starts accepting connections.
  void start();
  // Stops accepting, closes every connection, runs the shutdown hooks and
  // stops the event loop.
  void shutdown();
  // Work to finish before the loop stops (for example stopping programs).
  void add_shutdown_hook(std::function<net::awaitable<void>()> hook) { hooks_.push_back(std::move(hook)); }

 private:
  net::awaitable<void> accept_loop();
  net::awaitable<void> session(net::ip::tcp::socket socket);
  net::awaitable<void> run_shutdown();
  std::uint64_t track(std::function<void()> closer);
  void untrack(std::uint64_t id);
  void untrack_now(std::uint64_t& id);

  net::io_context& ioc_;
  App& app_;
  net::ip::tcp::acceptor acceptor_;
  std::map<std::uint64_t, std::function<void()>> connections_;
  std::uint64_t next_id_ = 1;
  std::vector<std::function<net::awaitable<void>()>> hooks_;
  bool stopping_ = false;
  // Connections being served (HTTP and WebSocket) and how many may be.
  std::size_t active_sessions_ = 0;
  std::size_t max_connections_;
};

}  // namespace vintrel
