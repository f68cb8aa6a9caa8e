// The provider client: reload's choice and failure states, key resolution,
// and generations against the test Chat Completions server.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/wait.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "settings/app_settings.hpp"
#include "providers/ai_provider.hpp"
#include "providers/provider_registry.hpp"
#include "providers/key_sealing.hpp"
#include "support/chat_server.hpp"
#include "support/app_runner.hpp"

namespace fs = std::filesystem;
using namespace vintrel;
using vintrel::test::read_file;
using vintrel::test::run_command;
using vintrel::test::write_file;
using vintrel::test::ChatAnswer;
using vintrel::test::ChatServer;

namespace {

// A future from co_spawn needs a value it can make empty first.
net::awaitable<std::optional<GenerationReply>> as_optional(net::awaitable<GenerationReply> request) {
  // The parameter lives in this coroutine's frame, so the move-only awaitable stays alive until
  // the request has ended.
  co_return co_await std::move(request);
}

// Runs one generation to its end on an io_context of its own and hands back reply and price. The
// call blocks, so the references to prompt and context and the notes pointer stay valid for the
// whole request.
GenerationReply generate(AIProvider& ai, const std::string& prompt, const std::string& context = "",
                                 std::vector<std::string>* notes = nullptr) {
  net::io_context ioc;
  // Stays empty when the caller passes no notes, so most tests here also cover a generation
  // without a log function.
  LogFn note_fn;
  if (notes) note_fn = [notes](std::string line) -> net::awaitable<void> {
    notes->push_back(std::move(line));
    co_return;
  };
  auto fut = net::co_spawn(ioc, as_optional(ai.generate_project_structure(prompt, context, note_fn)), net::use_future);
  // Returns once the coroutine has finished, so the get() below finds its result ready. Called the
  // other way round, get() would wait for work that nobody drives.
  ioc.run();
  return *fut.get();
}

// A registry record without any key member. With the default prices, 1200 prompt and 3400
// completion tokens cost (1200 * 0.15 + 3400 * 0.6) / 1000000 = 0.00222 dollars, the price many
// tests below expect.
json provider(const std::string& model, const std::string& base_url, double cin = 0.15, double cout = 0.6) {
  json r = json::object();
  r["name"] = "Test " + model;
  r["base_url"] = base_url;
  r["model"] = model;
  r["cost_input"] = cin;
  r["cost_output"] = cout;
  return r;
}

// Gives each test an empty base directory, so the registry and the seal key file start out absent.
// The name joins process id and test name, which keeps test processes running side by side apart.
class Llm : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vintrel-llm-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was cut short may have left a directory under the same process id.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    set_base_dir(dir_);
    // A proxy variable could divert requests meant for the local test server, and an inherited
    // VINTREL_TEST_KEY would win over stored keys.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "VINTREL_TEST_KEY"}) unsetenv(v);
  }
  void TearDown() override {
    // The environment belongs to the whole process: a value left by a test that stopped early
    // would reach the next one.
    unsetenv("VINTREL_TEST_KEY");
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

// With no registry file the built-in providers are used and the first of them becomes active. A
// missing key is no error at this point: the client gets the text "NULL" in its place.
TEST_F(Llm, FirstStartActivatesTheFirstDefaultProviderWithoutKey) {
  AIProvider ai;
  EXPECT_EQ(ai.provider_name, "openai-gpt5-mini");
  EXPECT_EQ(ai.model, "gpt-5-mini");
  ASSERT_TRUE(ai.client);
  EXPECT_EQ(ai.client->api_key(), "NULL");
  EXPECT_EQ(ai.client->base_url(), DEFAULT_PROVIDERS["openai-gpt5-mini"]["base_url"]);
  EXPECT_EQ(ai.config, DEFAULT_PROVIDERS);
  EXPECT_EQ(ai.settings, DEFAULT_PROVIDERS["openai-gpt5-mini"]);
}

// The failures show the order in which reload works: read the registry, choose the provider,
// switch provider_name and settings, resolve the key and build the client, set the model. A
// failing step leaves the earlier ones done and the later ones untouched. The blocks build on each
// other's state, so their order matters.
TEST_F(Llm, ReloadChoosesAndKeepsStateAfterEachKindOfFailure) {
  json reg = json::object();
  reg["a"] = provider("model-a", "http://127.0.0.1:1/v1");
  reg["b"] = provider("model-b", "http://127.0.0.1:2/v1");
  reg["c"] = provider("model-c", "http://127.0.0.1:3/v1");
  save_providers(reg);
  AIProvider ai;
  EXPECT_EQ(ai.provider_name, "a");

  ai.reload("b");
  EXPECT_EQ(ai.model, "model-b");
  // Moved to the end: still active. The empty name means "no name".
  save_providers(json{{"a", reg["a"]}, {"c", reg["c"]}, {"b", reg["b"]}});
  // The active provider is looked up by its id, not by its position; a choice by position would
  // give "a" here.
  ai.reload();
  EXPECT_EQ(ai.provider_name, "b");
  ai.reload("");
  EXPECT_EQ(ai.provider_name, "b");
  // Deleted: the first provider takes over.
  save_providers(json{{"c", reg["c"]}, {"a", reg["a"]}});
  ai.reload();
  EXPECT_EQ(ai.provider_name, "c");
  EXPECT_EQ(ai.client->base_url(), "http://127.0.0.1:3/v1");

  auto expect_error = [&](const std::string& name, const std::string& message) {
    try {
      ai.reload(name);
      ADD_FAILURE() << "reload(" << name << ") did not fail";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  };

  // Unknown id: the new registry is kept, nothing else changes.
  const auto client_before = ai.client;
  // The record "nomodel" has a base_url only, for the case after the next. The registry is saved
  // before the failing call, so its presence in ai.config proves that the new file was read.
  save_providers(json{{"c", reg["c"]}, {"a", reg["a"]}, {"nomodel", {{"base_url", "http://127.0.0.1:9/v1"}}}});
  expect_error("missing", "Selected AI provider 'missing' not found");
  EXPECT_EQ(ai.provider_name, "c");
  // Compares the pointers: it is the same client object, not merely one with the same target.
  EXPECT_EQ(ai.client, client_before);
  EXPECT_TRUE(ai.config.contains("nomodel"));

  // No model: provider and client switch, model is absent.
  expect_error("nomodel", "No model defined for provider 'nomodel'");
  EXPECT_EQ(ai.provider_name, "nomodel");
  EXPECT_FALSE(ai.model.has_value());
  EXPECT_NE(ai.client, client_before);
  EXPECT_EQ(ai.client->base_url(), "http://127.0.0.1:9/v1");
  // Back to a complete provider, so that the next block can tell kept values (model-a) from
  // switched ones (model-b).
  ai.reload("a");

  // Damaged seal key: provider and settings switch, client and model do not.
  json sealed = reg;
  // The prefix marks the value as sealed, so resolving this key needs the seal key file, which is
  // damaged two lines below.
  sealed["b"]["api_key"] = "enc:whatever";
  save_providers(sealed);
  write_file(key_file(), "short");
  const auto client_a = ai.client;
  EXPECT_ANY_THROW(ai.reload("b"));
  EXPECT_EQ(ai.provider_name, "b");
  EXPECT_EQ(ai.settings["model"], "model-b");
  EXPECT_EQ(ai.client, client_a);
  // After this failure the object is mixed: provider_name and settings belong to "b", client and
  // model still to "a".
  EXPECT_EQ(ai.model, "model-a");
  fs::remove(key_file());

  // Unreadable registry: nothing changes.
  ai.reload("a");
  const json config_before = ai.config;
  // The bracket is not closed, so the YAML parser fails before there is a registry to take over.
  write_file(providers_file(), "a: [broken\n");
  EXPECT_ANY_THROW(ai.reload());
  EXPECT_EQ(ai.config, config_before);
  EXPECT_EQ(ai.provider_name, "a");

  // Empty registry: only the registry changes.
  write_file(providers_file(), "");
  // The empty name keeps the current choice, so the error comes from the empty registry and not
  // from an unknown id.
  expect_error("", "No AI providers configured in providers.yaml");
  // An empty file is an empty registry. Only a missing file brings in the default providers.
  EXPECT_EQ(ai.config, json::object());
  EXPECT_EQ(ai.provider_name, "a");
  EXPECT_EQ(ai.model, "model-a");
}

// The order of precedence is: a non-empty environment variable, then the stored key, then "NULL".
// A stored value that is not sealed, or was sealed under another key, is handed on as it stands.
TEST_F(Llm, KeyResolution) {
  const std::string sealed = encrypt("sk-stored");
  // Has the same prefix as a real sealed key but was made with a fresh key, so the seal key of
  // this directory cannot open it.
  const std::string foreign = "enc:" + fernet::make_token(fernet::generate_key(), "sk-foreign", 1700000000);
  struct Case {
    const char* what;
    json extra;            // members added to the record
    const char* env;       // value of VINTREL_TEST_KEY, nullptr = unset
    std::string expected;  // key handed to the client
  };
  const std::vector<Case> cases = {
      {"no key at all", json::object(), nullptr, "NULL"},
      {"empty stored key", {{"api_key", ""}}, nullptr, "NULL"},
      {"sealed key", {{"api_key", sealed}}, nullptr, "sk-stored"},
      {"unsealed stored key", {{"api_key", "sk-plain"}}, nullptr, "sk-plain"},
      {"key sealed under another key", {{"api_key", foreign}}, nullptr, foreign},
      {"variable unset", {{"api_key_env", "VINTREL_TEST_KEY"}, {"api_key", sealed}}, nullptr, "sk-stored"},
      {"variable empty", {{"api_key_env", "VINTREL_TEST_KEY"}, {"api_key", sealed}}, "", "sk-stored"},
      {"variable set", {{"api_key_env", "VINTREL_TEST_KEY"}, {"api_key", sealed}}, "sk-env", "sk-env"},
      {"variable set, no stored key", {{"api_key_env", "VINTREL_TEST_KEY"}}, "enc:not-opened", "enc:not-opened"},
  };
  for (const auto& c : cases) {
    json record = provider("m", "http://127.0.0.1:1/v1");
    record.update(c.extra);
    save_providers(json{{"p", record}});
    // Set or cleared for each case, so no value carries over from the case before.
    if (c.env)
      setenv("VINTREL_TEST_KEY", c.env, 1);
    else
      unsetenv("VINTREL_TEST_KEY");
    AIProvider ai;
    EXPECT_EQ(ai.client->api_key(), c.expected) << c.what;
  }

  // A set variable wins without the stored key being opened: a damaged seal
  // key file does not matter then.
  json record = provider("m", "http://127.0.0.1:1/v1");
  record["api_key_env"] = "VINTREL_TEST_KEY";
  record["api_key"] = sealed;
  save_providers(json{{"p", record}});
  write_file(key_file(), "damaged");
  setenv("VINTREL_TEST_KEY", "sk-env", 1);
  EXPECT_NO_THROW(AIProvider{});
  unsetenv("VINTREL_TEST_KEY");
  // The counterpart to the line above: without the variable the stored key has to be opened, and
  // the damaged file makes the constructor throw.
  EXPECT_ANY_THROW(AIProvider{});
}

TEST_F(Llm, GenerationSendsTheRequestAndPricesTheReply) {
  ChatServer server;
  const json reply_map = {{"project_name", "calc"},
                          {"files", {{"main.py", "print('hi')"}, {"README.md", "# Calc"}}},
                          {"requirements", {"requests"}}};
  server.push(ChatAnswer::completion_json(reply_map));

  // The trailing slash is deliberate: the request target below must still have a single slash
  // between "v1" and "chat".
  json record = provider("gpt-test", server.base_url("/v1/"), 0.15, 0.6);
  record["api_key"] = encrypt("sk-secret");
  save_providers(json{{"local", record}});
  AIProvider ai;
  auto [reply, price] = generate(ai, "Build a calculator", "Files: main.py");
  ASSERT_TRUE(reply.ok()) << reply.failure().message;
  const json& map = reply.value();

  EXPECT_EQ(map, reply_map);
  // The test server reports 1200 prompt and 3400 completion tokens: 0.00018 + 0.00204 dollars.
  EXPECT_DOUBLE_EQ(price, 0.00222);
  ASSERT_EQ(server.request_count(), 1u);
  const auto req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.header("authorization"), "Bearer sk-secret");
  const json body = req.body_json();
  // json keeps members in insertion order, so this list checks the order in which they were sent
  // as well as that there are no others.
  std::vector<std::string> members;
  for (const auto& [k, v] : body.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"model", "messages", "response_format"}));
  EXPECT_EQ(body["model"], "gpt-test");
  EXPECT_EQ(body["response_format"], json({{"type", "json_object"}}));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0], json({{"role", "system"}, {"content", GENERATION_INSTRUCTIONS}}));
  EXPECT_EQ(body["messages"][1],
            json({{"role", "user"}, {"content", "Requirement: Build a calculator\n\nContext:\nFiles: main.py"}}));
}

