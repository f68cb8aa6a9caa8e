/*
 * Builds JSON answers and routes requests to their handlers. Dispatch separates the query from the
 * path, splits the path into segments and tries the routes in the order they were added. The first
 * route that fits both path and method runs, with its decoded parameters gathered in a
 * RequestContext. When none runs, the answer is a JSON error built by the same helpers that
 * handlers can use.
 */
#include "web/http/http_messages.hpp"
#include "web/http/router.hpp"

namespace vintrel {

// The replace handler matters because the library's default throws on invalid UTF-8, which would
// turn one bad byte into a failed answer.
std::string dump_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

http::response<http::string_body> make_json_response(unsigned version, bool keep_alive, http::status status,
                                                     const json& body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "application/json");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(keep_alive);
  res.body() = dump_json(body);
  // Must follow the body assignment, since it sets Content-Length from the body's size.
  res.prepare_payload();
  return res;
}

Response json_response(const Request& req, http::status status, const json& body) {
  return make_json_response(req.version(), req.keep_alive(), status, body);
}

Response error_response(const Request& req, http::status status, const std::string& detail) {
  return json_response(req, status, json{{"detail", detail}});
}


std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // The "<=" lets an empty query take one harmless pass; after the last part, start becomes size +
  // 1 and the loop ends.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view part = query.substr(start, end - start);
    if (!part.empty()) {
      // Only the first "=" separates, so "a=b=c" gives "a" and "b=c". Without one, as in "flag",
      // substr takes the whole part as the key and the value is empty.
      const size_t eq = part.find('=');
      auto key = percent_decode(part.substr(0, eq), true);
      auto value = eq == std::string_view::npos ? std::optional<std::string>{""} : percent_decode(part.substr(eq + 1), true);
      if (key && value) out.emplace_back(std::move(*key), std::move(*value));
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::string> RequestContext::query_param(const std::string& name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

std::string RequestContext::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string{} : it->second;
}

namespace {
// Empty segments are kept: "/a/b/" gives "a", "b" and "", so it does not match a route for "/a/b".
// The path "/" gives one empty segment.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  size_t start = 1;  // skip the leading "/"
  if (path.empty() || path[0] != '/') start = 0;
  while (true) {
    size_t end = path.find('/', start);
    segments.emplace_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return segments;
}
}  // namespace

void Router::add(http::verb method, std::string pattern, Handler handler) {
  routes_.push_back(Route{method, split_path(pattern), std::move(handler)});
}

net::awaitable<Response> Router::dispatch(const Request& req, ProjectManager& manager, const ServerInfo& server) const {
  std::string_view target = req.target();
  std::string_view path = target, query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  const std::vector<std::string> segments = split_path(path);
  bool path_known = false;
  for (const Route& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    // Fresh for each route, so values captured by a route that failed halfway don't reach the next
    // one.
    std::map<std::string, std::string> params;
    bool match = true;
    for (size_t i = 0; i < segments.size() && match; ++i) {
      const std::string& pat = route.segments[i];
      // The size test makes "{}" a literal segment, as it has no name to store under.
      if (pat.size() > 2 && pat.front() == '{' && pat.back() == '}') {
        auto decoded = percent_decode(segments[i]);
        // An empty segment or one that cannot be decoded rules out this route only; later routes
        // are still tried.
        if (!decoded || segments[i].empty()) {
          match = false;
        } else {
          params[pat.substr(1, pat.size() - 2)] = std::move(*decoded);
        }
      } else if (pat != segments[i]) {
        match = false;
      }
    }
    if (!match) continue;
    // Remembered before the method is compared, so that a path that fits under another method ends
    // in 405 and not 404.
    path_known = true;
    if (route.method != req.method()) continue;
    // The context lives in this coroutine's frame, so the reference the handler receives stays
    // valid while it is awaited, but not after it completes.
    RequestContext ctx{req, std::move(params), parse_query(query), manager, server};
    co_return co_await route.handler(ctx);
  }
  if (path_known) co_return error_response(req, http::status::method_not_allowed, "Method Not Allowed");
  co_return error_response(req, http::status::not_found, "Not Found");
}

}  // namespace vintrel
