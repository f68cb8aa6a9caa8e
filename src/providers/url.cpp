/*
 * Splits a URL from the outside in: scheme first, then fragment, authority and tail, and the
 * authority into userinfo, host and port. Each step narrows a view of the caller's text, and parts
 * are copied into the result as they are found. One failed check discards the whole result.
 */
#include "providers/url.hpp"

#include <algorithm>
#include <cctype>

#include "base/text.hpp"

namespace vintrel {

std::optional<Url> parse_url(std::string_view text, bool allow_no_scheme) {
  Url url;
  std::string_view rest = text;
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    const std::string scheme = ascii_lower(std::string(rest.substr(0, p)));
    if (scheme == "https")
      url.https = true;
    else if (scheme != "http")
      return std::nullopt;
    rest.remove_prefix(p + 3);
  } else if (!allow_no_scheme) {
    return std::nullopt;
  }
  if (auto f = rest.find('#'); f != std::string_view::npos) rest = rest.substr(0, f);
  // npos is the largest value, so min picks whichever delimiter comes first: "h?x=/a" ends its
  // authority at 1, not 4. With neither, the whole rest is authority.
  const size_t auth_end = std::min(rest.find('/'), rest.find('?'));
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  // The last "@" splits, so "a@b@host" gives userinfo "a@b".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty()) return std::nullopt;
  for (char c : url.host)
    if (std::isspace(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) < 0x20 || c == '/' || c == '\\')
      return std::nullopt;
  url.host = ascii_lower(url.host);
  if (port.empty()) {
    url.port = url.https ? "443" : "80";
  } else {
    // Five digits at most keep stoi from overflowing.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return std::nullopt;
    // Rewriting the number drops leading zeros: "0443" becomes "443", which default_port()
    // compares as text.
    url.port = std::to_string(n);
  }
  const auto q = tail.find('?');
  url.path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) url.query = std::string(tail.substr(q + 1));
  // The fragment is already cut off, so blanks there do not matter.
  for (char c : tail)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  return url;
}

}  // namespace vintrel
