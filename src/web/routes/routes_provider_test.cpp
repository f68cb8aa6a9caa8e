// Trying a provider from the settings page: one small Chat Completions request
// with the provider's stored settings and key, so the user learns at once
// whether the address, key and model work, without starting a generation.
// The key never appears in the answer, also not inside a service's message.
#include <chrono>
#include <string>

#include "providers/chat_client.hpp"
#include "providers/ai_provider.hpp"
#include "providers/local_models.hpp"
#include "providers/provider_registry.hpp"
#include "web/routes/route_answers.hpp"

namespace vintrel {
namespace {

constexpr std::chrono::seconds TEST_TIME_LIMIT{20};
constexpr std::size_t REPLY_CHARACTERS = 200;

// The first `n` characters (code points) of UTF-8 text.
std::string first_characters(const std::string& text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// Replaces the key, and every long enough run of it, in a message by the key mask.
std::string without_key(const std::string& message, const std::string& key) {
  return mask_secret(message, key, routes::KEY_MASK);
}

json failed(const std::string& error) { return json{{"ok", false}, {"error", error}}; }

net::awaitable<RouteAnswer> test_provider(std::string provider_id) {
  const json registry = load_providers();
  auto found = registry.find(provider_id);
  if (found == registry.end()) co_return refusal(404, "Provider not found");
  const json record = found->is_object() ? *found : json::object();

  std::string key;
  try {
    key = provider_api_key(record);
  } catch (const std::exception& e) {
    co_return RouteAnswer{200, failed(std::string("The stored key cannot be opened: ") + e.what())};
  }
  auto model_it = record.find("model");
  if (model_it == record.end() || !model_it->is_string() || model_it->get_ref<const std::string&>().empty())
    co_return RouteAnswer{200, failed("No model defined for provider '" + provider_id + "'")};
  const std::string model = model_it->get<std::string>();

  ChatClientOptions options;
  options.total_timeout = TEST_TIME_LIMIT;
  options.max_retries = 0;  // an answer now is worth more than a retry here
  const auto client =
      std::make_shared<ChatClient>(key.empty() ? std::string(AIProvider::NO_KEY) : key, provider_base_url(record),
                                   options);
  json body = json::object();
  body["model"] = model;
  body["messages"] = json::array({json{{"role", "user"}, {"content", "Reply with OK"}}});
  body["max_tokens"] = 5;

  const auto started = std::chrono::steady_clock::now();
  std::string error;
  json reply;
  try {
    reply = co_await client->create(std::move(body));
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) co_return RouteAnswer{200, failed(without_key(error, key))};
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

  std::string text;
  bool has_text = false;
  if (reply.is_object()) {
    auto choices = reply.find("choices");
    if (choices != reply.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
      auto message = (*choices)[0].find("message");
      if (message != (*choices)[0].end() && message->is_object()) {
        auto content = message->find("content");
        if (content != message->end() && content->is_string()) {
          text = content->get<std::string>();
          has_text = true;
        }
      }
    }
    if (!has_text && reply.contains("error")) {
      const json& e = reply["error"];
      std::string detail = e.is_string() ? e.get<std::string>()
                           : e.is_object() && e.contains("message") && e["message"].is_string()
                               ? e["message"].get<std::string>()
                               : e.dump();
      co_return RouteAnswer{200, failed(without_key("The service answered with an error: " + detail, key))};
    }
  }
  if (!has_text) co_return RouteAnswer{200, failed("The service's reply has no message content")};
  // A model server on this machine that answers needs no key: the first-start
  // guide has done its work.
  if (const auto base_url = provider_base_url(record); base_url && is_loopback_url(*base_url))
    remember_tested_local_provider(provider_id);
  co_return RouteAnswer{200, json{{"ok", true},
                                  {"model", model},
                                  {"reply", without_key(first_characters(text, REPLY_CHARACTERS), key)},
                                  {"elapsed_ms", elapsed}}};
}

}  // namespace

void register_provider_test_routes(Router& router) {
  add_async_route(router, http::verb::post, "/api/config/providers/{provider_id}/test", BodyKind::json_object,
                  [](RequestContext& ctx, const json&) -> net::awaitable<Response> {
                    const std::string id = ctx.param("provider_id");
                    const RouteAnswer answer = co_await test_provider(id);
                    co_return to_response(ctx.request, answer);
                  });
}

}  // namespace vintrel
