/*
 * Checks settings and provider records as JSON values and gives the text of the first problem
 * found, or nullopt. Nothing is changed or saved here, so a caller has to run these checks before
 * it writes.
 */
#include "web/routes/config_checks.hpp"
#include "providers/url.hpp"

#include <cctype>

#include "generation/source_context.hpp"
#include "settings/startup.hpp"

namespace vintrel {

namespace {
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool port_ok(const json& v) {
  // A number written as 80.0 is held as floating point, so it passes neither integer test and is
  // refused.
  if (v.is_number_unsigned()) return v.get<unsigned long long>() <= 65535;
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
    // Keys are compared in upper case, so "port" and "Port" are both checked, even when one body
    // holds both.
    const std::string name = upper(key);
    if (name == "PORT" && !port_ok(value)) return "PORT must be a whole number from 0 to 65535";
    if (name == "BROWSER" && !browser_ok(value)) return "BROWSER must be one of: default, chrome, firefox, edge";
  }
  return std::nullopt;
}

bool is_http_url(std::string_view url) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
  // count as a control character.
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;  // no blanks or control characters
  // The same reading of the address as the model client's, so that what is
  // saved is what the client can reach.
  return parse_url(url).has_value();
}

std::optional<std::string> provider_problem(const json& body) {
  if (std::string limits = token_limits_problem(body); !limits.empty()) return limits;
  if (auto stream = body.find("stream"); stream != body.end() && !stream->is_null() && !stream->is_boolean())
    return "stream must be true or false";
  auto url = body.find("base_url");
  // An absent, null or empty base_url passes, so a provider can be saved without an address.
  if (url == body.end() || url->is_null()) return std::nullopt;
  if (url->is_string() && (url->get_ref<const std::string&>().empty() || is_http_url(url->get<std::string>())))
    return std::nullopt;
  return "base_url must be an http:// or https:// URL";
}

}  // namespace vintrel
