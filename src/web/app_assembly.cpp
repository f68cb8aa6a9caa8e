/*
 * Fills in an App before it serves: title, static folder and asset source first, then the route
 * groups on its router.
 */
#include <stdexcept>

#include "settings/app_settings.hpp"
#include "base/platform.hpp"
#include "settings/embedded_assets.hpp"
#include "web/routes/routes.hpp"
#include "web/server.hpp"

namespace vintrel {

// Throws before any route is registered, so after a failure the router is untouched though the
// title and asset fields are already set.
void assemble_app(App& app) {
  app.title = std::string("Vintrel ") + VERSION;
  app.static_dir = static_dir();
  // With an error code, is_directory returns false instead of throwing, so an unreadable path also
  // ends in the message below.
  std::error_code ec;
  app.assets_in_memory = assets_from_memory();
  // Assets held in memory skip the folder check.
  if (!app.assets_in_memory && !std::filesystem::is_directory(app.static_dir, ec))
    throw std::runtime_error("Static folder not found: " + path_to_utf8(app.static_dir) +
                             " (set VINTREL_RESOURCE_DIR to the folder that holds static/ and templates/)");
  // Route groups register themselves here.
  register_page_routes(app.router);
  register_project_routes(app.router);
  register_config_routes(app.router);
  register_status_routes(app.router);
  register_file_content_routes(app.router);
  register_files_info_routes(app.router);
  register_provider_test_routes(app.router);
  register_history_routes(app.router);
  register_context_preview_routes(app.router);
  register_import_routes(app.router);
  register_file_ops_routes(app.router);
  register_build_output_routes(app.router);
  register_setup_routes(app.router);
}

}  // namespace vintrel
