// Project and file routes: the project list with costs, delete, the file
// tree, reading and saving one file (the page's editor) and the last run log.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

#include "settings/app_settings.hpp"
#include "base/ascii_json.hpp"
#include "workspace/project_manager.hpp"
#include "files/containment.hpp"
#include "projects/history.hpp"
#include "base/json_limits.hpp"
#include "base/platform.hpp"
#include "workspace/project_manager.hpp"
#include "python/venv.hpp"
#include "projects/records.hpp"
#include "files/safe_files.hpp"
#include "base/text.hpp"
#include "web/routes/project_paths.hpp"
#include "web/routes/route_answers.hpp"
#include "web/routes/save_checks.hpp"

namespace fs = std::filesystem;

namespace vintrel {
namespace routes {

namespace {

// The cost a project's metadata file holds, or 0.0: a metadata file that is
// missing, not a regular file (a folder, a FIFO), unreadable, too large or
// not an object with total_cost costs nothing, and never fails the list.
// A project folder that is a link leading out of the projects root is
// listed with no cost: nothing outside is read.
json project_cost(const fs::path& real_root, const fs::path& projects_root, const fs::path& folder) {
  std::string text;
  // Resolved first, as every route resolves a project folder: nothing
  // outside is even opened. The read checks again on what it opened.
  std::error_code ec;
  const fs::path real = fs::canonical(folder, ec);
  if (ec || !is_path_inside(path_to_utf8(real), path_to_utf8(real_root), IS_WINDOWS)) return 0.0;
  try {
    auto read = read_regular_file_inside(projects_root, folder / "vintrel.json", SMALL_FILE_LIMIT);
    if (!read) return 0.0;
    text = std::move(*read);
  } catch (const std::exception&) {  // FileError, AccessDenied
    return 0.0;
  }
  json meta = parse_json_or_discarded(text);
  if (meta.is_object()) {
    auto it = meta.find("total_cost");
    if (it != meta.end()) return *it;
  }
  return 0.0;
}

std::string errno_text(const std::error_code& ec, const fs::path& path) {
  return "[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" + path_to_utf8(path) + "'";
}

}  // namespace

json list_projects(const fs::path& projects_root) {
  json out = json::array();
  std::error_code ec;
  if (!fs::exists(projects_root, ec)) return out;
  std::vector<std::pair<std::string, json>> entries;
  const fs::path real_root = fs::canonical(projects_root, ec);
  for (const auto& entry : fs::directory_iterator(projects_root))
    entries.emplace_back(path_to_utf8(entry.path().filename()),
                         ec ? json(0.0) : project_cost(real_root, projects_root, entry.path()));
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, cost] : entries) out.push_back(json{{"name", name}, {"cost", std::move(cost)}});
  return out;
}

namespace {

std::string tree_json(const OpenFolder& project, char separator) {
  std::string out = "[";
  bool first = true;
  auto add = [&](const std::string& prefix, const std::string& name, bool is_dir) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"path\":";
    append_json_string(out, prefix + name, /*ascii_only=*/false);
    out += ",\"name\":";
    append_json_string(out, name, /*ascii_only=*/false);
    out += is_dir ? ",\"type\":\"dir\"}" : ",\"type\":\"file\"}";
  };

