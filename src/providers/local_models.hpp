// Finding OpenAI-compatible model servers on this machine, and what the page
// needs to guide a first start.
//
// The probe asks GET http://127.0.0.1:{port}/v1/models on each port of the
// list, all at once, each within a short time limit, and reads at most
// PROBE_REPLY_LIMIT bytes of JSON (with the depth limits) from each. Only the
// loopback address is ever asked: no host comes from a request. The ports are
// the usual defaults of local model servers, or the comma-separated list in
// the environment variable VINTREL_LOCAL_MODEL_PORTS when it is set.
//
// The first-start state: the guide is shown until some provider has a key
// (stored, or named by a set api_key_env) or a provider on a loopback address
// has passed the Test; the latter is remembered in {config}/setup.json as
// {"local_provider_tested": "<id>"}.
#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/vocabulary.hpp"

namespace vintrel {

inline constexpr const char* LOCAL_MODEL_PORTS_VARIABLE = "VINTREL_LOCAL_MODEL_PORTS";
inline constexpr std::size_t PROBE_REPLY_LIMIT = 1024 * 1024;
inline constexpr std::size_t PROBE_MODELS_LIMIT = 200;
inline constexpr std::chrono::milliseconds PROBE_TIME_LIMIT{1500};

// The ports to probe: the environment's list when set (entries that are not
// ports are left out), else the defaults.
std::vector<unsigned short> local_model_ports();

// What one port answered.
struct LocalServer {
  unsigned short port = 0;
  std::string base_url;             // "http://127.0.0.1:{port}/v1"
  std::vector<std::string> models;  // model ids, in the server's order
};

// The model ids of a /v1/models answer ({"data": [{"id": ...}, ...]}, or a
// bare list), at most PROBE_MODELS_LIMIT, each valid UTF-8 without control
// characters and at most 200 bytes; nullopt when the text is not such an
// answer.
std::optional<std::vector<std::string>> models_from_listing(std::string_view body);

// Probes the ports at once; gives the servers that answered with a model
// listing, in the order of `ports`.
net::awaitable<std::vector<LocalServer>> find_local_model_servers(std::vector<unsigned short> ports,
                                                                  std::chrono::milliseconds time_limit = PROBE_TIME_LIMIT);

// Whether a URL's host is a loopback address (localhost, 127.0.0.0/8, ::1).
bool is_loopback_url(std::string_view url);

// The id of the loopback provider that last passed the Test, if any.
std::optional<std::string> tested_local_provider();
void remember_tested_local_provider(const std::string& id);

}  // namespace vintrel
