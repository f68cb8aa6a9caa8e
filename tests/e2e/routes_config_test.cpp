// Configuration routes against the real executable: settings, the provider
// list with its key mask, saving (with every case of the mask), reordering,
// deleting and activating providers. Keys never leave the server.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/app_runner.hpp"
#include "support/http_client.hpp"

namespace fs = std::filesystem;
using namespace vintrel;
using namespace vintrel::test;

namespace {

// This is the registry's own order: ids() is compared with it as a whole, and the reorder test
// derives its expected list from it.
const std::vector<std::string> DEFAULT_IDS = {"openai-gpt5-mini",  "openai-gpt-5-3-codex", "anthropic-opus",
                                              "google-gemini-2-5-flash-lite", "deepseek", "xai-grok-heavy",
                                              "glm-4-plus",        "ollama-local"};

// The HTTP helpers show what a client is told, while stored_keys() and yaml() read the program's
// files directly. Tests compare the two sides, because a masked answer alone says nothing about
// what was stored.
class ConfigRoutes : public ::testing::Test {
 protected:
  // A fresh program for every test: each starts from the default registry.
  void SetUp() override { app_ = std::make_unique<App>(); }

  HttpResponse get(const std::string& target) { return http_request(app_->port(), "GET", target); }
  HttpResponse post(const std::string& target, const json& body) {
    return http_request(app_->port(), "POST", target, body.dump());
  }
  // The search for the seal prefix runs on each listing, so tests that call ids() or find() repeat
  // it after their own changes.
  json providers() {
    auto res = get("/api/config/providers");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body.find("enc:"), std::string::npos) << "a sealed key reached the page";
    return res.body_json();
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& p : providers()) out.push_back(p["id"]);
    return out;
  }
  // Fetches the list anew on each call, so it sees the latest save. An unknown id gives a null
  // value, which compares equal to json().
  json find(const std::string& id) {
    for (const auto& p : providers())
      if (p["id"] == id) return p;
    return nullptr;
  }
  // Without any text in the key file this gives an empty object, so that contains() works before
  // the first key is saved.
  json stored_keys() {
    const std::string text = read_file(app_->base_dir() / "config/providers.key");
    return text.empty() ? json::object() : json::parse(text);
  }
  std::string yaml() { return read_file(app_->base_dir() / "config/providers.yaml"); }

  std::unique_ptr<App> app_;
};

const json SUCCESS = {{"status", "success"}};
json detail(const std::string& text) { return json{{"detail", text}}; }

}  // namespace

TEST_F(ConfigRoutes, FirstStartListsTheDefaultProvidersWithoutKeys) {
  const json list = providers();
  // The loop indexes DEFAULT_IDS by the list's positions, so the sizes must agree before it
  // starts.
  ASSERT_EQ(list.size(), DEFAULT_IDS.size());
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]["id"], DEFAULT_IDS[i]);
    std::vector<std::string> members;
    // The names are collected in the order they arrive, so the comparison fixes both the order and
    // the absence of api_key.
    for (const auto& [k, v] : list[i].items()) members.push_back(k);
    EXPECT_EQ(members, (std::vector<std::string>{"id", "name", "base_url", "model", "cost_input", "cost_output"}));
  }
  const auto res = get("/api/config/providers");
  EXPECT_EQ(res.header("x-content-type-options"), "nosniff");
  // Without this header a browser doesn't let pages of other origins read the answer.
  EXPECT_EQ(res.header("access-control-allow-origin"), "");
}

