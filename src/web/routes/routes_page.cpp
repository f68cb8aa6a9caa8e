// The page itself ("/"), the readme download and the shutdown route.
#include <chrono>
#include <kainjow/mustache.hpp>

#include "settings/app_settings.hpp"
#include "settings/embedded_assets.hpp"
#include "base/platform.hpp"
#include "projects/records.hpp"
#include "providers/provider_registry.hpp"
#include "web/routes/route_answers.hpp"

namespace fs = std::filesystem;

namespace vintrel {
namespace routes {

std::string render_page(const std::string& template_text, const std::vector<std::string>& provider_ids,
                        const std::vector<std::pair<std::string, std::string>>& app_config,
                        const std::string& request_path) {
  using kainjow::mustache::data;
  kainjow::mustache::mustache page{template_text};
  if (!page.is_valid()) throw std::runtime_error("Page template does not parse: " + page.error_message());
  data values;
  data request;
  request.set("path", request_path);
  values.set("request", request);
  data providers{data::type::list};
  for (const auto& id : provider_ids) providers.push_back(data{id});
  values.set("providers", providers);
  values.set("version", std::string(VERSION));
  data config;
  for (const auto& [key, value] : app_config) config.set(key, value);
  values.set("app_config", config);
  std::string html = page.render(values);
  if (!page.is_valid()) throw std::runtime_error("Page template does not render: " + page.error_message());
  return html;
}

}  // namespace routes

namespace {

Response home(RequestContext& ctx) {
  // Read afresh on every request: the registry and the settings may have
  // changed since the last page load.
  const json registry = load_providers();
  std::vector<std::string> ids;
  if (registry.is_object())
    for (const auto& [id, record] : registry.items()) ids.push_back(id);
  const AppConfig config = load_app_config();
  const auto template_text = read_asset("templates/index.html");
  if (!template_text) throw std::runtime_error("Page template not found: " + (template_dir() / "index.html").string());
  const std::string path(ctx.request.target().substr(0, ctx.request.target().find('?')));
  http::response<http::string_body> res{http::status::ok, ctx.request.version()};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(ctx.request.keep_alive());
  res.body() = routes::render_page(*template_text, ids, config, path);
  res.prepare_payload();
  return res;
}

Response readme(RequestContext& ctx) {
  fs::path file = readme_file();
  std::error_code ec;
  if (!fs::exists(file, ec) && base_dir() != executable_dir()) {
    // An installed program keeps its data in a per-user folder that has no
    // README.md of its own: offer the one installed with its resources.
    if (auto text = read_asset("README.md")) {
      http::response<http::string_body> res{http::status::ok, ctx.request.version()};
      res.set(http::field::content_type, "text/markdown; charset=utf-8");
      res.set(http::field::content_disposition, "attachment; filename=\"README.md\"");
      res.set("X-Content-Type-Options", "nosniff");
      res.keep_alive(ctx.request.keep_alive());
      res.body() = std::move(*text);
      res.prepare_payload();
      return res;
    }
  }
  if (!fs::exists(file, ec))
    return json_response(ctx.request, http::status::ok, json{{"error", "README.md not found"}});
  http::file_body::value_type body;
  beast::error_code bec;
  body.open(path_to_utf8(file).c_str(), beast::file_mode::scan, bec);
  if (bec) throw std::system_error(bec, "cannot open " + path_to_utf8(file));
  const auto size = body.size();
  http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(body)),
                                      std::make_tuple(http::status::ok, ctx.request.version())};
  res.set(http::field::content_type, "text/markdown; charset=utf-8");
  res.set(http::field::content_disposition, "attachment; filename=\"README.md\"");
  res.set("X-Content-Type-Options", "nosniff");
  res.content_length(size);
  res.keep_alive(ctx.request.keep_alive());
  return res;
}

// Interrupts the own process the way Ctrl+C does, a moment after the answer
// has gone out: the interrupt closes every connection, this one included.
net::awaitable<void> interrupt_soon() {
  net::steady_timer timer(co_await net::this_coro::executor, std::chrono::milliseconds(100));
  co_await timer.async_wait(net::use_awaitable);
  raise_interrupt();
}

net::awaitable<Response> shutdown_server(RequestContext& ctx, const json&) {
  // The executor is fetched apart from the co_spawn call: GCC 12 mishandles
  // temporaries in a full expression that holds a co_await.
  auto executor = co_await net::this_coro::executor;
  net::co_spawn(executor, interrupt_soon(), [](std::exception_ptr e) {
    if (e) raise_interrupt();  // the timer failed: interrupt at once
  });
  co_return json_response(ctx.request, http::status::ok, json{{"status", "shutting down"}});
}

}  // namespace

void register_page_routes(Router& router) {
  add_route(router, http::verb::get, "/", BodyKind::none, [](RequestContext& ctx, const json&) { return home(ctx); });
  add_route(router, http::verb::get, "/readme", BodyKind::none,
            [](RequestContext& ctx, const json&) { return readme(ctx); });
  add_async_route(router, http::verb::post, "/api/shutdown", BodyKind::none, shutdown_server);
}

}  // namespace vintrel
