// Route table of the HTTP application: method + path pattern -> handler.
//
// Patterns are split on "/"; a segment "{name}" matches one whole segment of
// the request path and hands it, percent-decoded, to the handler as a path
// parameter. A request path is split before decoding, so an encoded "/" stays
// inside its parameter (where the project-name rule refuses it).
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "web/http/http_messages.hpp"

namespace vintrel {

class ProjectManager;

// What the server knows of itself: the HOST setting, the port it listens on,
// and the Host header values that name it.
struct ServerInfo {
  std::string host;
  unsigned short port = 0;
  std::vector<std::string> allowed_hosts;  // lower case, "name:port" forms
};

struct RequestContext {
  const Request& request;
  std::map<std::string, std::string> params;                // path parameters, decoded
  std::vector<std::pair<std::string, std::string>> query;  // query parameters, decoded
  ProjectManager& manager;
  const ServerInfo& server;

  // First value of a query parameter, if present.
  std::optional<std::string> query_param(const std::string& name) const;
  // Path parameter (empty when absent).
  std::string param(const std::string& name) const;
};

class Router {
 public:
  using Handler = std::function<net::awaitable<Response>(RequestContext&)>;

  void add(http::verb method, std::string pattern, Handler handler);

  // Finds the handler for the request and runs it. A path that no route knows
  // gets 404 {"detail": "Not Found"}; a known path with another method gets
  // 405 {"detail": "Method Not Allowed"}.
  net::awaitable<Response> dispatch(const Request& req, ProjectManager& manager, const ServerInfo& server) const;

 private:
  struct Route {
    http::verb method;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// Splits "a=1&b=2" into decoded pairs (malformed pairs are skipped).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace vintrel
