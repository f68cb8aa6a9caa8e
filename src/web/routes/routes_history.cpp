// History and spending routes: a project's history, one entry's diff, a
// restore to an entry; the project's budget and the monthly budget.
//
//   GET  /api/projects/{name}/history              entries, newest first; a page of
//                                                  ?limit=N (default 100) entries, after
//                                                  ?before=ID when given
//   GET  /api/projects/{name}/history/{id}/diff    {"id", "files": [{path, old_path, status, binary, diff}]}
//   POST /api/projects/{name}/history/{id}/restore {"status": "success", "id": new entry, "log": [messages]}
//   GET  /api/projects/{name}/budget               {"total_cost", "budget"}
//   POST /api/projects/{name}/budget               body {"budget": number or null}
//   GET  /api/spending                             {"month", "month_total", "monthly_budget"}
//   POST /api/spending                             body {"monthly_budget": number or null}
//
// A restore that has to bring the environment in line waits for pip; its
// messages come back in "log". The command channel's "restore" command does
// the same with the messages streamed.
#include <optional>
#include <string>
#include <system_error>

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "workspace/project_manager.hpp"
#include "projects/history.hpp"
#include "projects/spending.hpp"
#include "web/routes/project_paths.hpp"
#include "web/routes/route_answers.hpp"

namespace fs = std::filesystem;

namespace vintrel {

namespace {

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A page size given in a query: digits only, 1 to HISTORY_PAGE_LIMIT.
std::optional<std::size_t> parse_page_size(const std::string& text) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const std::size_t n = std::stoul(text);
  if (n < 1 || n > HISTORY_PAGE_LIMIT) return std::nullopt;
  return n;
}

}  // namespace

namespace routes {

// One page of the history (see history_entries); `limit` and `before` as
// the query gave them.
RouteAnswer get_history_page(const ProjectManager& manager, const std::string& name,
                             const std::optional<std::string>& limit, const std::optional<std::string>& before);

RouteAnswer get_history(const ProjectManager& manager, const std::string& name) {
  return get_history_page(manager, name, std::nullopt, std::nullopt);
}

RouteAnswer get_history_page(const ProjectManager& manager, const std::string& name,
                             const std::optional<std::string>& limit, const std::optional<std::string>& before) {
  const auto folder = project_folder_of(manager, name);
  if (!folder) return refusal(403, "Access denied");
  if (!is_folder(*folder)) return refusal(404, "Project not found");
  std::size_t count = HISTORY_PAGE;
  if (limit) {
    const auto parsed = parse_page_size(*limit);
    static_assert(HISTORY_PAGE_LIMIT == 500, "the message below names the limit");
    if (!parsed) return refusal(422, "'limit' must be a whole number from 1 to 500");
    count = *parsed;
  }
  try {
    return RouteAnswer{200, history_entries(history_repository_path(manager.root, name), count, before.value_or(""))};
  } catch (const HistoryEntryNotFound& e) {
    return refusal(404, e.what());
  } catch (const HistoryError& e) {
    return refusal(500, e.what());
  }
}

RouteAnswer get_history_diff(const ProjectManager& manager, const std::string& name, const std::string& id) {
  const auto folder = project_folder_of(manager, name);
  if (!folder) return refusal(403, "Access denied");
  try {
    return RouteAnswer{200, json{{"id", id}, {"files", entry_diff(history_repository_path(manager.root, name), id)}}};
  } catch (const HistoryEntryNotFound& e) {
    return refusal(404, e.what());
  } catch (const HistoryError& e) {
    return refusal(500, e.what());
  }
}

RouteAnswer get_project_budget(const ProjectManager& manager, const std::string& name) {
  const auto folder = project_folder_of(manager, name);
  if (!folder) return refusal(403, "Access denied");
  if (!is_folder(*folder)) return refusal(404, "Project not found");
  const ProjectSpending s = read_project_spending(*folder);
  return RouteAnswer{200, json{{"total_cost", s.total_cost}, {"budget", s.budget ? json(*s.budget) : json(nullptr)}}};
}

RouteAnswer set_project_budget(const ProjectManager& manager, const std::string& name, const json& body) {
  const auto folder = project_folder_of(manager, name);
  if (!folder) return refusal(403, "Access denied");
  if (!is_folder(*folder)) return refusal(404, "Project not found");
  if (!body.contains("budget")) return refusal(422, "'budget' is required");
  try {
    write_project_budget(*folder, budget_from_json(body["budget"]));
  } catch (const std::invalid_argument& e) {
    return refusal(422, e.what());
  } catch (const std::exception& e) {
    return refusal(500, e.what());
  }
  return get_project_budget(manager, name);
}

RouteAnswer get_spending(const ProjectManager& manager) {
  const std::string month = current_month();
  const auto budget = read_monthly_budget(manager.root);
  return RouteAnswer{200, json{{"month", month},
                               {"month_total", month_total(manager.root, month)},
                               {"monthly_budget", budget ? json(*budget) : json(nullptr)}}};
}

RouteAnswer set_spending(const ProjectManager& manager, const json& body) {
  if (!body.contains("monthly_budget")) return refusal(422, "'monthly_budget' is required");
  try {
    write_monthly_budget(manager.root, budget_from_json(body["monthly_budget"]));
  } catch (const std::invalid_argument& e) {
    return refusal(422, e.what());
  } catch (const std::exception& e) {
    return refusal(500, e.what());
  }
  return get_spending(manager);
}

}  // namespace routes

