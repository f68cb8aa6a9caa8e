// What the server's connections (HTTP and WebSocket) share for their socket
// work: the names, and the completion token that gives an error back as a
// value instead of throwing it.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "web/http/http_messages.hpp"

namespace vintrel {
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using token_t = net::as_tuple_t<net::use_awaitable_t<>>;
inline constexpr token_t token{};
}  // namespace vintrel