// A failure is returned in the reply, not thrown, and the price is independent of it: when the
// model has answered and usage is known, the tokens are charged even if the content cannot be
// used.
TEST_F(Llm, GenerationFailuresComeBackAsFailures) {
  ChatServer server;
  save_providers(json{{"local", provider("m", server.base_url())}});
  AIProvider ai;

  struct Case {
    const char* what;
    ChatAnswer answer;
    std::string error_prefix;  // empty: success expected
    json expected_map;  // with success
    double expected_price;
  };
  const std::vector<Case> cases = {
      {"refused key", ChatAnswer::error(401, "Incorrect API key provided"),
       "Error code: 401 - Incorrect API key provided", nullptr, 0.0},
      // Answered and charged: the price stays with the error.
      {"content not JSON", ChatAnswer::completion_text("Sure! Here is your app"),
       "The model's reply is not the JSON object that was asked for: it holds no JSON object. It begins: "
       "\"Sure! Here is your app\"",
       nullptr, 0.00222},
      {"body not JSON", ChatAnswer::malformed(), "The service's reply is not valid JSON", nullptr, 0.0},
      {"no choices", ChatAnswer::raw(200, R"({"choices": [], "usage": {"prompt_tokens": 1, "completion_tokens": 1}})"),
       "The service's reply has no choices", nullptr, 0.0},
      {"error object instead of choices", ChatAnswer::raw(200, R"({"error": {"message": "quota exceeded"}})"),
       "The service's reply has no choices: quota exceeded", nullptr, 0.0},
      {"null content", ChatAnswer::raw(200, R"({"choices": [{"message": {"role": "assistant", "content": null}}]})"),
       "The service's reply has no message content", nullptr, 0.0},
      {"no usage", ChatAnswer::completion_json({{"files", json::object()}}, nullptr), "",
       {{"files", json::object()}}, 0.0},
      {"content is an array", ChatAnswer::completion_text("[1, 2]"), "", json::array({1, 2}), 0.00222},
      // The model's own object with `error` fails the generation; it was answered, so it is charged.
      {"model's own error member", ChatAnswer::completion_json({{"error", "cannot do"}, {"files", json::object()}}),
       "cannot do", nullptr, 0.00222},
      {"model's own error object", ChatAnswer::completion_json({{"error", {{"code", 7}}}}), R"({"code":7})", nullptr,
       0.00222},
  };
  // One answer is queued and one generation made per case, all on the same provider object, so a
  // failure must not spoil the generation after it.
  for (const auto& c : cases) {
    server.push(c.answer);
    auto [reply, price] = generate(ai, "p");
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(reply.ok()) << c.what << ": " << reply.failure().message;
      EXPECT_EQ(reply.value(), c.expected_map) << c.what;
    } else {
      ASSERT_FALSE(reply.ok()) << c.what << ": " << reply.value();
      EXPECT_TRUE(reply.failure().message.starts_with(c.error_prefix)) << c.what << ": " << reply.failure().message;
    }
    EXPECT_DOUBLE_EQ(price, c.expected_price) << c.what;
  }

  // A price that is not a number fails the generation.
  json record = provider("m", server.base_url());
  record["cost_input"] = "cheap";
  save_providers(json{{"local", record}});
  // Prices are taken from the settings in memory, so the changed file has no effect before a
  // reload.
  ai.reload();
  auto [reply, price] = generate(ai, "p");
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(price, 0.0);

  // An unreachable service: a failure, no exception.
  unsigned short closed_port;
  {
    // Lives only long enough to be given a free port. After the block nothing listens there, and
    // connections are refused.
    ChatServer gone;
    closed_port = gone.port();
  }
  save_providers(json{{"local", provider("m", "http://127.0.0.1:" + std::to_string(closed_port) + "/v1")}});
  ai.reload();
  auto [reply2, price2] = generate(ai, "p");
  ASSERT_FALSE(reply2.ok());
  // A failed connection is tried again. Equal errors are merged into one message with the number
  // of attempts.
  EXPECT_TRUE(reply2.failure().message.starts_with("3 attempts, each: Connection error: connecting to"))
      << reply2.failure().message;
  EXPECT_EQ(price2, 0.0);
}

