// Checks of settings and provider records sent by the page, made before
// anything is written, so that a typing slip cannot leave a settings file the
// next start refuses or a provider that no request can reach.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/vocabulary.hpp"

namespace vintrel {

// The refusal text for a settings body, or nullopt when it may be saved:
// PORT (any case of the key) a whole number from 0 to 65535, as a JSON
// integer or as decimal text; BROWSER one of default, chrome, firefox, edge.
// Members the body lacks are not checked.
std::optional<std::string> app_settings_problem(const json& body);

// Whether `url` is an absolute http:// or https:// URL with a host.
bool is_http_url(std::string_view url);

// The refusal text for a provider body whose base_url is present, not null,
// not empty and not an http(s) URL with a host, or whose "stream" (ask for
// streamed replies) is present and neither true, false nor null; nullopt
// otherwise.
std::optional<std::string> provider_problem(const json& body);

}  // namespace vintrel
