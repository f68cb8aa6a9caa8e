// File operations of the page's file tree: a new file or folder, a rename or
// move, a removal, and an upload of a file from the user's computer. Each
// names its places relative to the project folder, passes the same checks as
// a save (the name rules of project_path_problem, every folder on the way
// opened and checked on its real path, links never followed out) and is
// recorded in the project's history as an entry of its own.
#include <cctype>
#include <cerrno>
#include <iostream>
#include <string>
#include <system_error>
#include <utility>

#include "workspace/project_manager.hpp"
#include "files/containment.hpp"
#include "projects/history.hpp"
#include "base/platform.hpp"
#include "files/safe_files.hpp"
#include "python/venv.hpp"
#include "web/routes/project_paths.hpp"
#include "web/routes/route_answers.hpp"
#include "web/routes/save_checks.hpp"

namespace fs = std::filesystem;

namespace vintrel {
namespace {

// A place named by a request: the folder it lies in, opened and checked, and
// its own name.
struct Place {
  OpenFolder parent;
  std::string name;
  std::string relative;  // '/'-separated, as checked
};

// A refusal that leaves a file operation.
struct Refused {
  RouteAnswer answer;
};

// The project folder, opened inside the projects root.
OpenFolder open_project(const ProjectManager& manager, const std::string& name) {
  const auto folder = project_folder_of(manager, name);
  if (!folder) throw Refused{refusal(403, "Access denied")};
  try {
    return open_folder_inside(manager.root, *folder);
  } catch (const AccessDenied&) {
    throw Refused{refusal(403, "Access denied")};
  } catch (const FileError&) {
    throw Refused{refusal(404, "Project not found")};
  }
}

// Checks `relative` by the name rules and opens the folder it lies in (made
// when `make_folders`). The page sends the tree's paths, which use '\' on
// Windows.
Place open_place(const OpenFolder& project, std::string relative, bool make_folders) {
  if (IS_WINDOWS)
    for (char& c : relative)
      if (c == '\\') c = '/';
  if (auto problem = project_path_problem(relative)) throw Refused{refusal(400, *problem)};
  const auto slash = relative.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : relative.substr(0, slash);
  Place place;
  place.name = relative.substr(slash == std::string::npos ? 0 : slash + 1);
  try {
    place.parent = open_subfolder(project, path_from_utf8(parent), make_folders);
  } catch (const AccessDenied&) {
    throw Refused{refusal(403, "Access denied")};
  } catch (const FileError& e) {
    if (e.code == ENOENT) throw Refused{refusal(404, "No folder " + parent + " in the project")};
    if (e.code == ENOTDIR) throw Refused{refusal(409, parent + " is not a folder")};
    throw Refused{refusal(500, e.what())};
  }
  place.relative = std::move(relative);
  return place;
}

// The text of a body member that must be text.
std::string text_member(const json& body, const char* member) {
  auto it = body.find(member);
  if (it == body.end() || !it->is_string()) throw Refused{refusal(422, std::string("'") + member + "' must be text")};
  return it->get<std::string>();
}

RouteAnswer failure_answer(const std::system_error& e, const std::string& relative) {
  const int code = e.code().category() == std::generic_category() ? e.code().value() : 0;
  if (code == EEXIST || code == ENOTEMPTY) return refusal(409, relative + " already exists");
  if (code == ENOENT) return refusal(404, relative + " was not found");
  if (code == EINVAL) return refusal(400, "Cannot do that with " + relative + " (a folder cannot go inside itself)");
  return refusal(500, e.what());
}

// Runs `change` between the history's two entries: changes made elsewhere
// first, then the operation as an entry described by `summary`. A history
// that cannot be written does not undo the change; the answer says so.
template <class Change>
RouteAnswer recorded(const ProjectManager& manager, const std::string& name, const std::string& summary,
                     Change&& change) {
  try {
    const OpenFolder project = open_project(manager, name);
    const fs::path history = history_repository_path(manager.root, name);
    std::string history_failure;
    try {
      record_outside_changes(history, project.path());
    } catch (const std::exception& e) {
      history_failure = e.what();
    }
    json answer = change(project);
    try {
      EntryInfo entry;
      entry.kind = "file";
      entry.prompt = summary;
      record_entry(history, project.path(), entry, /*even_if_unchanged=*/false);
    } catch (const std::exception& e) {
      history_failure = e.what();
    }
    if (!history_failure.empty()) {
      std::cout << "History not recorded for " << name << ": " << history_failure << std::endl;
      answer["warning"] = "⚠️ History not recorded: " + history_failure;
    }
    return RouteAnswer{200, std::move(answer)};
  } catch (const Refused& r) {
    return r.answer;
  }
}

// Puts `bytes` at a new place, never over anything that is there.
void write_new_file(const Place& place, std::string_view bytes) {
  const std::string temp = prepare_file_in(place.parent, place.name, bytes);
  try {
    rename_entry_in(place.parent, temp, place.parent, place.name);
  } catch (...) {
    discard_file_in(place.parent, temp);
    throw;
  }
}

RouteAnswer new_entry(const ProjectManager& manager, const std::string& name, const json& body) {
  std::string path, kind;
  try {
    path = text_member(body, "path");
    kind = body.contains("kind") ? text_member(body, "kind") : "file";
  } catch (const Refused& r) {
    return r.answer;
  }
  if (kind != "file" && kind != "folder") return refusal(422, "'kind' must be \"file\" or \"folder\"");
  return recorded(manager, name, (kind == "file" ? "New file " : "New folder ") + path, [&](const OpenFolder& project) {
    const Place place = open_place(project, path, /*make_folders=*/true);
    if (entry_kind_in(place.parent, place.name) != EntryKind::missing)
      throw Refused{refusal(409, place.relative + " already exists")};
    try {
      if (kind == "file") {
        write_new_file(place, "");
      } else {
        (void)open_subfolder(place.parent, path_from_utf8(place.name), /*make_missing=*/true);
      }
    } catch (const AccessDenied&) {
      throw Refused{refusal(403, "Access denied")};
    } catch (const std::system_error& e) {
      throw Refused{failure_answer(e, place.relative)};
    } catch (const FileError& e) {
      throw Refused{refusal(500, e.what())};
    }
    return json{{"status", "success"}, {"path", place.relative}};
  });
}

RouteAnswer rename_entry(const ProjectManager& manager, const std::string& name, const json& body) {
  std::string from, to;
  try {
    from = text_member(body, "from");
    to = text_member(body, "to");
  } catch (const Refused& r) {
    return r.answer;
  }
  return recorded(manager, name, "Renamed " + from + " to " + to, [&](const OpenFolder& project) {
    const Place source = open_place(project, from, /*make_folders=*/false);
    if (entry_kind_in(source.parent, source.name) == EntryKind::missing)
      throw Refused{refusal(404, source.relative + " was not found")};
    const Place target = open_place(project, to, /*make_folders=*/true);
    try {
      rename_entry_in(source.parent, source.name, target.parent, target.name);
    } catch (const std::system_error& e) {
      throw Refused{failure_answer(e, e.code().value() == EEXIST ? target.relative : source.relative)};
    }
    return json{{"status", "success"}, {"path", target.relative}};
  });
}

RouteAnswer delete_entry(const ProjectManager& manager, const std::string& name, const json& body) {
  std::string path;
  try {
    path = text_member(body, "path");
  } catch (const Refused& r) {
    return r.answer;
  }
  return recorded(manager, name, "Deleted " + path, [&](const OpenFolder& project) {
    const Place place = open_place(project, path, /*make_folders=*/false);
    try {
      switch (entry_kind_in(place.parent, place.name)) {
        case EntryKind::missing: throw Refused{refusal(404, place.relative + " was not found")};
        // A folder goes with everything in it; links in it are removed, never entered.
        case EntryKind::folder: remove_folder_in(place.parent, place.name); break;
        // A link goes, never what it leads to.
        default: remove_file_in(place.parent, place.name); break;
      }
    } catch (const std::system_error& e) {
      throw Refused{failure_answer(e, place.relative)};
    }
    return json{{"status", "success"}};
  });
}

RouteAnswer upload(const ProjectManager& manager, const std::string& name, const std::string& path,
                   bool replace, std::string_view bytes) {
  if (auto problem = file_size_problem(bytes.size())) return refusal(413, *problem);
  return recorded(manager, name, "Uploaded " + path, [&](const OpenFolder& project) {
    const Place place = open_place(project, path, /*make_folders=*/true);
    try {
      const EntryKind existing = entry_kind_in(place.parent, place.name);
      if (existing == EntryKind::folder) throw Refused{refusal(409, place.relative + " is a folder")};
      if (existing == EntryKind::missing) {
        write_new_file(place, bytes);
      } else {
        if (!replace) throw Refused{refusal(409, place.relative + " already exists")};
        // Through a new file and a rename: a link or a hard link at the place
        // is replaced, never written through.
        write_file_in(place.parent, place.name, bytes);
      }
    } catch (const std::system_error& e) {
      throw Refused{failure_answer(e, place.relative)};
    }
    return json{{"status", "success"}, {"path", place.relative}, {"size", bytes.size()}};
  });
}

bool is_octet_stream(std::string_view content_type) {
  content_type = content_type.substr(0, content_type.find(';'));
  while (!content_type.empty() && content_type.back() == ' ') content_type.remove_suffix(1);
  if (content_type.size() != 24) return false;
  for (std::size_t i = 0; i < content_type.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(content_type[i])) != "application/octet-stream"[i]) return false;
  return true;
}

}  // namespace

