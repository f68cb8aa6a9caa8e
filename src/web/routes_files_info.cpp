// Size and kind (text or binary) of every file of a project, so that the page
// can tell which files its editor may open before asking for one. The
// project's virtual environment is left out (it holds thousands of files the
// editor never shows), links are not followed, and only as much of each file
// is read as the answer needs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "agent/core.hpp"
#include "agent/file_probe.hpp"
#include "web/project_paths.hpp"
#include "web/route_helpers.hpp"

namespace vintrel {
namespace {

#ifdef _WIN32
constexpr char SEPARATOR = '\\';
#else
constexpr char SEPARATOR = '/';
#endif

// A NUL byte this early says binary without reading further.
constexpr std::size_t NUL_PROBE_BYTES = 8 * 1024;
// At most this much of a file is checked for valid UTF-8.
constexpr std::size_t TEXT_PROBE_BYTES = 1024 * 1024;

struct FileKind {
  bool binary = false;
  std::uint64_t size = 0;
};

// Kind of the regular file `name` in the folder open as `dir_fd`; nullopt when
// it is not a regular file (a link, a FIFO...) or cannot be opened.
std::optional<FileKind> probe(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  FileKind kind;
  kind.size = static_cast<std::uint64_t>(st.st_size);
  std::string bytes;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kind.size, TEXT_PROBE_BYTES));
  bytes.resize(want);
  std::size_t have = 0;
  // First a small part: most binary files show a NUL in it.
  std::size_t goal = std::min(want, NUL_PROBE_BYTES);
  while (have < want) {
    const ssize_t n = ::pread(fd, bytes.data() + have, goal - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have == goal) {
      if (std::memchr(bytes.data(), 0, have)) {
        ::close(fd);
        kind.binary = true;
        return kind;
      }
      goal = want;
    }
  }
  ::close(fd);
  bytes.resize(have);
  std::string_view view(bytes);
  // Only the first part of a larger file is read: a sequence cut at its end
  // does not count against it.
  if (kind.size > have) view = view.substr(0, without_cut_sequence(view));
  kind.binary = !is_text_bytes(view);
  return kind;
}

json files_info(const ProjectManager& manager, const std::string& name) {
  json out = json::array();
  const auto folder = project_folder_of(manager, name);
  if (!folder) return nullptr;
  // Folders still to visit; the walk goes depth first in listing order, with
  // each folder's files sorted by name, as in the file tree.
  std::vector<std::string> stack{std::string()};
  std::vector<std::string> files, dirs;
  while (!stack.empty()) {
    const std::string rel = std::move(stack.back());
    stack.pop_back();
    const std::filesystem::path path = rel.empty() ? *folder : *folder / rel;
    const int dir_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dir_fd < 0) continue;
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
      ::close(dir_fd);
      continue;
    }
    files.clear();
    dirs.clear();
    while (const dirent* entry = ::readdir(dir)) {
      const char* n = entry->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dir_fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        if (std::strcmp(n, ".venv") != 0) dirs.emplace_back(n);
      } else if (type == DT_REG) {
        files.emplace_back(n);
      }
    }
    std::sort(files.begin(), files.end());
    const std::string prefix = rel.empty() ? std::string() : rel + SEPARATOR;
    for (const auto& f : files) {
      const auto kind = probe(dir_fd, f.c_str());
      if (!kind) continue;
      out.push_back(json{{"path", prefix + f}, {"binary", kind->binary}, {"size", kind->size}});
    }
    ::closedir(dir);
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) stack.push_back(prefix + *d);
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
