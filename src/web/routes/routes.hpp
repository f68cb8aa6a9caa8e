// The HTTP routes of the page: projects and files, configuration, and the page
// itself with the readme and shutdown.
//
// Each group registers itself on the router. The route logic is written as
// plain functions (inputs in, status and JSON out) so that it stays readable
// apart from the HTTP plumbing; the registration wraps them with the checks
// every state-changing request passes (see check_state_changing_request).
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/vocabulary.hpp"

namespace vintrel {

class Router;
class ProjectManager;

void register_project_routes(Router& router);
void register_config_routes(Router& router);
void register_page_routes(Router& router);
void register_status_routes(Router& router);
void register_file_content_routes(Router& router);
void register_files_info_routes(Router& router);
void register_provider_test_routes(Router& router);
void register_history_routes(Router& router);
void register_context_preview_routes(Router& router);
void register_import_routes(Router& router);
void register_file_ops_routes(Router& router);
void register_build_output_routes(Router& router);
void register_setup_routes(Router& router);

// What a route answers: a status code and a JSON body. Refusals carry
// {"detail": text}.
struct RouteAnswer {
  unsigned status = 200;
  json body;
};
RouteAnswer refusal(unsigned status, const std::string& detail);

// ---------------------------------------------------------------------------
// Checks for state-changing requests (POST and DELETE). The server has already
// refused requests whose Host header does not name it. On top of that:
//  - an Origin header, when present, must be this server's own origin (403);
//  - a Sec-Fetch-Site header, when present, must be "same-origin" or "none" (403);
//  - a route that takes a body must get it as application/json (415), which a
//    cross-site form or text/plain request cannot send without a preflight.
// Gives the refusal, or nullopt when the request may go on.
std::optional<RouteAnswer> check_state_changing_request(std::optional<std::string_view> origin,
                                                        std::optional<std::string_view> sec_fetch_site,
                                                        std::optional<std::string_view> content_type,
                                                        bool takes_body,
                                                        const std::vector<std::string>& allowed_hosts);

// Whether a Content-Type value names application/json (parameters such as
// charset allowed, case-insensitive).
bool is_json_content_type(std::string_view content_type);

// A request body that must be a JSON object: the object, or nullopt for a
// missing body, text that is not JSON, or JSON that is not an object (422).
std::optional<json> parse_object_body(std::string_view body);

// ---------------------------------------------------------------------------
// Project and file routes.
namespace routes {

// Every entry of the projects root with the total_cost of its vintrel.json
// (0.0 when it has none that reads), sorted by name. Throws when a metadata
// file exists but cannot be read.
json list_projects(const std::filesystem::path& projects_root);

// The file tree of a project folder as JSON array text: for each folder
// visited (the project folder first, then depth first in the order the file
// system lists the sub-folders), its sub-folders then its other entries, each
// group sorted by name. Links to folders are listed as folders but not
// entered. `separator` joins path components ('/' here, '\\' on Windows).
// A missing folder, or one that is not a folder, gives "[]".
std::string project_tree_json(const std::filesystem::path& project_folder, char separator = '/');

// What a generation of `name` with sources would send for the body's
// "prompt" and "context": the files, the token estimate and the price range.
RouteAnswer context_preview(const ProjectManager& manager, const std::string& name, const json& body);

RouteAnswer delete_project(const ProjectManager& manager, const std::string& name);
RouteAnswer get_project_tree(const ProjectManager& manager, const std::string& name, std::string& tree_json);
RouteAnswer read_file(const ProjectManager& manager, const std::string& name, const std::string& file);
RouteAnswer save_file(const ProjectManager& manager, const std::string& name, const json& body);
RouteAnswer get_last_run_log(const ProjectManager& manager, const std::string& name);

// History and spending (routes_history.cpp).
RouteAnswer get_history(const ProjectManager& manager, const std::string& name);
RouteAnswer get_history_diff(const ProjectManager& manager, const std::string& name, const std::string& id);
RouteAnswer get_project_budget(const ProjectManager& manager, const std::string& name);
RouteAnswer set_project_budget(const ProjectManager& manager, const std::string& name, const json& body);
RouteAnswer get_spending(const ProjectManager& manager);
RouteAnswer set_spending(const ProjectManager& manager, const json& body);

}  // namespace routes

// ---------------------------------------------------------------------------
// Configuration routes.
namespace routes {

// The key mask shown instead of a stored key, and meaning "keep the stored
// key" in a save.
inline constexpr const char* KEY_MASK = "********";

// The registry as the page sees it: "id" first, then the record's members,
// with a stored key shown as the mask (or "" when empty).
json providers_for_page(const json& registry);

// Builds the record that save_provider stores under `body["id"]`, resolving
// the mask and sealing a newly entered key with `seal`.
json provider_record_to_save(const json& registry, const json& body, const std::function<std::string(std::string_view)>& seal);

}  // namespace routes

// ---------------------------------------------------------------------------
// Page routes.
namespace routes {

// Renders the page template text with the registry's provider ids, the
// version and the settings. Throws std::runtime_error when the template does
// not parse.
std::string render_page(const std::string& template_text, const std::vector<std::string>& provider_ids,
                        const std::vector<std::pair<std::string, std::string>>& app_config,
                        const std::string& request_path);

}  // namespace routes

}  // namespace vintrel