namespace {

// A diff reads whole recorded files and compares them: it runs on a thread
// of its own (it touches only the history repository, through objects of
// its own), so the event loop keeps serving everyone else meanwhile.
net::awaitable<Response> diff_route(RequestContext& ctx, const json&) {
  static net::thread_pool diff_threads(1);
  const std::string name = ctx.param("name");
  const std::string id = ctx.param("id");
  const auto folder = project_folder_of(ctx.manager, name);
  if (!folder) co_return to_response(ctx.request, refusal(403, "Access denied"));
  const fs::path repository = history_repository_path(ctx.manager.root, name);
  // Named before the co_await (GCC 12 destroys such temporaries twice).
  auto work = [repository, id]() -> net::awaitable<RouteAnswer> {
    RouteAnswer out;
    try {
      out = RouteAnswer{200, json{{"id", id}, {"files", entry_diff(repository, id)}}};
    } catch (const HistoryEntryNotFound& e) {
      out = refusal(404, e.what());
    } catch (const std::exception& e) {
      out = refusal(500, e.what());
    }
    // libgit2 may set OpenSSL up from this thread (its first use in the
    // process), which gives the thread an error-queue state of its own; the
    // pool's thread lives until the program ends, so that state is let go
    // after each diff instead of being held (and reported as leaked) for ever.
    OPENSSL_thread_stop();
    co_return out;
  };
  net::awaitable<RouteAnswer> pending = net::co_spawn(diff_threads, std::move(work), net::use_awaitable);
  const RouteAnswer answer = co_await std::move(pending);
  co_return to_response(ctx.request, answer);
}

net::awaitable<Response> restore_route(RequestContext& ctx, const json&) {
  const std::string name = ctx.param("name");
  const std::string id = ctx.param("id");
  const auto folder = project_folder_of(ctx.manager, name);
  if (!folder) co_return to_response(ctx.request, refusal(403, "Access denied"));
  auto messages = std::make_shared<json>(json::array());
  LogFn collect = [messages](std::string m) -> net::awaitable<void> {
    messages->push_back(std::move(m));
    co_return;
  };
  std::string new_entry;
  RouteAnswer answer;
  try {
    json project = name;
    co_await ctx.manager.restore_project(std::move(project), id, collect, &new_entry);
    answer = RouteAnswer{200, json{{"status", "success"}, {"id", new_entry}, {"log", *messages}}};
  } catch (const HistoryEntryNotFound& e) {
    answer = refusal(404, e.what());
  } catch (const std::exception& e) {
    answer = refusal(500, e.what());
  }
  co_return to_response(ctx.request, answer);
}

}  // namespace

void register_history_routes(Router& router) {
  add_route(router, http::verb::get, "/api/projects/{name}/history", BodyKind::none,
            [](RequestContext& ctx, const json&) {
              return to_response(ctx.request, routes::get_history_page(ctx.manager, ctx.param("name"),
                                                                        ctx.query_param("limit"),
                                                                        ctx.query_param("before")));
            });
  add_async_route(router, http::verb::get, "/api/projects/{name}/history/{id}/diff", BodyKind::none, diff_route);
  add_async_route(router, http::verb::post, "/api/projects/{name}/history/{id}/restore", BodyKind::none,
                  restore_route);
  add_route(router, http::verb::get, "/api/projects/{name}/budget", BodyKind::none,
            [](RequestContext& ctx, const json&) {
              return to_response(ctx.request, routes::get_project_budget(ctx.manager, ctx.param("name")));
            });
  add_route(router, http::verb::post, "/api/projects/{name}/budget", BodyKind::json_object,
            [](RequestContext& ctx, const json& body) {
              return to_response(ctx.request, routes::set_project_budget(ctx.manager, ctx.param("name"), body));
            });
  add_route(router, http::verb::get, "/api/spending", BodyKind::none,
            [](RequestContext& ctx, const json&) { return to_response(ctx.request, routes::get_spending(ctx.manager)); });
  add_route(router, http::verb::post, "/api/spending", BodyKind::json_object, [](RequestContext& ctx, const json& body) {
    return to_response(ctx.request, routes::set_spending(ctx.manager, body));
  });
}

}  // namespace vintrel
