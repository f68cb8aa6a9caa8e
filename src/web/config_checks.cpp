/*
 * Judges JSON settings and gives back the first problem as text, or nothing when they pass. One
 * entry point looks at application settings, the other at provider settings, and each leaves the
 * details to small predicates. The checks only read their input and keep no state, so they can run
 * in any order.
 */
#include "web/config_checks.hpp"

#include <cctype>

#include "agent/source_context.hpp"
#include "agent/startup.hpp"

namespace vintrel {

namespace {
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool port_ok(const json& v) {
  if (v.is_number_unsigned()) return v.get<unsigned long long>() <= 65535;
  // Negative numbers are stored as signed and get refused here. A float such as 8080.0 matches
  // neither number test and is refused too.
  if (v.is_number_integer()) return v.get<long long>() >= 0 && v.get<long long>() <= 65535;
  if (v.is_string()) return parse_port(v.get<std::string>()).has_value();
  return false;
}

bool browser_ok(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s == "default" || s == "chrome" || s == "firefox" || s == "edge";
}
}  // namespace

std::optional<std::string> app_settings_problem(const json& body) {
  for (const auto& [key, value] : body.items()) {
    // Folding the key means "port" and "Port" are held to the same rule as "PORT". Other keys pass
    // unchecked.
    const std::string name = upper(key);
    if (name == "PORT" && !port_ok(value)) return "PORT must be a whole number from 0 to 65535";
    if (name == "BROWSER" && !browser_ok(value)) return "BROWSER must be one of: default, chrome, firefox, edge";
  }
  return std::nullopt;
}

bool is_http_url(std::string_view url) {
  std::size_t scheme_end = 0;
  const std::string lower_start = [&] {
    std::string s(url.substr(0, 8));
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }();
  if (lower_start.rfind("http://", 0) == 0)
    scheme_end = 7;
  else if (lower_start.rfind("https://", 0) == 0)
    scheme_end = 8;
  else
    return false;
  // Bytes from 0x80 up pass, so non-ASCII text is not refused here.
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;  // no blanks or control characters
  std::string_view rest = url.substr(scheme_end);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Cutting at the last "@" drops user information: "user:pw@host:80" leaves "host:80", so the
  // colon in the password is not taken for the port separator.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    // An IPv6 address without brackets fails: "fe80::1" splits into host "fe80" and port ":1",
    // whose colon is not a digit.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  for (const char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> provider_problem(const json& body) {
  if (std::string limits = token_limits_problem(body); !limits.empty()) return limits;
  if (auto stream = body.find("stream"); stream != body.end() && !stream->is_null() && !stream->is_boolean())
    return "stream must be true or false";
  auto url = body.find("base_url");
  // An absent, null or empty base_url counts as not set and is accepted.
  if (url == body.end() || url->is_null()) return std::nullopt;
  if (url->is_string() && (url->get_ref<const std::string&>().empty() || is_http_url(url->get<std::string>())))
    return std::nullopt;
  return "base_url must be an http:// or https:// URL";
}

}  // namespace vintrel
