// Checks and plumbing shared by the route groups.
#include <cstdint>
#include <iostream>

#include "base/json_limits.hpp"
#include "base/ascii_json.hpp"
#include "base/text.hpp"
#include "web/http/guard.hpp"
#include "web/routes/route_answers.hpp"

namespace vintrel {

namespace {
// The view points into the request's own header storage, so it must not outlive the request. An
// absent header gives nullopt, which the checks treat differently from an empty one.
template <class Key>
std::optional<std::string_view> header_value(const Request& req, Key key) {
  auto it = req.find(key);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}
}  // namespace

RouteAnswer refusal(unsigned status, const std::string& detail) { return RouteAnswer{status, json{{"detail", detail}}}; }

bool is_json_content_type(std::string_view content_type) {
  // Without a ";" the position is npos and substr takes the whole value. "Application/JSON ;
  // charset=utf-8" is cut, trimmed and lowered to "application/json".
  const auto semi = content_type.find(';');
  return ascii_lower(trim_ascii(content_type.substr(0, semi), " \t")) == "application/json";
}

std::optional<RouteAnswer> check_state_changing_request(std::optional<std::string_view> origin,
                                                        std::optional<std::string_view> sec_fetch_site,
                                                        std::optional<std::string_view> content_type,
                                                        bool takes_body,
                                                        const std::vector<std::string>& allowed_hosts) {
  // An absent Origin or Sec-Fetch-Site passes, so clients that send neither are still served; an
  // absent Content-Type on a route with a body does not.
  if (origin && !origin_allowed(allowed_hosts, *origin)) return refusal(403, "Origin not allowed");
  if (sec_fetch_site) {
    const std::string site = ascii_lower(trim_ascii(*sec_fetch_site, " \t"));
    if (site != "same-origin" && site != "none") return refusal(403, "Cross-site request refused");
  }
  if (takes_body && !(content_type && is_json_content_type(*content_type)))
    return refusal(415, "Content-Type must be application/json");
  return std::nullopt;
}

std::optional<json> parse_object_body(std::string_view body) {
  json value = parse_json_or_discarded(body);
  // Valid JSON such as [1] or "x" is refused too, so routes can look up members without testing
  // the type first.
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

Response to_response(const Request& req, const RouteAnswer& answer) {
  return json_response(req, static_cast<http::status>(answer.status), answer.body);
}

// The captures live in the returned handler, not in the coroutine's frame, so the handler and the
// context must both outlive the awaitable it gives.
Router::Handler make_route(http::verb method, BodyKind body_kind, AsyncRoute route) {
  // Just these two verbs get the checks, so a route that changes state has to be registered under
  // one of them.
  const bool state_changing = method == http::verb::post || method == http::verb::delete_;
  return [state_changing, body_kind, route = std::move(route)](RequestContext& ctx) -> net::awaitable<Response> {
    const Request& req = ctx.request;
    if (state_changing) {
      if (auto refused = check_state_changing_request(
              header_value(req, http::field::origin), header_value(req, std::string_view("Sec-Fetch-Site")),
              header_value(req, http::field::content_type), body_kind == BodyKind::json_object,
              ctx.server.allowed_hosts)) {
        co_return to_response(req, *refused);
      }
    }
    // The body lives in this coroutine's frame, so the reference handed to the route stays valid
    // while the route is suspended.
    json body;
    if (body_kind == BodyKind::json_object) {
      // The nesting is measured on the raw text, before the parser sees it, so text nested too
      // deeply is refused without being parsed.
      if (!json_nesting_within(req.body()))
        co_return to_response(req, refusal(422, JsonTooDeep().what()));
      auto parsed = parse_object_body(req.body());
      if (!parsed) co_return to_response(req, refusal(422, "Request body must be a JSON object"));
      body = std::move(*parsed);
    }
    // A failure the route did not expect still answers with its reason in
    // "detail" (a full disk, a damaged seal key, a file without permission),
    // and is also printed on the console.
    std::optional<Response> res;
    std::string failure;
    try {
      res.emplace(co_await route(ctx, body));
    } catch (const std::exception& e) {
      failure = e.what();
      std::cerr << req.method_string() << " " << req.target() << ": " << failure << std::endl;
    }
    // The response is missing only when the route threw. An exception with an empty message gets
    // the general text instead; one not derived from std::exception is not caught above and goes
    // on to the caller.
    if (!res) co_return to_response(req, refusal(500, failure.empty() ? "Internal Server Error" : failure));
    co_return std::move(*res);
  };
}

void add_route(Router& router, http::verb method, std::string pattern, BodyKind body_kind, SyncRoute route) {
  // The plain function runs inside a coroutine, so what it throws comes out at the co_await in
  // make_route and is answered there like the failure of an asynchronous route.
  AsyncRoute async = [route = std::move(route)](RequestContext& ctx, const json& body) -> net::awaitable<Response> {
    co_return route(ctx, body);
  };
  router.add(method, std::move(pattern), make_route(method, body_kind, std::move(async)));
}

void add_async_route(Router& router, http::verb method, std::string pattern, BodyKind body_kind, AsyncRoute route) {
  router.add(method, std::move(pattern), make_route(method, body_kind, std::move(route)));
}

}  // namespace vintrel
