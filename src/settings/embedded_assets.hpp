// Page assets compiled into the executable, so that the executable alone can
// serve the whole page. A resource directory that exists always wins; the
// copies in memory are used only when none is found.
#pragma once
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vintrel {

struct EmbeddedAsset {
  std::string_view path;   // relative, with '/': "static/main.js", "templates/index.html", "README.md"
  std::string_view bytes;
};

// The table generated at build time (cmake/embed_assets.cmake). Only the
// executable links it; it hands it over with set_embedded_assets at start-up.
std::span<const EmbeddedAsset> embedded_asset_table();

void set_embedded_assets(std::span<const EmbeddedAsset> table);
std::optional<std::string_view> embedded_asset(std::string_view path);

// True when the assets come from memory: no VINTREL_RESOURCE_DIR setting (an
// explicit one is taken as it is), no resource directory with a "static"
// folder found, and a table has been set. Decided at the first call.
bool assets_from_memory();

// An asset by its path relative to the resource directory, from the folder or
// from memory; nullopt when there is no such file.
std::optional<std::string> read_asset(const std::filesystem::path& relative);

}  // namespace vintrel
