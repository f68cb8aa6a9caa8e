// One project file for the page's editor: its text (or only the fact that it
// is binary, never mangled text), its size and its version (SHA-256 of its
// bytes), which a later save names so that a change made on disk meanwhile is
// not overwritten unseen.
#include <cstring>
#include <string>

#include "agent/core.hpp"
#include "agent/file_probe.hpp"
#include "agent/text.hpp"
#include "web/project_paths.hpp"
#include "web/route_helpers.hpp"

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

}  // namespace

void register_file_content_routes(Router& router) {
  add_route(router, http::verb::get, "/api/projects/{name}/file", BodyKind::none,
            [](RequestContext& ctx, const json&) {
              auto file = ctx.query_param("file");
              if (!file) return to_response(ctx.request, refusal(422, "Query parameter 'file' is required"));
              return to_response(ctx.request, file_content(ctx.manager, ctx.param("name"), *file));
            });
}

}  // namespace vintrel
