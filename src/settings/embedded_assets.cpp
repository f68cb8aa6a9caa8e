/*
 * Serves page assets from one of two sources, a table in memory or the resource folder on disk.
 * The first read settles the choice for the whole process, so the table must be set before it. An
 * asset missing from the chosen source is not looked for in the other.
 */
#include "settings/embedded_assets.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "settings/app_settings.hpp"

namespace fs = std::filesystem;

namespace vintrel {
namespace {
// Only a view: the array behind it must outlive the lookups.
std::span<const EmbeddedAsset> g_table;
}  // namespace

void set_embedded_assets(std::span<const EmbeddedAsset> table) { g_table = table; }

std::optional<std::string_view> embedded_asset(std::string_view path) {
  for (const auto& asset : g_table)
    if (asset.path == path) return asset.bytes;
  return std::nullopt;
}

bool assets_from_memory() {
  static const bool from_memory = [] {
    if (g_table.empty()) return false;
    if (const char* env = std::getenv("VINTREL_RESOURCE_DIR"); env && *env) return false;
    std::error_code ec;
    return !fs::is_directory(static_dir(), ec);
  }();
  return from_memory;
}

std::optional<std::string> read_asset(const fs::path& relative) {
  if (assets_from_memory()) {
    // generic_string gives '/' on Windows too, as the table's paths have it.
    auto bytes = embedded_asset(relative.generic_string());
    if (!bytes) return std::nullopt;
    return std::string(*bytes);
  }
  const fs::path file = get_resource_path(relative);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

}  // namespace vintrel
