// Plumbing shared by the route groups: turning route answers into HTTP
// answers, and wrapping handlers with the checks of state-changing requests.
#pragma once
#include <functional>

#include "web/http/router.hpp"
#include "web/routes/routes.hpp"

namespace vintrel {

// Builds the JSON answer of a route.
Response to_response(const Request& req, const RouteAnswer& answer);

// How a route takes its request body.
enum class BodyKind {
  none,         // no body is read
  json_object,  // the body must be a JSON object (415 without application/json, 422 otherwise)
};

// A synchronous route: gets the context and, for BodyKind::json_object, the
// parsed body (null otherwise).
using SyncRoute = std::function<Response(RequestContext&, const json& body)>;

// An asynchronous route, for handlers that start work on the event loop.
using AsyncRoute = std::function<net::awaitable<Response>(RequestContext&, const json& body)>;

// Wraps a route for the router. POST and DELETE routes first pass
// check_state_changing_request; routes with a JSON body then get it parsed.
Router::Handler make_route(http::verb method, BodyKind body_kind, AsyncRoute route);

// Registers a route with make_route.
void add_route(Router& router, http::verb method, std::string pattern, BodyKind body_kind, SyncRoute route);
void add_async_route(Router& router, http::verb method, std::string pattern, BodyKind body_kind, AsyncRoute route);

}  // namespace vintrel
