// What a first start needs: whether the page should show its guide, whether
// the active provider can be used without a key, and the model servers that
// answer on this machine.
//
//   GET  /api/setup         {"guide", "providers_with_key", "local_provider_tested",
//                            "active_provider", "active_has_key", "active_is_local"}
//   POST /api/local-models  {"ports": [...probed], "servers": [{"port", "base_url", "models"}]}
//
// The probe only ever asks 127.0.0.1 on the ports of local_model_ports(); the
// request body carries nothing that is used.
#include "workspace/project_manager.hpp"
#include "providers/ai_provider.hpp"
#include "providers/local_models.hpp"
#include "providers/provider_registry.hpp"
#include "web/routes/route_answers.hpp"

namespace vintrel {
namespace {

bool has_stored_key(const json& record) {
  auto it = record.find("api_key");
  return it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// A key the provider would send: a set api_key_env variable or a stored key
// (one that no longer opens still counts: the user has entered one).
bool provider_has_key(const json& record) {
  if (!record.is_object()) return false;
  try {
    return !provider_api_key(record).empty();
  } catch (const std::exception&) {
    return has_stored_key(record);
  }
}

json setup_state(const ProjectManager& manager) {
  const json registry = load_providers();
  json with_key = json::array();
  for (const auto& [id, record] : registry.items())
    if (provider_has_key(record)) with_key.push_back(id);
  const std::optional<std::string> tested = tested_local_provider();
  const AIProvider& ai = manager.ai;
  bool active_has_key = false;
  if (ai.provider_name)
    for (const auto& id : with_key)
      if (id == *ai.provider_name) active_has_key = true;
  const auto base_url = provider_base_url(ai.settings);
  return json{{"guide", with_key.empty() && !tested},
              {"providers_with_key", std::move(with_key)},
              {"local_provider_tested", tested ? json(*tested) : json(nullptr)},
              {"active_provider", ai.provider_name ? json(*ai.provider_name) : json(nullptr)},
              {"active_has_key", active_has_key},
              {"active_is_local", base_url && is_loopback_url(*base_url)}};
}

}  // namespace

void register_setup_routes(Router& router) {
  add_route(router, http::verb::get, "/api/setup", BodyKind::none, [](RequestContext& ctx, const json&) {
    return json_response(ctx.request, http::status::ok, setup_state(ctx.manager));
  });
  add_async_route(router, http::verb::post, "/api/local-models", BodyKind::json_object,
                  [](RequestContext& ctx, const json&) -> net::awaitable<Response> {
                    std::vector<unsigned short> ports = local_model_ports();
                    const std::vector<LocalServer> servers = co_await find_local_model_servers(ports);
                    json found = json::array();
                    for (const auto& s : servers)
                      found.push_back(json{{"port", s.port}, {"base_url", s.base_url}, {"models", s.models}});
                    json body = json{{"ports", ports}, {"servers", std::move(found)}};
                    co_return json_response(ctx.request, http::status::ok, body);
                  });
}

}  // namespace vintrel
