// The server's state as the page shows it after a load or a reconnect: the
// version, the active provider and model, and which projects have a running
// program since when, which projects wait on the model (a generation or a
// fix loop's generation) and which run a fix loop.
#include "workspace/project_manager.hpp"
#include "projects/records.hpp"
#include "web/routes/route_answers.hpp"

namespace vintrel {
namespace {

json server_status(const ProjectManager& manager) {
  json running = json::array();
  // active_processes is ordered by name (byte order, which is code point order).
  for (const auto& [name, child] : manager.active_processes) {
    json started = nullptr;
    if (auto feed = manager.run_feeds.find(name); feed != manager.run_feeds.end()) {
      LocalTime t = feed->second->started();
      t.microsecond = 0;
      started = iso_time(t);
    }
    running.push_back(json{{"project", name}, {"started", std::move(started)}});
  }
  const AIProvider& ai = manager.ai;
  return json{{"version", VERSION},
              {"active_provider", ai.provider_name ? json(*ai.provider_name) : json(nullptr)},
              {"active_model", ai.model ? json(*ai.model) : json(nullptr)},
              {"running", std::move(running)},
              {"generating", manager.generating_projects()},
              {"fix_loops", manager.fix_loop_projects()},
              {"background", manager.background_projects()}};
}

}  // namespace

void register_status_routes(Router& router) {
  add_route(router, http::verb::get, "/api/status", BodyKind::none, [](RequestContext& ctx, const json&) {
    return json_response(ctx.request, http::status::ok, server_status(ctx.manager));
  });
}

}  // namespace vintrel