  // Folders still to visit, as paths relative to the project folder; the top
  // of the stack is the next one, so the walk goes depth first in listing
  // order. Each is opened from the project folder and checked to lie inside
  // it, so a folder swapped for a link meanwhile is not listed.
  std::vector<fs::path> stack{fs::path()};
  FolderEntries listing;
  while (!stack.empty()) {
    const fs::path rel = std::move(stack.back());
    stack.pop_back();
    listing.clear();
    OpenFolder folder;
    try {
      folder = open_subfolder(project, rel, /*make_missing=*/false);
    } catch (const std::exception&) {
      continue;  // a folder that cannot be opened adds nothing
    }
    if (!list_folder_in(folder, listing)) continue;  // a folder that cannot be read adds nothing
    // Temporary files of a write that was cut short are not project files.
    std::erase_if(listing.files, [](const std::string& name) { return is_temp_file_name(name); });
    std::sort(listing.dirs.begin(), listing.dirs.end());
    std::sort(listing.files.begin(), listing.files.end());
    std::string prefix;
    for (const auto& part : rel) prefix += path_to_utf8(part) + separator;
    for (const auto& d : listing.dirs) add(prefix, d, true);
    for (const auto& f : listing.files) add(prefix, f, false);
    for (auto e = listing.enter.rbegin(); e != listing.enter.rend(); ++e) stack.push_back(rel / path_from_utf8(*e));
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string project_tree_json(const fs::path& project_folder, char separator) {
  try {
    return tree_json(open_folder(project_folder), separator);
  } catch (const FileError&) {
    return "[]";  // missing, or not a folder
  }
}

RouteAnswer delete_project(const ProjectManager& manager, const std::string& name) {
  const auto folder = project_folder_by_name(manager, name);
  if (!folder) return refusal(403, "Access denied");
  // Looked at and removed through the open projects root: the project folder
  // itself is never followed if it is a link, nor is anything inside it.
  OpenFolder root;
  try {
    root = open_folder(manager.root);
  } catch (const FileError&) {
    return refusal(404, "Project not found");
  }
  switch (entry_kind_in(root, name)) {
    case EntryKind::missing: return refusal(404, "Project not found");
    case EntryKind::link:
      // A project folder that is a link: the link itself goes, never what it
      // leads to.
      try {
        remove_file_in(root, name);
      } catch (const std::system_error& e) {
        return refusal(500, errno_text(e.code(), *folder));
      }
      break;
    case EntryKind::folder:
      try {
        remove_folder_in(root, name);
      } catch (const std::system_error& e) {
        return refusal(500, errno_text(e.code(), *folder));
      }
      break;
    default: return refusal(500, errno_text(std::make_error_code(std::errc::not_a_directory), *folder));
  }
  // The project's history goes with it.
  std::error_code ec;
  fs::remove_all(history_repository_path(manager.root, name), ec);
  if (ec) return refusal(500, errno_text(ec, history_repository_path(manager.root, name)));
  return RouteAnswer{200, json{{"status", "success"}}};
}

RouteAnswer get_project_tree(const ProjectManager& manager, const std::string& name, std::string& tree_json_out) {
  const auto folder = project_folder_of(manager, name);
  if (!folder) return refusal(403, "Access denied");
  const char separator = preferred_separator();
  try {
    // A project folder that leads out of the projects root is not listed.
    tree_json_out = tree_json(open_folder_inside(manager.root, *folder), separator);
  } catch (const AccessDenied&) {
    return refusal(403, "Access denied");
  } catch (const FileError&) {
    tree_json_out = "[]";  // missing, or not a folder
  }
  return RouteAnswer{200, nullptr};
}

RouteAnswer read_file(const ProjectManager& manager, const std::string& name, const std::string& file) {
  const auto folder = project_folder_of(manager, name);
  if (!folder) return refusal(403, "Access denied");
  const fs::path target = *folder / path_from_utf8(file);
  // Reads may reach other projects but never leave the projects root, neither
  // by the path's text nor through a link on the way.
  if (!is_path_inside(path_to_utf8(target), path_to_utf8(manager.root), IS_WINDOWS)) return refusal(403, "Access denied");
  // No file name holds a NUL byte, so nothing exists there.
  if (file.find('\0') != std::string::npos) return RouteAnswer{200, json{{"content", ""}}};
  try {
    // Opened first, then checked where it really is: never a FIFO or device,
    // never more than the cap.
    const auto bytes = read_regular_file_inside(manager.root, target, PROJECT_FILE_LIMIT);
    if (!bytes) return RouteAnswer{200, json{{"content", ""}}};
    return RouteAnswer{200, json{{"content", normalize_newlines(utf8_drop_invalid(*bytes))}}};
  } catch (const AccessDenied&) {
    return refusal(403, "Access denied");
  } catch (const FileError& e) {
    return refusal(500, e.what());
  }
}

RouteAnswer save_file(const ProjectManager& manager, const std::string& name, const json& body) {
  const auto folder = project_folder_of(manager, name);
  if (!folder) return refusal(403, "Access denied");
  for (const char* member : {"file_path", "content"}) {
    auto it = body.find(member);
    if (it == body.end()) return refusal(500, std::string("'") + member + "'");
    if (!it->is_string()) return refusal(500, std::string("'") + member + "' must be text");
  }
  const auto& file_path = body["file_path"].get_ref<const std::string&>();
  const auto& content = body["content"].get_ref<const std::string&>();
  if (file_path.find('\0') != std::string::npos) return refusal(500, "embedded null byte");
  const fs::path target = *folder / path_from_utf8(file_path);
  if (!is_path_inside(path_to_utf8(target), path_to_utf8(*folder), IS_WINDOWS)) return refusal(403, "Access denied");
  // Written through the project folder and each folder on the way as opened
  // and checked: the project folder must lie in the projects root, and no
  // link on the way (nor a ".." after one) may lead out of the project
  // folder. (A link at the file's own place is replaced, not written
  // through.) No folder is made.
  const fs::path relative = path_from_utf8(file_path);
  if (auto refused = check_overwrite(target, body)) return *refused;
  // History: changes made elsewhere since the last entry first, then the
  // save as an entry of its own. A history that cannot be written does not
  // stop the save; the console and the answer ("warning") say why.
  const fs::path history = history_repository_path(manager.root, name);
  std::string history_failure;
  try {
    record_outside_changes(history, *folder);
  } catch (const std::exception& e) {
    std::cout << "History not recorded for " << name << ": " << e.what() << std::endl;
    history_failure = e.what();
  }
  try {
    const OpenFolder project = open_folder_inside(manager.root, *folder);
    const OpenFolder parent = open_subfolder(project, relative.parent_path(), /*make_missing=*/false);
    write_file_in(parent, path_to_utf8(relative.filename()), to_text_mode(content));
  } catch (const AccessDenied&) {
    return refusal(403, "Access denied");
  } catch (const FileError& e) {
    return refusal(500, errno_text(std::error_code(e.code, std::generic_category()), target));
  } catch (const std::system_error& e) {
    return refusal(500, errno_text(e.code(), target));
  } catch (const std::exception& e) {
    return refusal(500, e.what());
  }
  try {
    EntryInfo entry;
    entry.kind = "save";
    entry.file = file_path;
    record_entry(history, *folder, entry, /*even_if_unchanged=*/false);
  } catch (const std::exception& e) {
    std::cout << "History not recorded for " << name << ": " << e.what() << std::endl;
    history_failure = e.what();
  }
  json answer = {{"status", "success"}};
  if (!history_failure.empty()) answer["warning"] = "⚠️ History not recorded: " + history_failure;
  return RouteAnswer{200, std::move(answer)};
}

RouteAnswer get_last_run_log(const ProjectManager& manager, const std::string& name) {
  auto it = manager.last_run_logs.find(name);
  json answer{{"log", it == manager.last_run_logs.end() ? std::string() : it->second.text()}};
  // A run with a terminal also left its output as printed (its kept end).
  if (auto t = manager.run_terminals.find(name); t != manager.run_terminals.end()) answer["printed"] = t->second->screen().replay();
  return RouteAnswer{200, std::move(answer)};
}

}  // namespace routes

void register_project_routes(Router& router) {
  add_route(router, http::verb::get, "/api/projects", BodyKind::none, [](RequestContext& ctx, const json&) {
    return json_response(ctx.request, http::status::ok, routes::list_projects(ctx.manager.root));
  });
  add_async_route(router, http::verb::delete_, "/api/projects/{name}", BodyKind::none,
                  [](RequestContext& ctx, const json&) -> net::awaitable<Response> {
                    const std::string name = ctx.param("name");
                    // What runs for the project stops first: its program and
                    // its builds hold files in the folder.
                    if (project_folder_by_name(ctx.manager, name)) {
                      const bool stopped = co_await stop_project_work(ctx.manager, name);
                      if (!stopped)
                        co_return to_response(ctx.request,
                                              refusal(409, "The build of '" + name +
                                                               "' did not stop in time; try the delete again."));
                    }
                    co_return to_response(ctx.request, routes::delete_project(ctx.manager, name));
                  });
  add_route(router, http::verb::get, "/api/projects/{name}/files", BodyKind::none,
            [](RequestContext& ctx, const json&) -> Response {
              std::string tree;
              auto answer = routes::get_project_tree(ctx.manager, ctx.param("name"), tree);
              if (answer.status != 200) return to_response(ctx.request, answer);
              http::response<http::string_body> res{http::status::ok, ctx.request.version()};
              res.set(http::field::content_type, "application/json");
              res.set("X-Content-Type-Options", "nosniff");
              res.keep_alive(ctx.request.keep_alive());
              res.body() = std::move(tree);
              res.prepare_payload();
              return res;
            });
  add_route(router, http::verb::get, "/api/projects/{name}/read", BodyKind::none, [](RequestContext& ctx, const json&) {
    auto file = ctx.query_param("file");
    if (!file) return to_response(ctx.request, refusal(422, "Query parameter 'file' is required"));
    return to_response(ctx.request, routes::read_file(ctx.manager, ctx.param("name"), *file));
  });
  add_route(router, http::verb::post, "/api/projects/{name}/save", BodyKind::json_object,
            [](RequestContext& ctx, const json& body) {
              return to_response(ctx.request, routes::save_file(ctx.manager, ctx.param("name"), body));
            });
  add_route(router, http::verb::get, "/api/projects/{name}/last_log", BodyKind::none,
            [](RequestContext& ctx, const json&) {
              return to_response(ctx.request, routes::get_last_run_log(ctx.manager, ctx.param("name")));
            });
}

}  // namespace vintrel
