/*
 * Builds the list of Host values that name this server and compares request headers with it. Both
 * sides are lowered to ASCII lower case, so plain string equality is enough. The Origin check
 * strips the scheme and then reuses the Host check, which keeps the two in agreement.
 */
#include "web/http/guard.hpp"

#include <algorithm>

namespace vintrel {
namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_loopback_host(const std::string& h) {
  return h == "127.0.0.1" || h == "localhost" || h == "::1" || h == "[::1]";
}

// IPv6 literals appear in Host headers between brackets.
std::string host_form(const std::string& address) {
  // A colon marks an IPv6 address; finding one also proves the text is not empty, so front() is
  // valid.
  if (address.find(':') != std::string::npos && address.front() != '[') return "[" + address + "]";
  return address;
}
}  // namespace

std::vector<std::string> allowed_host_values(const std::string& configured_host, unsigned short port,
                                             const std::vector<std::string>& local_addresses) {
  std::vector<std::string> names = {"127.0.0.1", "localhost", "[::1]"};
  const std::string host = lower(configured_host);
  // An empty configured host is treated like an any-address.
  if (host == "0.0.0.0" || host == "::" || host == "[::]" || host.empty()) {
    for (const auto& a : local_addresses) names.push_back(host_form(lower(a)));
  } else if (!is_loopback_host(host)) {
    names.push_back(host_form(host));
  }
  std::vector<std::string> values;
  for (const auto& n : names) {
    const std::string with_port = n + ":" + std::to_string(port);
    // Interface addresses may repeat the loopback names, so duplicates are dropped here.
    if (std::find(values.begin(), values.end(), with_port) == values.end()) values.push_back(with_port);
    if (port == 80 && std::find(values.begin(), values.end(), n) == values.end()) values.push_back(n);
  }
  return values;
}

bool host_allowed(const std::vector<std::string>& allowed, std::string_view host_header) {
  const std::string h = lower(host_header);
  return std::find(allowed.begin(), allowed.end(), h) != allowed.end();
}

bool origin_allowed(const std::vector<std::string>& allowed, std::string_view origin) {
  const std::string o = lower(origin);
  constexpr std::string_view scheme = "http://";
  if (o.size() <= scheme.size() || o.compare(0, scheme.size(), scheme) != 0) return false;
  return host_allowed(allowed, std::string_view(o).substr(scheme.size()));
}

}  // namespace vintrel
