// Project and file routes: the project list with costs, delete, the file
// tree, reading and saving one file (the page's editor) and the last run log.
#include <fcntl.h>
#include <unistd.h>
#ifndef _WIN32
#include <dirent.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "agent/config_utils.hpp"
#include "agent/core.hpp"
#include "agent/records.hpp"
#include "agent/text.hpp"
#include "web/route_helpers.hpp"

namespace fs = std::filesystem;

namespace vintrel {
namespace routes {

namespace {

// Reads a project's metadata file into `text`. Gives false when nothing is
// there (the entry is not a folder, or has no vintrel.json); throws when
// something is there but cannot be read (a folder, no permission).
bool read_metadata(const fs::path& file, std::string& text) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) return false;
    throw FileError(err, "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + file.string() + "'");
  }
  text.clear();
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      throw FileError(err, "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + file.string() + "'");
    }
  }
  ::close(fd);
  return true;
}

std::string errno_text(const std::error_code& ec, const fs::path& path) {
  return "[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" + path.string() + "'";
}

// The project folder for a name from a request path; nullopt when the name
// breaks the project-name rule (or holds a NUL byte, which no folder name can).
std::optional<fs::path> project_folder(const ProjectManager& manager, const std::string& name) {
  try {
    return manager._get_project_path(json(name));
  } catch (const AccessDenied&) {
    return std::nullopt;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

// The path as the system resolves it (links followed), or nullopt when it
// cannot be resolved.
std::optional<fs::path> real_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

bool inside_or_same(const fs::path& path, const fs::path& folder) {
  return path == folder || is_path_inside(path.string(), folder.string());
}

}  // namespace

json list_projects(const fs::path& projects_root) {
  json out = json::array();
  std::error_code ec;
  if (!fs::exists(projects_root, ec)) return out;
  std::vector<std::pair<std::string, json>> entries;
  std::string text;
  for (const auto& entry : fs::directory_iterator(projects_root)) {
    json cost = 0.0;
    if (read_metadata(entry.path() / "vintrel.json", text)) {
      json meta = json::parse(text, nullptr, /*allow_exceptions=*/false);
      if (meta.is_object()) {
        auto it = meta.find("total_cost");
        if (it != meta.end()) cost = *it;
      }
    }
    entries.emplace_back(entry.path().filename().string(), std::move(cost));
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, cost] : entries) out.push_back(json{{"name", name}, {"cost", std::move(cost)}});
  return out;
}

namespace {

// One folder's entries: sub-folders (links to folders included) and other
// entries, and the sub-folders to enter, in the order the system lists them.
struct FolderListing {
  std::vector<std::string> dirs, files, enter;
  void clear() {
    dirs.clear();
    files.clear();
    enter.clear();
  }
};

#ifdef _WIN32
bool list_folder(const fs::path& folder, FolderListing& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code tec;
    const bool is_dir = it->is_directory(tec);
    std::string name = it->path().filename().string();
    if (is_dir) {
      if (!it->is_symlink(tec)) out.enter.push_back(name);
      out.dirs.push_back(std::move(name));
    } else {
      out.files.push_back(std::move(name));
    }
  }
  return true;
}
#else
// Reads the folder with readdir: the entry types come with the listing, so
// only links (and file systems that give no type) cost an extra stat. The
// tree of a project's .venv holds tens of thousands of entries.
bool list_folder(const fs::path& folder, FolderListing& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  const int fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    bool is_dir = entry->d_type == DT_DIR;
    bool is_link = entry->d_type == DT_LNK;
    struct stat st;
    if (entry->d_type == DT_UNKNOWN && ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      is_dir = S_ISDIR(st.st_mode);
      is_link = S_ISLNK(st.st_mode);
    }
    // A link to a folder counts as a folder but is not entered.
    if (is_link) is_dir = ::fstatat(fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    if (is_dir) {
      if (!is_link) out.enter.emplace_back(name);
      out.dirs.emplace_back(name);
    } else {
      out.files.emplace_back(name);
    }
  }
  ::closedir(dir);
  return true;
}
#endif

}  // namespace

std::string project_tree_json(const fs::path& project_folder, char separator) {
  std::error_code ec;
  if (!fs::is_directory(project_folder, ec)) return "[]";

  std::string out = "[";
  bool first = true;
  auto add = [&](const std::string& prefix, const std::string& name, bool is_dir) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"path\":";
    append_json_string(out, prefix + name);
    out += ",\"name\":";
    append_json_string(out, name);
    out += is_dir ? ",\"type\":\"dir\"}" : ",\"type\":\"file\"}";
  };

  // Folders still to visit, as (relative path, absolute path); the top of the
  // stack is the next one, so the walk goes depth first in listing order.
  std::vector<std::pair<std::string, fs::path>> stack;
  stack.emplace_back(std::string(), project_folder);
  FolderListing listing;
  while (!stack.empty()) {
    auto [rel, folder] = std::move(stack.back());
    stack.pop_back();
    listing.clear();
    if (!list_folder(folder, listing)) continue;  // a folder that cannot be read adds nothing
    std::sort(listing.dirs.begin(), listing.dirs.end());
    std::sort(listing.files.begin(), listing.files.end());
    const std::string prefix = rel.empty() ? std::string() : rel + separator;
    for (const auto& d : listing.dirs) add(prefix, d, true);
    for (const auto& f : listing.files) add(prefix, f, false);
    for (auto e = listing.enter.rbegin(); e != listing.enter.rend(); ++e) stack.emplace_back(prefix + *e, folder / *e);
  }
  out.push_back(']');
  return out;
}