TEST_F(Llm, AnObjectInACodeFenceIsUsedWithANote) {
  ChatServer server;
  save_providers(json{{"local", provider("m", server.base_url())}});
  AIProvider ai;
  const json object = {{"files", {{"main.py", "print(1)"}}}, {"requirements", json::array()}};
  // Text before the fence and an indented dump over several lines: the object has to be cut out of
  // the reply, not just trimmed.
  server.push(ChatAnswer::completion_text("Here you go:\n```json\n" + object.dump(2) + "\n```\n"));
  std::vector<std::string> notes;
  auto [reply, price] = generate(ai, "p", "", &notes);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value(), object);
  EXPECT_DOUBLE_EQ(price, 0.00222);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "⚠️ The model's reply was not plain JSON: used the JSON object inside its Markdown code fence."}));

  // Bare JSON: no note.
  notes.clear();
  server.push(ChatAnswer::completion_json(object));
  auto bare = generate(ai, "p", "", &notes);
  ASSERT_TRUE(bare.reply.ok());
  EXPECT_EQ(bare.reply.value(), object);
  EXPECT_TRUE(notes.empty());
}

TEST_F(Llm, AReloadWhileARequestWaitsKeepsItsTargetButTakesTheNewPrices) {
  ChatServer first, second;
  // The delay keeps the request open long enough for the reload to happen while it waits.
  first.push(ChatAnswer::completion_json({{"files", json::object()}}).after(std::chrono::milliseconds(300)));
  save_providers(json{{"one", provider("m1", first.base_url(), 1.0, 1.0)},
                      {"two", provider("m2", second.base_url(), 10.0, 10.0)}});
  AIProvider ai;
  // generate() would run the request to its end in one go. Here the io_context is driven by hand,
  // so the test can step in once the server has received the request.
  net::io_context ioc;
  auto fut = net::co_spawn(ioc, as_optional(ai.generate_project_structure("p", "")), net::use_future);
  while (first.request_count() == 0) ioc.run_one_for(std::chrono::milliseconds(20));
  // Runs on the thread that drives the io_context, between two of its steps, so it cannot overlap
  // with the coroutine's own work.
  ai.reload("two");
  ioc.run();
  auto [reply, price] = *fut.get();
  EXPECT_TRUE(reply.ok());
  EXPECT_EQ(first.requests()[0].body_json()["model"], "m1");
  EXPECT_EQ(second.request_count(), 0u);
  // At the old price of 1 dollar per million it would be 0.0046, so the prices are read when the
  // reply arrives.
  EXPECT_DOUBLE_EQ(price, 0.046);  // (1200 + 3400) tokens at 10 $ per million
}

