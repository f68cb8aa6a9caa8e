// The result of a project's build: what the page shows after a build (the
// executable's name, size and the folder it lies in, so the user can find
// it) and the executable itself as a download. The executable is the file
// PyInstaller names after the project in the project's dist folder; the
// folder is opened inside the project and the file is served only when it
// is a regular file there, never through a link. No route opens a folder on
// the server's side: the page shows the path to copy.
#include <chrono>
#include <string>
#include <variant>

#include "workspace/project_manager.hpp"
#include "files/containment.hpp"
#include "files/file_probe.hpp"
#include "base/platform.hpp"
#include "files/safe_files.hpp"
#include "python/venv.hpp"
#include "web/routes/project_paths.hpp"
#include "web/routes/route_answers.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace vintrel {
namespace {

struct BuiltFile {
  fs::path folder;  // the dist folder's real path
  std::string name;
  RegularFile file;
};

// The built executable of `project`, opened; or the refusal.
std::variant<BuiltFile, RouteAnswer> open_built_file(const ProjectManager& manager, const std::string& project) {
  const auto folder = project_folder_of(manager, project);
  if (!folder) return refusal(403, "Access denied");
  OpenFolder dist;
  try {
    const OpenFolder project_folder = open_folder_inside(manager.root, *folder);
    dist = open_subfolder(project_folder, "dist", /*make_missing=*/false);
  } catch (const AccessDenied&) {
    return refusal(403, "Access denied");
  } catch (const FileError&) {
    return refusal(404, "No build yet");
  }
  const std::string name = project + (IS_WINDOWS ? ".exe" : "");
  RegularFile file = RegularFile::open(dist.real_path() / path_from_utf8(name), /*follow_links=*/false);
  if (file.status() != RegularFile::Status::ok) return refusal(404, "No build yet");
  return BuiltFile{dist.real_path(), name, std::move(file)};
}

// A file name for Content-Disposition: a plain ASCII fallback and the UTF-8
// name as RFC 5987 gives it.
std::string content_disposition(const std::string& name) {
  std::string ascii, encoded;
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (const unsigned char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    ascii += plain || c == ' ' ? static_cast<char>(c) : '_';
    if (plain) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += HEX[c >> 4];
      encoded += HEX[c & 15];
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

Response download(RequestContext& ctx) {
  auto opened = open_built_file(ctx.manager, ctx.param("name"));
  if (auto* refused = std::get_if<RouteAnswer>(&opened)) return to_response(ctx.request, *refused);
  auto& built = std::get<BuiltFile>(opened);
  const std::uint64_t size = built.file.size();
  // The open handle goes to the body, so what is sent is the file that was
  // checked, whatever is renamed into its place meanwhile.
  beast::file file;
#ifdef _WIN32
  file.native_handle(reinterpret_cast<HANDLE>(built.file.release_handle()));
#else
  file.native_handle(static_cast<int>(built.file.release_handle()));
#endif
  http::file_body::value_type body;
  beast::error_code ec;
  body.reset(std::move(file), ec);
  if (ec) throw std::system_error(ec, "cannot send " + built.name);
  http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(body)),
                                      std::make_tuple(http::status::ok, ctx.request.version())};
  res.set(http::field::content_type, "application/octet-stream");
  res.set(http::field::content_disposition, content_disposition(built.name));
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.content_length(size);
  res.keep_alive(ctx.request.keep_alive());
  return res;
}

// {"built": false} before the first build (not a refusal: the page asks on
// every project it shows), else the file's name, size, folder and time.
RouteAnswer info(const ProjectManager& manager, const std::string& project) {
  auto opened = open_built_file(manager, project);
  if (auto* refused = std::get_if<RouteAnswer>(&opened)) {
    if (refused->status == 404) return RouteAnswer{200, json{{"built", false}}};
    return *refused;
  }
  auto& built = std::get<BuiltFile>(opened);
  std::error_code ec;
  const auto written = fs::last_write_time(built.folder / path_from_utf8(built.name), ec);
  json answer = {{"built", true},
                 {"file", built.name},
                 {"size", built.file.size()},
                 {"folder", path_to_utf8(built.folder)},
                 {"path", path_to_utf8(built.folder / path_from_utf8(built.name))}};
  if (!ec) {
    // Seconds since 1970: the file clock's epoch differs by system, so the
    // time is taken relative to now on both clocks.
    const auto age = std::chrono::file_clock::now() - written;
    const auto at = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
    answer["modified"] = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  }
  return RouteAnswer{200, std::move(answer)};
}

}  // namespace

void register_build_output_routes(Router& router) {
  add_route(router, http::verb::get, "/api/projects/{name}/build_output", BodyKind::none,
            [](RequestContext& ctx, const json&) {
              return to_response(ctx.request, info(ctx.manager, ctx.param("name")));
            });
  add_route(router, http::verb::get, "/api/projects/{name}/build_output/download", BodyKind::none,
            [](RequestContext& ctx, const json&) { return download(ctx); });
}

}  // namespace vintrel
