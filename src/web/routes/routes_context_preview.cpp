// What a generation would send, shown before the user sends it: the files
// that go along (and those named only), an estimate of the input tokens, and
// a price range from the active provider's prices. It goes through the same
// selection as the generation itself, so the preview and the request agree.
#include <cmath>
#include <cstdio>

#include "workspace/project_manager.hpp"
#include "files/containment.hpp"
#include "generation/generation_steps.hpp"
#include "files/safe_files.hpp"
#include "generation/source_context.hpp"
#include "web/routes/project_paths.hpp"
#include "web/routes/route_answers.hpp"

namespace fs = std::filesystem;

namespace vintrel {
namespace {

double price_per_million(const json& record, const char* name) {
  auto it = record.find(name);
  return it != record.end() && it->is_number() ? it->get<double>() : 0.0;
}

double dollars(long long tokens_in, long long tokens_out, const json& record) {
  const double value = static_cast<double>(tokens_in) / 1e6 * price_per_million(record, "cost_input") +
                       static_cast<double>(tokens_out) / 1e6 * price_per_million(record, "cost_output");
  // Six decimals, as the cost account keeps them.
  return std::round(value * 1e6) / 1e6;
}

}  // namespace

namespace routes {

RouteAnswer context_preview(const ProjectManager& manager, const std::string& name, const json& body) {
  const auto folder = project_folder_of(manager, name);
  if (!folder) return refusal(403, "Access denied");
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return refusal(404, "Project not found");
  const auto text_member = [&](const char* member) -> std::optional<std::string> {
    auto it = body.find(member);
    if (it == body.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto prompt = text_member("prompt");
  const auto context = text_member("context");
  if (!prompt || !context) return refusal(422, "'prompt' and 'context' must be text");

  const json& record = manager.ai.settings;
  SourcePlan plan;
  try {
    // plan_sources checks first that the project folder does not lead out
    // of the projects root.
    plan = plan_sources(manager.root, *folder, name, *prompt, *context, record, SourceOptions{true, {}});
  } catch (const AccessDenied&) {
    return refusal(403, "Access denied");
  } catch (const std::exception& e) {
    return refusal(422, e.what());
  }
  const SourceSelection& s = plan.selection;
  const TokenLimits limits = provider_token_limits(record);
  json files = json::array();
  for (const auto& f : s.files) files.push_back(json{{"path", f.path}, {"size", f.size}, {"tokens", f.tokens}});
  json left_out = json::array();
  for (const auto& f : s.left_out) left_out.push_back(json{{"path", f.path}, {"size", f.size}, {"reason", f.reason}});
  // The reply writes whole files: at the least the largest file likely to
  // change, at the most what the model can write in one reply.
  const long long reply_high = limits.output_limit;
  const long long reply_low = std::min(reply_high, std::max<long long>(200, s.largest_change_tokens));
  return RouteAnswer{200, json{{"files", std::move(files)},
                               {"left_out", std::move(left_out)},
                               {"input_tokens", s.input_tokens},
                               {"context_limit", limits.context_limit},
                               {"output_limit", limits.output_limit},
                               {"reply_tokens_low", reply_low},
                               {"reply_tokens_high", reply_high},
                               {"price_low", dollars(s.input_tokens, reply_low, record)},
                               {"price_high", dollars(s.input_tokens, reply_high, record)},
                               {"warning", s.warning},
                               {"refusal", s.refusal}}};
}

}  // namespace routes

void register_context_preview_routes(Router& router) {
  add_route(router, http::verb::post, "/api/projects/{name}/context_preview", BodyKind::json_object,
            [](RequestContext& ctx, const json& body) {
              return to_response(ctx.request, routes::context_preview(ctx.manager, ctx.param("name"), body));
            });
}

}  // namespace vintrel
