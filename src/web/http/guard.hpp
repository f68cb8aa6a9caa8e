// Who may talk to the server. The program has no login, so it accepts only
// requests whose Host header names this server (against DNS rebinding) and,
// where a browser says where a request comes from, only its own page.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vintrel {

// Host header values that name this server: 127.0.0.1, localhost and [::1]
// with the port; when the configured host is not a loopback address, that
// host too; for an any-address (0.0.0.0 or ::), each of `local_addresses`.
// All lower case. When the port is 80, each value is also allowed without it.
std::vector<std::string> allowed_host_values(const std::string& configured_host, unsigned short port,
                                             const std::vector<std::string>& local_addresses);
// Addresses of this machine's interfaces (IPv4 dotted, IPv6 without brackets).
std::vector<std::string> local_interface_addresses();

// Whether a Host header value is one of the allowed values (case-insensitive,
// whole-string comparison).
bool host_allowed(const std::vector<std::string>& allowed, std::string_view host_header);
// Whether an Origin header value is exactly "http://" plus one of the allowed
// host values (case-insensitive, whole string). "null" never passes.
bool origin_allowed(const std::vector<std::string>& allowed, std::string_view origin);

}  // namespace vintrel