void register_file_ops_routes(Router& router) {
  add_route(router, http::verb::post, "/api/projects/{name}/files/new", BodyKind::json_object,
            [](RequestContext& ctx, const json& body) {
              return to_response(ctx.request, new_entry(ctx.manager, ctx.param("name"), body));
            });
  add_route(router, http::verb::post, "/api/projects/{name}/files/rename", BodyKind::json_object,
            [](RequestContext& ctx, const json& body) {
              return to_response(ctx.request, rename_entry(ctx.manager, ctx.param("name"), body));
            });
  add_route(router, http::verb::post, "/api/projects/{name}/files/delete", BodyKind::json_object,
            [](RequestContext& ctx, const json& body) {
              return to_response(ctx.request, delete_entry(ctx.manager, ctx.param("name"), body));
            });
  // The file's bytes are the body, as application/octet-stream: a type that
  // a page of another site cannot send without the browser asking first,
  // as with the JSON routes.
  add_route(router, http::verb::post, "/api/projects/{name}/files/upload", BodyKind::none,
            [](RequestContext& ctx, const json&) {
              auto type = ctx.request.find(http::field::content_type);
              if (type == ctx.request.end() || !is_octet_stream(type->value()))
                return to_response(ctx.request, refusal(415, "Content-Type must be application/octet-stream"));
              auto path = ctx.query_param("path");
              if (!path) return to_response(ctx.request, refusal(422, "Query parameter 'path' is required"));
              const bool replace = ctx.query_param("replace").value_or("") == "1";
              return to_response(ctx.request,
                                 upload(ctx.manager, ctx.param("name"), *path, replace, ctx.request.body()));
            });
}

}  // namespace vintrel