TEST_F(ConfigRoutes, SavedKeysAreSealedMaskedAndKeptByTheMask) {
  ASSERT_EQ(post("/api/config/providers", {{"id", "deepseek"}, {"name", "DS"}, {"base_url", "http://127.0.0.1:9/v1"},
                                            {"model", "m1"}, {"api_key", "sk-plain-secret"}}).body_json(),
            SUCCESS);
  const json keys = stored_keys();
  ASSERT_TRUE(keys.contains("deepseek"));
  // This first sealed text is the reference for the steps below, which build on each other and
  // can't be reordered.
  const std::string sealed = keys["deepseek"];
  EXPECT_EQ(sealed.rfind("enc:", 0), 0u);
  // The key must be missing from the registry both as a member and as plain text: it lives in the
  // separate key file, sealed.
  EXPECT_EQ(yaml().find("api_key"), std::string::npos);
  EXPECT_EQ(yaml().find("sk-plain-secret"), std::string::npos);
  EXPECT_EQ(read_file(app_->base_dir() / "config/providers.key").find("sk-plain-secret"), std::string::npos);

  // Saving an existing id keeps its place; members the request lacks are gone.
  EXPECT_EQ(ids(), DEFAULT_IDS);
  // cost_input and cost_output are gone because the request had neither. The stored key shows only
  // as eight asterisks, which tell a client that there is one.
  EXPECT_EQ(find("deepseek"), json({{"id", "deepseek"}, {"name", "DS"}, {"base_url", "http://127.0.0.1:9/v1"},
                                    {"model", "m1"}, {"api_key", "********"}}));

  // The mask keeps the stored sealed text byte for byte.
  EXPECT_EQ(post("/api/config/providers", {{"id", "deepseek"}, {"model", "m2"}, {"api_key", "********"}}).status, 200);
  // The request replaced the model but sent the mask. Sealing the asterisks as if they were a new
  // key would have changed this text.
  EXPECT_EQ(stored_keys()["deepseek"], sealed);

  // A new id with the mask and an original_id takes that provider's key; the
  // original stays as it was. New ids go last.
  EXPECT_EQ(post("/api/config/providers",
                 {{"id", "ds-copy"}, {"original_id", "deepseek"}, {"model", "m3"}, {"api_key", "********"}})
                .status,
            200);
  EXPECT_EQ(stored_keys()["ds-copy"], sealed);
  EXPECT_EQ(stored_keys()["deepseek"], sealed);
  EXPECT_EQ(ids().back(), "ds-copy");
  // Only the key is taken from the original: its model is still m2, while the copy was saved with
  // m3.
  EXPECT_EQ(find("deepseek")["model"], "m2");

  // A key already sealed is stored as it is.
  EXPECT_EQ(post("/api/config/providers", {{"id", "glm-4-plus"}, {"model", "g"}, {"api_key", sealed}}).status, 200);
  // Sealing an already sealed text a second time would give a different value here.
  EXPECT_EQ(stored_keys()["glm-4-plus"], sealed);

  // The mask without any stored key leaves the provider without one.
  EXPECT_EQ(post("/api/config/providers",
                 {{"id", "fresh"}, {"original_id", "anthropic-opus"}, {"model", "f"}, {"api_key", "********"}})
                .status,
            200);
  // anthropic-opus has no key to pass on, and the asterisks must not end up stored as one.
  EXPECT_FALSE(stored_keys().contains("fresh"));
  EXPECT_FALSE(find("fresh").contains("api_key"));

  // An empty key, or none at all, removes the stored key.
  EXPECT_EQ(post("/api/config/providers", {{"id", "deepseek"}, {"model", "m2"}, {"api_key", ""}}).status, 200);
  EXPECT_FALSE(stored_keys().contains("deepseek"));
  EXPECT_FALSE(find("deepseek").contains("api_key"));
  // Leaving api_key out counts as an empty key and not as the mask, so a client that wants to keep
  // the key has to send the mask.
  EXPECT_EQ(post("/api/config/providers", {{"id", "ds-copy"}, {"model", "m3"}}).status, 200);
  EXPECT_FALSE(stored_keys().contains("ds-copy"));
}

TEST_F(ConfigRoutes, SaveRefusals) {
  const std::string before_yaml = yaml();
  // An absent, an empty and a null id are treated alike and get the same message.
  for (const json& body : {json{{"name", "x"}}, json{{"id", ""}, {"name", "x"}}, json{{"id", nullptr}}}) {
    const auto res = post("/api/config/providers", body);
    EXPECT_EQ(res.status, 400) << body.dump();
    EXPECT_EQ(res.body_json(), detail("Provider ID is required")) << body.dump();
  }
  // The id is fine here; it is the numeric key that is refused, and the provider must not be saved
  // without it.
  EXPECT_EQ(post("/api/config/providers", {{"id", "x"}, {"api_key", 12}}).status, 400);
  EXPECT_EQ(yaml(), before_yaml);
  // These bodies are valid JSON of another kind, empty or cut short. They get 422, whereas an
  // object with unusable members gets 400.
  for (const std::string body : {"[1, 2]", "\"x\"", "", "{"}) {
    EXPECT_EQ(http_request(app_->port(), "POST", "/api/config/providers", body, {{"Content-Type", "application/json"}}).status,
              422)
        << body;
  }
  EXPECT_EQ(yaml(), before_yaml);
}

