// One project file for the page's editor: its text (or only the fact that it
// is binary, never mangled text), its size and its version (SHA-256 of its
// bytes), which a later save names so that a change made on disk meanwhile is
// not overwritten unseen. The version is also the answer's ETag: the page
// looks at an open file every few seconds with If-None-Match, and gets a
// bare 304 while the file is as it was.
#include <cstring>
#include <string>

#include "workspace/project_manager.hpp"
#include "files/file_probe.hpp"
#include "base/text.hpp"
#include "web/routes/project_paths.hpp"
#include "web/routes/route_answers.hpp"

namespace vintrel {
namespace {

// Largest file the editor is given.
constexpr std::uint64_t MAX_EDITOR_FILE_BYTES = 5 * 1024 * 1024;

RouteAnswer file_content(const ProjectManager& manager, const std::string& name, const std::string& file) {
  const auto folder = project_folder_of(manager, name);
  if (!folder) return refusal(403, "Access denied");
  const auto target = file_inside(*folder, file);
  if (!target) return refusal(403, "Access denied");
  RegularFile f = RegularFile::open(*target, /*follow_links=*/true);
  switch (f.status()) {
    case RegularFile::Status::ok: break;
    case RegularFile::Status::missing: return refusal(404, "File not found");
    case RegularFile::Status::not_regular: return refusal(400, "Not a regular file");
    case RegularFile::Status::failed:
      return refusal(500, "[Errno " + std::to_string(f.error()) + "] " + std::strerror(f.error()) + ": '" +
                              target->string() + "'");
  }
  if (f.size() > MAX_EDITOR_FILE_BYTES)
    return refusal(413, "File is too large to open (" + std::to_string(f.size()) +
                            " bytes; the limit is 5 MiB)");
  // One byte more than the limit tells a file that grew meanwhile.
  const std::string bytes = f.read(MAX_EDITOR_FILE_BYTES + 1);
  if (bytes.size() > MAX_EDITOR_FILE_BYTES)
    return refusal(413, "File is too large to open (more than 5 MiB)");
  const bool binary = !is_text_bytes(bytes);
  return RouteAnswer{200, json{{"content", binary ? std::string() : normalize_newlines(bytes)},
                               {"binary", binary},
                               {"size", bytes.size()},
                               {"version", sha256_hex(bytes)}}};
}

// The version as an entity tag.
std::string etag_of(const std::string& version) { return "\"" + version + "\""; }

// Whether an If-None-Match value names `etag` ("*" or one of a list; a weak
// tag counts the same for this comparison).
bool matches_etag(std::string_view header, const std::string& etag) {
  std::size_t start = 0;
  while (start < header.size()) {
    std::size_t end = header.find(',', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view tag = header.substr(start, end - start);
    while (!tag.empty() && tag.front() == ' ') tag.remove_prefix(1);
    while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

void register_file_content_routes(Router& router) {
  add_route(router, http::verb::get, "/api/projects/{name}/file", BodyKind::none,
            [](RequestContext& ctx, const json&) -> Response {
              auto file = ctx.query_param("file");
              if (!file) return to_response(ctx.request, refusal(422, "Query parameter 'file' is required"));
              RouteAnswer answer = file_content(ctx.manager, ctx.param("name"), *file);
              if (answer.status != 200) return to_response(ctx.request, answer);
              const std::string etag = etag_of(answer.body["version"].get<std::string>());
              auto since = ctx.request.find(http::field::if_none_match);
              if (since != ctx.request.end() && matches_etag(since->value(), etag)) {
                http::response<http::empty_body> res{http::status::not_modified, ctx.request.version()};
                res.set(http::field::etag, etag);
                res.set(http::field::cache_control, "no-cache");
                res.keep_alive(ctx.request.keep_alive());
                return res;
              }
              http::response<http::string_body> res{http::status::ok, ctx.request.version()};
              res.set(http::field::content_type, "application/json");
              res.set("X-Content-Type-Options", "nosniff");
              res.set(http::field::etag, etag);
              res.set(http::field::cache_control, "no-cache");
              res.keep_alive(ctx.request.keep_alive());
              res.body() = dump_json(answer.body);
              res.prepare_payload();
              return res;
            });
}

}  // namespace vintrel
