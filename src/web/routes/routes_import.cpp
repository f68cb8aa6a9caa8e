// Creating projects from what the user brings or picks:
//   GET  /api/starters                         the starting points of a new project
//   POST /api/import?name={name}               a zip archive (application/zip) becomes the project {name}
//   POST /api/projects/{name}/launcher         {"target": "app/start.py"}: a main.py that starts that file
//
// An import is all or nothing: the archive is checked whole and unpacked into
// a new folder outside the projects root, away from the event loop; only a
// complete folder is renamed into the projects root. The environment is made
// afterwards by the channel's "prepare" command, whose progress the page shows.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <iostream>
#include <random>
#include <system_error>
#include <variant>

#include "settings/app_settings.hpp"
#include "workspace/project_manager.hpp"
#include "files/containment.hpp"
#include "projects/project_names.hpp"
#include "projects/history.hpp"
#include "base/platform.hpp"
#include "projects/project_import.hpp"
#include "projects/records.hpp"
#include "files/safe_files.hpp"
#include "workspace/skeleton.hpp"
#include "base/text.hpp"
#include "python/venv.hpp"
#include "web/routes/project_paths.hpp"
#include "web/routes/route_answers.hpp"

namespace fs = std::filesystem;

namespace vintrel {

namespace {

bool is_zip_content_type(std::string_view value) {
  const auto semi = value.find(';');
  const std::string type = ascii_lower(trim_ascii(value.substr(0, semi), " "));
  return type == "application/zip" || type == "application/x-zip-compressed";
}

std::string random_hex() {
  std::random_device rd;
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) out.push_back(HEX[rd() & 0xF]);
  return out;
}

// Unpacked archives wait here until they are complete: beside the projects
// root (so the final rename stays on one file system) but outside it, so the
// project list never shows a half-made project.
fs::path staging_folder(const ProjectManager& manager) { return manager.root.parent_path() / path_from_utf8(IMPORT_STAGING_FOLDER); }

struct Unpacked {
  std::variant<ImportedFiles, RouteAnswer> result;
};

net::awaitable<Response> import_route(RequestContext& ctx, const json&) {
  const Request& req = ctx.request;
  const auto type = req.find(http::field::content_type);
  if (type == req.end() || !is_zip_content_type(std::string_view(type->value().data(), type->value().size())))
    co_return to_response(req, refusal(415, "Content-Type must be application/zip"));
  const auto name_param = ctx.query_param("name");
  if (!name_param) co_return to_response(req, refusal(422, "Query parameter 'name' is required"));
  const std::string name = *name_param;
  const json name_json = name;
  if (name.find('\0') != std::string::npos || !is_valid_project_name(name_json))
    co_return to_response(req, refusal(403, "Access denied"));
  if (is_windows_reserved_name(name))
    co_return to_response(req, refusal(422, "'" + name +
                                                "' cannot be a project name: Windows reserves it (CON, PRN, AUX, NUL, "
                                                "COM1-COM9, LPT1-LPT9) or it ends with a dot or a space or holds one of < > : \" | ? * \\ or a control character."));
  const fs::path project_path = ctx.manager._project_path_by_name(name_json);
  auto taken = [&project_path] {
    std::error_code ec;
    return fs::exists(project_path, ec) || fs::is_symlink(project_path, ec);
  };
  if (taken()) co_return to_response(req, refusal(409, "Project '" + name + "' already exists."));

  std::error_code ec;
  const fs::path staging_root = staging_folder(ctx.manager);
  fs::create_directories(staging_root, ec);
  if (ec) co_return to_response(req, refusal(500, "cannot make " + path_to_utf8(staging_root) + ": " + ec.message()));
  const fs::path staging = staging_root / path_from_utf8(random_hex());

  // Checking, unpacking and writing take a while for a large archive: on a
  // thread of their own, so every other client is served meanwhile. The body
  // stays alive: the request is answered only after this.
  static net::thread_pool import_threads(1);
  const std::string_view archive(req.body());
  auto work = [archive, staging]() -> net::awaitable<Unpacked> {
    Unpacked out;
    try {
      out.result = unpack_archive_into(archive, staging);
    } catch (const ZipError& e) {
      out.result = refusal(422, std::string("The archive was not imported: ") + e.what() + ".");
    } catch (const std::exception& e) {
      out.result = refusal(500, std::string("The archive was not imported: ") + e.what());
    }
    co_return out;
  };
  net::awaitable<Unpacked> pending = net::co_spawn(import_threads, std::move(work), net::use_awaitable);
  Unpacked unpacked = co_await std::move(pending);
  if (auto* refused = std::get_if<RouteAnswer>(&unpacked.result)) co_return to_response(req, *refused);
  const ImportedFiles files = std::get<ImportedFiles>(std::move(unpacked.result));

  // From here to the answer nothing waits: the name is checked again (a
  // skeleton or another import may have taken it meanwhile) and the folder
  // becomes the project in one rename.
  if (taken()) {
    fs::remove_all(staging, ec);
    co_return to_response(req, refusal(409, "Project '" + name + "' already exists."));
  }
  fs::create_directories(ctx.manager.root, ec);
  fs::rename(staging, project_path, ec);
  if (ec) {
    const std::string why = ec.message();
    fs::remove_all(staging, ec);
    co_return to_response(req, refusal(500, "cannot place the project: " + why));
  }
  try {
    // What every project has, unless the code brought its own.
    if (!fs::exists(project_path / "knowledgebase.txt"))
      write_file_atomic(project_path / "knowledgebase.txt",
                        to_system_encoding(to_text_mode(skeleton_knowledge_base())));
    if (!fs::exists(project_path / "requirements.txt")) write_file_atomic(project_path / "requirements.txt", "");
    ctx.manager._copy_default_icon(project_path);
    ctx.manager._update_metadata(name_json, 0.0);
  } catch (const std::exception& e) {
    // No half project: what was placed goes again.
    fs::remove_all(project_path, ec);
    co_return to_response(req, refusal(500, std::string("The project was not made: ") + e.what()));
  }
  // The history starts with the imported state.
  std::string warning;
  try {
    record_outside_changes(history_repository_path(ctx.manager.root, name), project_path);
  } catch (const std::exception& e) {
    std::cout << "History not recorded for " << name << ": " << e.what() << std::endl;
    warning = std::string("⚠️ History not recorded: ") + e.what();
  }
  std::cout << "📂 Imported " << files.files.size() << " files into the project " << name << std::endl;
  json answer = {{"status", "success"},
                 {"name", name},
                 {"files", files.files.size()},
                 {"skipped", files.skipped},
                 {"python_files", files.python_files},
                 {"has_main", files.has_main}};
  if (!files.dropped_folder.empty()) answer["top_folder"] = files.dropped_folder;
  if (!warning.empty()) answer["warning"] = warning;
  co_return to_response(req, RouteAnswer{200, std::move(answer)});
}

RouteAnswer make_launcher(const ProjectManager& manager, const std::string& name, const json& body) {
  const auto folder = project_folder_of(manager, name);
  if (!folder) return refusal(403, "Access denied");
  const auto it = body.find("target");
  if (it == body.end() || !it->is_string()) return refusal(422, "'target' must name a Python file of the project");
  std::string target;
  try {
    target = checked_entry_name(it->get<std::string>());
  } catch (const ZipError& e) {
    return refusal(422, std::string("'target': ") + e.what());
  }
  if (!target.ends_with(".py") || target == "main.py")
    return refusal(422, "'target' must name a Python file of the project other than main.py");
  const auto file = file_inside(*folder, target);
  if (!file) return refusal(403, "Access denied");
  std::error_code ec;
  if (!fs::is_regular_file(*file, ec)) return refusal(404, "No file '" + target + "' in the project");
  if (fs::exists(*folder / "main.py", ec) || fs::is_symlink(*folder / "main.py", ec))
    return refusal(409, "The project has a main.py already");
  const fs::path history = history_repository_path(manager.root, name);
  try {
    record_outside_changes(history, *folder);
  } catch (const std::exception& e) {
    std::cout << "History not recorded for " << name << ": " << e.what() << std::endl;
  }
  try {
    const OpenFolder project = open_folder_inside(manager.root, *folder);
    write_file_in(project, "main.py", to_text_mode(launcher_main_py(target)));
  } catch (const AccessDenied&) {
    return refusal(403, "Access denied");
  } catch (const std::exception& e) {
    return refusal(500, e.what());
  }
  try {
    EntryInfo entry;
    entry.kind = "save";
    entry.file = "main.py";
    record_entry(history, *folder, entry, /*even_if_unchanged=*/false);
  } catch (const std::exception& e) {
    std::cout << "History not recorded for " << name << ": " << e.what() << std::endl;
  }
  return RouteAnswer{200, json{{"status", "success"}, {"file", "main.py"}, {"target", target}}};
}

}  // namespace

void register_import_routes(Router& router) {
  add_route(router, http::verb::get, "/api/starters", BodyKind::none, [](RequestContext& ctx, const json&) {
    return json_response(ctx.request, http::status::ok, starting_points());
  });
  add_async_route(router, http::verb::post, "/api/import", BodyKind::none, import_route);
  add_route(router, http::verb::post, "/api/projects/{name}/launcher", BodyKind::json_object,
            [](RequestContext& ctx, const json& body) {
              return to_response(ctx.request, make_launcher(ctx.manager, ctx.param("name"), body));
            });
}

}  // namespace vintrel