RouteAnswer delete_project(const ProjectManager& manager, const std::string& name) {
  const auto folder = project_folder(manager, name);
  if (!folder) return refusal(403, "Access denied");
  std::error_code ec;
  if (!fs::exists(*folder, ec)) return refusal(404, "Project not found");
  if (fs::is_symlink(*folder, ec)) return refusal(500, "Cannot call rmtree on a symbolic link");
  if (!fs::is_directory(*folder, ec))
    return refusal(500, errno_text(std::make_error_code(std::errc::not_a_directory), *folder));
  fs::remove_all(*folder, ec);
  if (ec) return refusal(500, errno_text(ec, *folder));
  return RouteAnswer{200, json{{"status", "success"}}};
}

RouteAnswer get_project_tree(const ProjectManager& manager, const std::string& name, std::string& tree_json) {
  const auto folder = project_folder(manager, name);
  if (!folder) return refusal(403, "Access denied");
#ifdef _WIN32
  tree_json = project_tree_json(*folder, '\\');
#else
  tree_json = project_tree_json(*folder, '/');
#endif
  return RouteAnswer{200, nullptr};
}

RouteAnswer read_file(const ProjectManager& manager, const std::string& name, const std::string& file) {
  const auto folder = project_folder(manager, name);
  if (!folder) return refusal(403, "Access denied");
  const fs::path target = *folder / file;
  // Reads may reach other projects but never leave the projects root, neither
  // by the path's text nor through a link on the way.
  if (!is_path_inside(target.string(), manager.root.string())) return refusal(403, "Access denied");
  // No file name holds a NUL byte, so nothing exists there.
  if (file.find('\0') != std::string::npos) return RouteAnswer{200, json{{"content", ""}}};
  std::error_code ec;
  if (!fs::exists(target, ec)) return RouteAnswer{200, json{{"content", ""}}};
  const auto real_target = real_path(target);
  const auto real_root = real_path(manager.root);
  if (!real_target || !real_root || !is_path_inside(real_target->string(), real_root->string()))
    return refusal(403, "Access denied");
  if (fs::is_directory(target, ec))
    throw FileError(EISDIR, errno_text(std::make_error_code(std::errc::is_a_directory), target));
  const std::string bytes = read_whole_file(target);
  return RouteAnswer{200, json{{"content", normalize_newlines(utf8_drop_invalid(bytes))}}};
}

RouteAnswer save_file(const ProjectManager& manager, const std::string& name, const json& body) {
  const auto folder = project_folder(manager, name);
  if (!folder) return refusal(403, "Access denied");
  for (const char* member : {"file_path", "content"}) {
    auto it = body.find(member);
    if (it == body.end()) return refusal(500, std::string("'") + member + "'");
    if (!it->is_string()) return refusal(500, std::string("'") + member + "' must be text");
  }
  const auto& file_path = body["file_path"].get_ref<const std::string&>();
  const auto& content = body["content"].get_ref<const std::string&>();
  if (file_path.find('\0') != std::string::npos) return refusal(500, "embedded null byte");
  const fs::path target = *folder / file_path;
  if (!is_path_inside(target.string(), folder->string())) return refusal(403, "Access denied");
  // The folder the file goes into, as the system resolves it, must be the
  // project folder or lie inside it: a link on the way must not lead out.
  // (A link at the file's own place is replaced, not written through.)
  const fs::path parent = target.parent_path();
  std::error_code ec;
  const fs::path real_parent = fs::canonical(parent, ec);
  if (ec) return refusal(500, errno_text(ec, target));
  const auto real_folder = real_path(*folder);
  if (!real_folder || !inside_or_same(real_parent, *real_folder)) return refusal(403, "Access denied");
  try {
    write_file_atomic(target, to_text_mode(content));
  } catch (const std::system_error& e) {
    return refusal(500, errno_text(e.code(), target));
  } catch (const std::exception& e) {
    return refusal(500, e.what());
  }
  return RouteAnswer{200, json{{"status", "success"}}};
}

RouteAnswer get_last_run_log(const ProjectManager& manager, const std::string& name) {
  auto it = manager.last_run_logs.find(name);
  return RouteAnswer{200, json{{"log", it == manager.last_run_logs.end() ? std::string() : it->second}}};
}

}  // namespace routes

void register_project_routes(Router& router) {
  add_route(router, http::verb::get, "/api/projects", BodyKind::none, [](RequestContext& ctx, const json&) {
    return json_response(ctx.request, http::status::ok, routes::list_projects(ctx.manager.root));
  });
  add_route(router, http::verb::delete_, "/api/projects/{name}", BodyKind::none, [](RequestContext& ctx, const json&) {
    return to_response(ctx.request, routes::delete_project(ctx.manager, ctx.param("name")));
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