TEST_F(Llm, CostCalculation) {
  save_providers(json{{"p", provider("m", "http://127.0.0.1:1/v1", 0.15, 0.6)}});
  AIProvider ai;
  auto usage = [](long long p, long long c) { return json{{"prompt_tokens", p}, {"completion_tokens", c}}; };
  EXPECT_DOUBLE_EQ(ai.calculate_cost(usage(1200, 3400)), 0.00222);
  EXPECT_DOUBLE_EQ(ai.calculate_cost(usage(1000000, 0)), 0.15);
  // A reply without usage costs nothing and is not an error.
  EXPECT_EQ(ai.calculate_cost(nullptr), 0.0);
  // Settings are changed in place: calculate_cost reads them at each call. Here 12345 * 3 + 6789 *
  // 12 = 118503 millionths of a dollar.
  ai.settings["cost_input"] = 3.0;
  ai.settings["cost_output"] = 12.0;
  EXPECT_DOUBLE_EQ(ai.calculate_cost(usage(12345, 6789)), 0.118503);
  ai.settings.erase("cost_input");
  ai.settings.erase("cost_output");
  // A missing price counts as 0, so a provider without prices can be used.
  EXPECT_EQ(ai.calculate_cost(usage(999999, 999999)), 0.0);
  // A boolean is refused, not converted to 1.
  ai.settings["cost_input"] = true;
  EXPECT_ANY_THROW(ai.calculate_cost(usage(1, 1)));

  // Rounding agrees with Python's round(x, 6) (ties to even on the exact
  // binary value) over awkward cases, exact ties among them.
  struct Row {
    long long p, c;
    double in, out;
  };
  // The first two rows are exact ties: 0.0078125 lies halfway between 0.007812 and 0.007813 and
  // goes down to the even digit, 0.0234375 goes up to 0.023438. Rounding halves away from zero
  // would get the first one wrong.
  const std::vector<Row> rows = {{1, 0, 7812.5, 0},        {3, 0, 7812.5, 0},      {5, 0, 0.5, 0},
                                 {15, 0, 0.1, 0},          {25, 25, 0.02, 0.02},   {123456789, 987654321, 0.14, 0.28},
                                 {1, 1, 1e-9, 1e-9},       {2500, 0, 0.001, 0},    {7, 13, 4.5, 18.0},
                                 {1000001, 3, 0.3, 0.7},   {999, 999, 0.0005, 0.0015}};
  std::string script = "rows = [";
  // Prices are written with dump(), which gives digits that read back as the same double.
  // std::to_string would print six decimals and turn 1e-9 into 0.
  for (const auto& r : rows)
    script += "(" + std::to_string(r.p) + "," + std::to_string(r.c) + "," + json(r.in).dump() + "," +
              json(r.out).dump() + "),";
  script += "]\nfor p, c, i, o in rows: print(repr(round(p / 1000000 * i + c / 1000000 * o, 6)))\n";
  write_file(dir_ / "round.py", script);
  auto [status, out] = run_command("/usr/bin/python3 '" + (dir_ / "round.py").string() + "'");
  ASSERT_EQ(status, 0) << out;
  std::istringstream lines(out);
  // The script prints one line per row in the same order. repr() and stod() keep the double exact,
  // so the results are compared for equality, without a tolerance.
  for (const auto& r : rows) {
    std::string line;
    std::getline(lines, line);
    ai.settings["cost_input"] = r.in;
    ai.settings["cost_output"] = r.out;
    EXPECT_EQ(ai.calculate_cost(usage(r.p, r.c)), std::stod(line)) << r.p << " " << r.c << " " << r.in << " " << r.out;
  }
}

