// The command channel: one WebSocket connection of "/ws/logs".
#pragma once
#include <boost/beast/core/tcp_stream.hpp>
#include <functional>

#include "web/http/http_messages.hpp"

namespace vintrel {

class ProjectManager;

// Accepts the WebSocket upgrade carried by `req` and serves the connection
// until the client goes or sends something that is not a JSON object.
// `on_close_ready` receives a function that closes the connection at once
// (used when the server shuts down).
net::awaitable<void> run_command_channel(beast::tcp_stream stream, Request req, ProjectManager& manager,
                                         std::function<void(std::function<void()>)> on_close_ready);

}  // namespace vintrel
