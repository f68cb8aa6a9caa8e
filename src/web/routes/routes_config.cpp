// Configuration routes: the settings file, the provider registry and the
// choice of the active provider. API keys never leave the server: the page
// sees the key mask, and the mask sent back means "keep the stored key".
#include <iostream>

#include "settings/app_settings.hpp"
#include "workspace/project_manager.hpp"
#include "providers/ai_provider.hpp"
#include "providers/provider_registry.hpp"
#include "providers/key_sealing.hpp"
#include "web/routes/config_checks.hpp"
#include "web/routes/route_answers.hpp"

namespace vintrel {
namespace routes {

namespace {
// Whether a stored key counts as present (the mask is shown for it).
bool has_key(const json& value) {
  // Null, "", false, 0 and empty containers count as no key. Values that are not text are judged
  // as well, since the registry may hold them.
  if (value.is_null()) return false;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value != json(0);
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// A text member that is present and not empty; anything else gives "".
std::string text_member(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The stored key of a provider, or "" when it has none.
std::string stored_key(const json& registry, const std::string& id) {
  auto it = registry.find(id);
  // Looking up a member of a value that is not an object gives end(), so a malformed registry also
  // ends here with "".
  if (it == registry.end() || !it->is_object()) return {};
  auto key = it->find("api_key");
  if (key == it->end() || !key->is_string()) return {};
  return key->get<std::string>();
}

// A type of its own lets save_provider answer 400 for a bad key, while a failure inside `seal`
// passes on to make_route and becomes a 500.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace

// The result is an array, with the id moved into each entry, so the order of the providers
// survives on the page. A registry that is not an object gives an empty list.
json providers_for_page(const json& registry) {
  json out = json::array();
  if (!registry.is_object()) return out;
  for (const auto& [id, record] : registry.items()) {
    json entry = json::object();
    entry["id"] = id;
    if (record.is_object()) {
      for (const auto& [key, value] : record.items()) {
        // The stored key is replaced even though it may be sealed; the page learns only whether
        // there is one.
        if (key == "api_key")
          entry[key] = has_key(value) ? KEY_MASK : "";
        else
          entry[key] = value;
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Copies the body into a new record and then settles its key in one of four ways: the mask fetches
// the stored key, null becomes "", other text is sealed, and anything else throws BadRequest. The
// registry is only read; storing the record is the caller's work.
json provider_record_to_save(const json& registry, const json& body,
                             const std::function<std::string(std::string_view)>& seal) {
  const std::string id = text_member(body, "id");
  const std::string original_id = text_member(body, "original_id");
  json record = json::object();
  // "id" becomes the registry key and "original_id" only helps to find the old key, so neither is
  // stored in the record.
  for (const auto& [key, value] : body.items())
    if (key != "id" && key != "original_id") record[key] = value;
  auto key = record.find("api_key");
  // A body without "api_key" gives a record without one. As save_provider replaces the whole
  // record, the page must send the mask to keep a stored key.
  if (key != record.end()) {
    // The mask has to be recognised before the sealing branch, or the asterisks themselves would
    // be sealed and replace the real key.
    if (key->is_string() && key->get_ref<const std::string&>() == KEY_MASK) {
      std::string kept = stored_key(registry, id);
      // This serves a rename: with id "b" and original_id "a", nothing is stored under "b" yet, so
      // the key comes from "a". A key already under "b" wins. The kept key is copied as stored,
      // not sealed a second time.
      if (kept.empty() && !original_id.empty()) kept = stored_key(registry, original_id);
      *key = kept;
    } else if (key->is_null()) {
      *key = "";
    } else if (key->is_string()) {
      *key = seal(key->get_ref<const std::string&>());
    } else {
      throw BadRequest("API key must be text");
    }
  }
  return record;
}

}  // namespace routes

namespace {


AIProvider& provider_client(ProjectManager& manager) { return manager.ai; }

RouteAnswer success() { return RouteAnswer{200, json{{"status", "success"}}}; }

RouteAnswer get_app_config() {
  json out = json::object();
  for (const auto& [key, value] : load_app_config()) out[key] = value;
  return RouteAnswer{200, std::move(out)};
}

RouteAnswer update_app_config(const json& body) {
  // The check runs before the save, so a refused body leaves the settings as they were.
  if (auto problem = app_settings_problem(body)) return refusal(422, *problem);
  // Only std::invalid_argument is blamed on the request, with a 400; other failures, such as one
  // in writing the file, go on to make_route and become a 500.
  try {
    save_app_config(body);
  } catch (const std::invalid_argument& e) {
    return RouteAnswer{400, json{{"detail", e.what()}}};
  }
  return RouteAnswer{200, json{{"status", "success"},
                               {"message", "Configuration saved. Please restart the application to apply changes."}}};
}

// The steps run from checks to effects: id, other members, key, file, and last the running client.
// A refusal in any of the first three returns before anything is saved.
RouteAnswer save_provider(ProjectManager& manager, const json& body) {
  json registry = load_providers();
  auto id = body.find("id");
  // An absent, null or empty id counts as missing; a number or list gets its own message below.
  // Past both tests the id is text, which the lookup of the stored key and the registry index rely
  // on.
  if (id == body.end() || id->is_null() || (id->is_string() && id->get_ref<const std::string&>().empty()))
    return refusal(400, "Provider ID is required");
  if (!id->is_string()) return refusal(400, "Provider ID must be text");
  if (auto problem = provider_problem(body)) return refusal(422, *problem);
  json record;
  try {
    record = routes::provider_record_to_save(registry, body, [](std::string_view text) { return encrypt(text); });
  } catch (const routes::BadRequest& e) {
    return refusal(400, e.what());
  }
  // This replaces the provider's whole record, or adds a new one; members the body left out are
  // not merged in from the old record.
  registry[id->get<std::string>()] = std::move(record);
  try {
    save_providers(registry);
  } catch (const std::invalid_argument& e) {  // a record the file could not hold
    return refusal(422, e.what());
  }
  // The record is already saved at this point, so a client that cannot reload is only reported on
  // the console and the page still gets success.
  try {
    provider_client(manager).reload();
  } catch (const std::exception& e) {
    std::cout << "⚠️ Failed to reload AI Provider: " << e.what() << std::endl;
  }
  return success();
}

RouteAnswer reorder_providers(const json& body) {
  auto order = body.find("order");
  // An empty list is refused like a missing one, and a value of another type gets its own message.
  if (order == body.end() || order->is_null() || (order->is_array() && order->empty()))
    return refusal(400, "Order list is required");
  if (!order->is_array()) return refusal(400, "Order must be a list of provider ids");
  // Providers the order does not name stay, after the named ones: only a
  // delete removes a provider and its key.
  save_providers(reorder_registry(load_providers(), *order));
  return success();
}

RouteAnswer delete_provider(const std::string& provider_id) {
  json registry = load_providers();
  // Without this test, deleting an unknown id would change nothing and still answer success.
  if (!registry.contains(provider_id)) return refusal(404, "Provider not found");
  registry.erase(provider_id);
  save_providers(registry);
  return success();
}

RouteAnswer select_active_provider(ProjectManager& manager, const json& body) {
  auto provider = body.find("provider");
  if (provider == body.end() || !provider->is_string() || provider->get_ref<const std::string&>().empty())
    return refusal(400, "Provider is required");
  const std::string id = provider->get<std::string>();
  const json registry = load_providers();
  // The id is checked first, so an unknown provider gives 404 and the client is left alone; a 500
  // then means that a known provider failed to load.
  if (!registry.contains(id)) return refusal(404, "Provider not found");
  AIProvider& ai = provider_client(manager);
  try {
    ai.reload(id);
  } catch (const std::exception& e) {
    return refusal(500, std::string("Failed to activate provider: ") + e.what());
  }
  // The names are read back from the client after the reload, so the page shows what the client
  // now holds; one that is not set is sent as null.
  return RouteAnswer{200, json{{"status", "success"},
                               {"active_provider", ai.provider_name ? json(*ai.provider_name) : json(nullptr)},
                               {"active_model", ai.model ? json(*ai.model) : json(nullptr)}}};
}

}  // namespace

// Handlers registered with BodyKind::json_object can rely on `body` being an object, since
// make_route has parsed and checked it; with BodyKind::none it is null and they must not use it.
void register_config_routes(Router& router) {
  add_route(router, http::verb::get, "/api/config/app", BodyKind::none,
            [](RequestContext& ctx, const json&) { return to_response(ctx.request, get_app_config()); });
  add_route(router, http::verb::post, "/api/config/app", BodyKind::json_object,
            [](RequestContext& ctx, const json& body) { return to_response(ctx.request, update_app_config(body)); });
  add_route(router, http::verb::get, "/api/config/providers", BodyKind::none, [](RequestContext& ctx, const json&) {
    // The answer is a bare array, so it is sent directly instead of through a RouteAnswer. The
    // registry must pass through providers_for_page, which hides the keys.
    return json_response(ctx.request, http::status::ok, routes::providers_for_page(load_providers()));
  });
  add_route(router, http::verb::post, "/api/config/providers", BodyKind::json_object,
            [](RequestContext& ctx, const json& body) {
              return to_response(ctx.request, save_provider(ctx.manager, body));
            });
  add_route(router, http::verb::post, "/api/config/providers/reorder", BodyKind::json_object,
            [](RequestContext& ctx, const json& body) { return to_response(ctx.request, reorder_providers(body)); });
  // The id comes from the path and no body is taken, so no Content-Type is required; the Origin
  // and Sec-Fetch-Site checks still apply, because the verb is DELETE.
  add_route(router, http::verb::delete_, "/api/config/providers/{provider_id}", BodyKind::none,
            [](RequestContext& ctx, const json&) {
              return to_response(ctx.request, delete_provider(ctx.param("provider_id")));
            });
  add_route(router, http::verb::post, "/api/config/select-provider", BodyKind::json_object,
            [](RequestContext& ctx, const json& body) {
              return to_response(ctx.request, select_active_provider(ctx.manager, body));
            });
}

}  // namespace vintrel