// Pins the instruction text by length and digest, so a change to a single byte fails here; a
// deliberate edit needs both values updated. The checks after them help to see which part differs.
TEST_F(Llm, InstructionsAndUserMessageText) {
  const std::string& s = GENERATION_INSTRUCTIONS;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  // Each call writes two digits and a terminator that the next call overwrites; the extra byte in
  // hex is for the last terminator.
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_EQ(s.size(), 3550u);
  EXPECT_EQ(std::string(hex), "3d910837de97443ca40e8628123f1a5f130d80b8ab8e3fc8664314c2e0a4d7f8");
  EXPECT_TRUE(s.starts_with("\nYou are Vintrel, an Expert Python Software Architect.\n"));
  EXPECT_TRUE(s.ends_with("   - Prefer QPixmap.fromImage() for Qt display.\n        "));
  EXPECT_NE(s.find("\u201cStop / Exit\u201d"), std::string::npos);

  // The context heading stays even when there is no context.
  EXPECT_EQ(build_user_message("make it", ""), "Requirement: make it\n\nContext:\n");
  // Both texts go in untrimmed: the line feed after "a" adds to the two of the template.
  EXPECT_EQ(build_user_message(" a\n", " b "), "Requirement:  a\n\n\nContext:\n b ");
}

}  // namespace
