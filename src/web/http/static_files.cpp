/*
 * Turns a request path into a file path below a folder, and a file name into a media type. The
 * path is decoded once, split at "/" and resolved as text, all without touching the disk, so a
 * returned path may name nothing.
 */
#include "web/http/static_files.hpp"

#include <map>
#include <vector>

#include "web/http/router.hpp"

namespace vintrel {

std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& static_dir,
                                                         std::string_view raw_rest) {
  // Decoding comes before the split, so an encoded "%2e%2e" or "%2F" is judged as the ".." or "/"
  // it stands for.
  auto decoded = percent_decode(raw_rest);
  if (!decoded) return std::nullopt;
  // A ":" would name a drive or a data stream on Windows ("C:x" replaces the
  // folder it is joined to), so it is refused like "\\".
  if (decoded->find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  // With "<=" a trailing "/" gives one more, empty part, which is dropped; after the last part
  // start is size + 1 and the loop ends.
  while (start <= decoded->size()) {
    size_t end = decoded->find('/', start);
    if (end == std::string::npos) end = decoded->size();
    std::string part = decoded->substr(start, end - start);
    // "a/../b" leaves just "b", while "a/../../b" is refused at its second "..".
    if (part == "..") {
      if (parts.empty()) return std::nullopt;  // would climb out of the folder
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  // An empty path, "." or "a/.." names the folder itself, not a file in it.
  if (parts.empty()) return std::nullopt;
  std::filesystem::path p = static_dir;
  for (const auto& part : parts) p /= part;
  return p;
}

std::string media_type_for(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".json", "application/json"},
      {".map", "application/json"},           {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"}, {".ico", "image/vnd.microsoft.icon"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
      {".svg", "image/svg+xml"},              {".webp", "image/webp"},
      {".woff", "font/woff"},                 {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                   {".wasm", "application/wasm"},
  };
  // Only the last suffix counts: "app.min.js" gives ".js".
  std::string ext = file.extension().string();
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace vintrel
