// Addresses of model services and proxies: http and https URLs taken apart.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vintrel {

// An http or https URL in parts; the host is in lower case and the port is
// always given (the scheme's default when the URL names none).
struct Url {
  bool https = false;
  std::string host;  // without brackets
  std::string port;
  std::string path;  // may be empty
  std::string query;
  std::string userinfo;

  bool is_ipv6() const { return host.find(':') != std::string::npos; }
  std::string host_for_header() const { return is_ipv6() ? "[" + host + "]" : host; }
  bool default_port() const { return port == (https ? "443" : "80"); }
  std::string authority() const { return host_for_header() + (default_port() ? "" : ":" + port); }
};

// Parses "scheme://[userinfo@]host[:port][/path][?query]" for http and https
// (with `allow_no_scheme`, also the same without "scheme://", as proxy
// settings are often written). Gives nullopt for another scheme, an empty or
// malformed host, a port outside 1-65535, or blanks or control characters in
// the path or query.
std::optional<Url> parse_url(std::string_view text, bool allow_no_scheme = false);

}  // namespace vintrel