TEST_F(ConfigRoutes, AFailedReloadAfterASaveIsOnlyAConsoleLine) {
  // Drop every provider, then save one without a model: the reload that
  // follows the save fails, but the save stands.
  ASSERT_EQ(post("/api/config/providers", {{"id", "lonely"}, {"base_url", "http://127.0.0.1:9/v1"}}).status, 200);
  // Afterwards "lonely" is the only entry left, so no other provider can supply a model when the
  // reload runs.
  for (const auto& id : DEFAULT_IDS)
    ASSERT_EQ(http_request(app_->port(), "DELETE", "/api/config/providers/" + id).status, 200);
  const auto res = post("/api/config/providers", {{"id", "lonely"}, {"name", "L"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body_json(), SUCCESS);
  // The console line reaches the test by another way than the answer and may arrive later, so it
  // is waited for.
  EXPECT_TRUE(app_->wait_for_stdout("⚠️ Failed to reload AI Provider: No model defined for provider 'lonely'", 5s));
  EXPECT_EQ(ids(), std::vector<std::string>{"lonely"});
}

TEST_F(ConfigRoutes, ReorderPutsTheNamedProvidersFirstAndKeepsEveryOther) {
  ASSERT_EQ(post("/api/config/providers", {{"id", "deepseek"}, {"model", "d"}, {"api_key", "k1"}}).status, 200);
  ASSERT_EQ(post("/api/config/providers", {{"id", "glm-4-plus"}, {"model", "g"}, {"api_key", "k2"}}).status, 200);
  // The sealed texts are noted before the move, to show that reordering neither loses nor reseals
  // them.
  const json keys = stored_keys();

  // The unknown "nope" and the number 7 are skipped, and the second "glm-4-plus" adds nothing,
  // which leaves glm-4-plus, deepseek at the front.
  EXPECT_EQ(post("/api/config/providers/reorder", {{"order", {"glm-4-plus", "nope", "deepseek", "glm-4-plus", 7}}})
                .body_json(),
            SUCCESS);
  std::vector<std::string> expected{"glm-4-plus", "deepseek"};
  // The providers not named follow in their former order.
  for (const auto& id : DEFAULT_IDS)
    if (id != "glm-4-plus" && id != "deepseek") expected.push_back(id);
  EXPECT_EQ(ids(), expected);
  // The key file is compared as a whole, so a key lost, changed or added for a skipped name would
  // show.
  EXPECT_EQ(stored_keys(), json({{"glm-4-plus", keys["glm-4-plus"]}, {"deepseek", keys["deepseek"]}}));

  // An order that names no provider changes nothing.
  EXPECT_EQ(post("/api/config/providers/reorder", {{"order", {"typo"}}}).body_json(), SUCCESS);
  EXPECT_EQ(ids(), expected);
  EXPECT_EQ(stored_keys().size(), 2u);

  // An empty, absent or null order is an error, unlike the list above that merely names nobody,
  // which succeeds.
  for (const json& body : {json{{"order", json::array()}}, json::object(), json{{"order", nullptr}}}) {
    const auto res = post("/api/config/providers/reorder", body);
    EXPECT_EQ(res.status, 400) << body.dump();
    EXPECT_EQ(res.body_json(), detail("Order list is required")) << body.dump();
  }
  // A single id as plain text is not accepted in place of a list.
  EXPECT_EQ(post("/api/config/providers/reorder", {{"order", "deepseek"}}).status, 400);
  EXPECT_EQ(ids(), expected);
}

TEST_F(ConfigRoutes, DeleteRemovesTheProviderAndItsKey) {
  // A key is saved first, so that its removal together with the provider can be seen.
  ASSERT_EQ(post("/api/config/providers", {{"id", "deepseek"}, {"model", "d"}, {"api_key", "k1"}}).status, 200);
  const auto res = http_request(app_->port(), "DELETE", "/api/config/providers/deepseek");
  EXPECT_EQ(res.body_json(), SUCCESS);
  EXPECT_EQ(find("deepseek"), json());
  EXPECT_FALSE(stored_keys().contains("deepseek"));
  // Deleting twice is not a silent success: the second request finds nothing and says so.
  const auto again = http_request(app_->port(), "DELETE", "/api/config/providers/deepseek");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body_json(), detail("Provider not found"));
  // The provider is already gone, so 403 in place of 404 shows that the origin is checked before
  // the provider is looked up.
  EXPECT_EQ(http_request(app_->port(), "DELETE", "/api/config/providers/deepseek", "",
                         {{"Origin", "http://evil.example"}})
                .status,
            403);
}

TEST_F(ConfigRoutes, ActivateAProvider) {
  // The request names just the provider; the model in the answer comes from the default registry.
  const auto res = post("/api/config/select-provider", {{"provider", "deepseek"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body_json(),
            json({{"status", "success"}, {"active_provider", "deepseek"}, {"active_model", "deepseek-chat"}}));

  // Saving without a model is allowed. The lack of one only matters on activation, which fails
  // with 500 and the reason.
  ASSERT_EQ(post("/api/config/providers", {{"id", "modelless"}, {"name", "No model"}}).status, 200);
  const auto failed = post("/api/config/select-provider", {{"provider", "modelless"}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body_json(), detail("Failed to activate provider: No model defined for provider 'modelless'"));

  const auto unknown = post("/api/config/select-provider", {{"provider", "nope"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body_json(), detail("Provider not found"));
  // An absent or empty name gives 400, kept apart from the 404 for a name that isn't in the
  // registry.
  for (const json& body : {json::object(), json{{"provider", ""}}}) {
    const auto missing = post("/api/config/select-provider", body);
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body_json(), detail("Provider is required"));
  }
}

TEST_F(ConfigRoutes, SettingsAreReadAndReplacedWhole) {
  // Comparing the raw text also fixes the member order and that PORT is a string, not a number.
  EXPECT_EQ(get("/api/config/app").body, R"({"HOST":"127.0.0.1","PORT":"0","BROWSER":"default"})");
  const auto saved = post("/api/config/app", {{"HOST", "0.0.0.0"}});
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body_json(),
            json({{"status", "success"},
                  {"message", "Configuration saved. Please restart the application to apply changes."}}));
  // A save replaces the file and doesn't merge into it: PORT and BROWSER were not sent, so they
  // are no longer written.
  EXPECT_EQ(read_file(app_->base_dir() / "app.config"), "HOST=0.0.0.0\n");
  // Reading fills the settings missing from the file with their defaults, so the answer has all
  // three although the file has one.
  EXPECT_EQ(get("/api/config/app").body, R"({"HOST":"0.0.0.0","PORT":"0","BROWSER":"default"})");

  // The lower-case name is stored as PORT and the number as text. An unknown setting is kept, and
  // its value may contain an equals sign: "a=b" becomes EXTRA=a=b. HOST from the previous save is
  // gone.
  EXPECT_EQ(post("/api/config/app", {{"port", 8080}, {"BROWSER", "firefox"}, {"EXTRA", "a=b"}}).status, 200);
  EXPECT_EQ(read_file(app_->base_dir() / "app.config"), "PORT=8080\nBROWSER=firefox\nEXTRA=a=b\n");

  const std::string before = read_file(app_->base_dir() / "app.config");
  // An array, a string and an empty body are no settings, and must not be taken for an empty set
  // that clears the file.
  for (const std::string body : {"[1, 2]", "\"HOST\"", ""}) {
    EXPECT_EQ(http_request(app_->port(), "POST", "/api/config/app", body, {{"Content-Type", "application/json"}}).status,
              422)
        << body;
  }
  // The body is valid, so only the content type can be the reason for the refusal.
  EXPECT_EQ(http_request(app_->port(), "POST", "/api/config/app", R"({"HOST":"1.2.3.4"})",
                         {{"Content-Type", "text/plain"}})
                .status,
            415);
  EXPECT_EQ(http_request(app_->port(), "POST", "/api/config/app", R"({"HOST":"1.2.3.4"})",
                         {{"Origin", "http://evil.example"}})
                .status,
            403);
  // Had one of the refused requests been applied, the file would have lost PORT or gained another
  // HOST.
  EXPECT_EQ(read_file(app_->base_dir() / "app.config"), before);
  // Settings are written through a temporary file and a rename.
  for (const auto& e : fs::directory_iterator(app_->base_dir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}
