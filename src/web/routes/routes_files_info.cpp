// Size and kind (text or binary) of every file of a project, so that the page
// can tell which files its editor may open before asking for one. The
// project's virtual environment is left out (it holds thousands of files the
// editor never shows), links are not followed, and only as much of each file
// is read as the answer needs.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "workspace/project_manager.hpp"
#include "files/file_probe.hpp"
#include "base/platform.hpp"
#include "files/safe_files.hpp"
#include "web/routes/project_paths.hpp"
#include "web/routes/route_answers.hpp"

namespace vintrel {
namespace {

// A NUL byte this early says binary without reading further.
constexpr std::size_t NUL_PROBE_BYTES = 8 * 1024;
// At most this much of a file is checked for valid UTF-8.
constexpr std::size_t TEXT_PROBE_BYTES = 1024 * 1024;

struct FileKind {
  bool binary = false;
  std::uint64_t size = 0;
};

// Kind of the regular file `name` in `folder`; nullopt when it is not a
// regular file (a link, a FIFO...) or cannot be opened.
std::optional<FileKind> probe(const OpenFolder& folder, const std::string& name) {
  RegularFile f = RegularFile::open(folder.real_path() / path_from_utf8(name), /*follow_links=*/false);
  if (f.status() != RegularFile::Status::ok) return std::nullopt;
  FileKind kind;
  kind.size = f.size();
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kind.size, TEXT_PROBE_BYTES));
  std::string bytes;
  try {
    // First a small part: most binary files show a NUL in it.
    bytes = f.read(std::min(want, NUL_PROBE_BYTES));
    if (std::memchr(bytes.data(), 0, bytes.size())) {
      kind.binary = true;
      return kind;
    }
    if (bytes.size() < want) bytes += f.read(want - bytes.size());
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::string_view view(bytes);
  // Only the first part of a larger file is read: a sequence cut at its end
  // does not count against it.
  if (kind.size > bytes.size()) view = view.substr(0, without_cut_sequence(view));
  kind.binary = !is_text_bytes(view);
  return kind;
}

json files_info(const ProjectManager& manager, const std::string& name) {
  json out = json::array();
  const auto folder = project_folder_of(manager, name);
  if (!folder) return nullptr;
  const char separator = preferred_separator();
  OpenFolder project;
  try {
    // A project folder that leads out of the projects root is not looked at.
    project = open_folder_inside(manager.root, *folder);
  } catch (const std::exception&) {
    return out;
  }
  // Folders still to visit; the walk goes depth first in listing order, with
  // each folder's files sorted by name, as in the file tree. Links are not
  // entered, and each folder is checked to lie inside the project folder.
  std::vector<std::string> stack{std::string()};
  FolderEntries listing;
  while (!stack.empty()) {
    const std::string rel = std::move(stack.back());
    stack.pop_back();
    OpenFolder dir;
    try {
      dir = open_subfolder(project, path_from_utf8(rel), /*make_missing=*/false);
    } catch (const std::exception&) {
      continue;
    }
    listing.clear();
    if (!list_folder_in(dir, listing)) continue;
    std::sort(listing.files.begin(), listing.files.end());
    const std::string prefix = rel.empty() ? std::string() : rel + separator;
    for (const auto& f : listing.files) {
      const auto kind = probe(dir, f);
      if (!kind) continue;
      out.push_back(json{{"path", prefix + f}, {"binary", kind->binary}, {"size", kind->size}});
    }
    for (auto d = listing.enter.rbegin(); d != listing.enter.rend(); ++d)
      if (*d != ".venv") stack.push_back(prefix + *d);
  }
  return out;
}

}  // namespace

void register_files_info_routes(Router& router) {
  add_route(router, http::verb::get, "/api/projects/{name}/files_info", BodyKind::none,
            [](RequestContext& ctx, const json&) {
              json info = files_info(ctx.manager, ctx.param("name"));
              if (info.is_null()) return to_response(ctx.request, refusal(403, "Access denied"));
              return json_response(ctx.request, http::status::ok, info);
            });
}

}  // namespace vintrel
