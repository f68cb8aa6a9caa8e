// Provider registry files: defaults, key split, failures, and the YAML read
// back by an independent reader (PyYAML's safe loader).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "settings/app_settings.hpp"
#include "providers/provider_registry.hpp"
#include "files/safe_files.hpp"
#include "support/app_runner.hpp"

namespace fs = std::filesystem;
using namespace vintrel;
using vintrel::test::read_file;
using vintrel::test::run_command;
using vintrel::test::write_file;

namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vintrel-registry-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    set_base_dir(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A YAML file as PyYAML's safe loader reads it, as JSON (member order kept).
  json read_with_pyyaml(const fs::path& file) {
    const fs::path script = dir_ / "read_yaml.py";
    write_file(script,
               "import sys, json, yaml\n"
               "print(json.dumps(yaml.safe_load(open(sys.argv[1], encoding='utf-8'))))\n");
    auto [status, out] = run_command("/usr/bin/python3 '" + script.string() + "' '" + file.string() + "'");
    EXPECT_EQ(status, 0) << out;
    return json::parse(out);
  }

  fs::path dir_;
};

TEST_F(Registry, FirstLoadWritesTheDefaultTable) {
  const json providers = load_providers();
  ASSERT_TRUE(fs::exists(providers_file()));
  EXPECT_FALSE(fs::exists(keys_file()));
  EXPECT_EQ(providers, DEFAULT_PROVIDERS);

  std::vector<std::string> ids;
  for (const auto& [id, record] : providers.items()) {
    ids.push_back(id);
    std::vector<std::string> members;
    for (const auto& [m, v] : record.items()) members.push_back(m);
    EXPECT_EQ(members, (std::vector<std::string>{"name", "base_url", "model", "cost_input", "cost_output"})) << id;
    const std::string url = record["base_url"];
    EXPECT_TRUE(url.starts_with(id == "ollama-local" ? "http://" : "https://")) << url;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"openai-gpt5-mini", "openai-gpt-5-3-codex", "anthropic-opus",
                                           "google-gemini-2-5-flash-lite", "deepseek", "xai-grok-heavy",
                                           "glm-4-plus", "ollama-local"}));
  EXPECT_EQ(providers["ollama-local"]["base_url"], "http://localhost:11434/v1");
  EXPECT_TRUE(providers["google-gemini-2-5-flash-lite"]["base_url"].get<std::string>().ends_with("/v1beta/openai/"));
  EXPECT_TRUE(providers["glm-4-plus"]["base_url"].get<std::string>().ends_with("/api/paas/v4"));
  EXPECT_TRUE(providers["openai-gpt5-mini"]["cost_input"].is_number_float());

  // Block style, ids at the line start, and the same values for another reader.
  const std::string text = read_file(providers_file());
  EXPECT_TRUE(text.starts_with("openai-gpt5-mini:\n  name: OpenAI GPT-5 Mini\n")) << text;
  EXPECT_EQ(read_with_pyyaml(providers_file()), DEFAULT_PROVIDERS);

  // The file now exists and is read as it is, not rewritten.
  write_file(providers_file(), "only:\n  model: m\n");
  EXPECT_EQ(load_providers().size(), 1u);
}

TEST_F(Registry, SaveSplitsKeysFromRecordsAndKeepsOrderAndTypes) {
  json reg = json::object();
  reg["zeta"] = {{"name", "Z"}, {"model", "m1"}, {"api_key", "enc:SEALED"}, {"cost_input", 3}, {"cost_output", 0.15}};
  reg["alpha"] = {{"model", "m2"}, {"api_key", ""}};
  json awkward = json::object();
  for (const char* s : {"123", "1.5", "0x1F", "1e3", "yes", "No", "null", "~", "", " lead", "trail ", "a: b", "x #y",
                        "#c", "- d", "[e]", "line\nbreak", "tab\there", "quote\"s", "back\\slash", "ünï", "2024-01-02",
                        "<<", "@at", "http://h:1/v1?x=1&y", "\x01"})
    awkward["s" + std::to_string(awkward.size())] = s;
  awkward["int"] = -42;
  awkward["big"] = 12345678901234LL;
  awkward["tiny"] = 1e-7;
  awkward["huge"] = 2.5e20;
  awkward["third"] = 1.0 / 3.0;
  awkward["flag"] = true;
  awkward["none"] = nullptr;
  awkward["list"] = json::array({1, "two", json::object({{"k", "v"}}), json::array()});
  awkward["nested"] = {{"inner", {{"deep", 1}}}, {"empty", json::object()}};
  reg["mid"] = awkward;
  save_providers(reg);

  EXPECT_EQ(read_file(keys_file()), "{\n  \"zeta\": \"enc:SEALED\"\n}");
  EXPECT_EQ(fs::status(keys_file()).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  const std::string yaml_text = read_file(providers_file());
  EXPECT_EQ(yaml_text.find("api_key"), std::string::npos);
  EXPECT_TRUE(yaml_text.starts_with("zeta:\n  name: Z\n  model: m1\n  cost_input: 3\n  cost_output: 0.15\n"))
      << yaml_text;

  json without_keys = reg;
  without_keys["zeta"].erase("api_key");
  without_keys["alpha"].erase("api_key");
  EXPECT_EQ(read_with_pyyaml(providers_file()), without_keys) << yaml_text;

  json expected = without_keys;
  expected["zeta"]["api_key"] = "enc:SEALED";
  EXPECT_EQ(load_providers(), expected);
}

TEST_F(Registry, KeyFileOddities) {
  write_file(providers_file(), "a:\n  model: m\n  api_key: from-yaml\nb:\n  model: n\n");
  // Keys for unknown ids are not merged but are kept by the next save (issue
  // 20: a provider commented out by hand keeps its key); a stored key
  // replaces one written into the YAML by hand.
  write_file(keys_file(), R"({"ghost": "enc:G", "a": "enc:A"})");
  json reg = load_providers();
  EXPECT_FALSE(reg.contains("ghost"));
  EXPECT_EQ(reg["a"]["api_key"], "enc:A");
  save_providers(reg);
  EXPECT_EQ(load_keys(), json({{"ghost", "enc:G"}, {"a", "enc:A"}}));

  for (const char* bad : {"not json", "[1, 2]", "\"text\"", ""}) {
    write_file(keys_file(), bad);
    EXPECT_EQ(load_keys(), json::object()) << bad;
    EXPECT_FALSE(load_providers()["a"].contains("api_key")) << bad;
  }
}

// A provider missing from providers.yaml keeps its key
// when another one is saved; one that a save removes loses it.
TEST_F(Registry, AProviderMissingFromTheYamlKeepsItsKey) {
  write_file(providers_file(), "a:\n  model: m\nb:\n  model: n\n");
  json reg = load_providers();
  reg["a"]["api_key"] = "enc:A";
  reg["b"]["api_key"] = "enc:B";
  save_providers(reg);
  // "a" commented out by hand, then "b" saved from the page.
  write_file(providers_file(), "# a:\n#   model: m\nb:\n  model: n\n");
  reg = load_providers();
  reg["b"]["model"] = "n2";
  save_providers(reg);
  EXPECT_EQ(load_keys(), json({{"a", "enc:A"}, {"b", "enc:B"}}));
  // Back in the YAML, it has its key again.
  write_file(providers_file(), "a:\n  model: m\nb:\n  model: n2\n");
  EXPECT_EQ(load_providers()["a"]["api_key"], "enc:A");
  // Removed by a save (the delete route), or its key cleared: gone.
  reg = load_providers();
  reg.erase("a");
  reg["b"]["api_key"] = "";
  save_providers(reg);
  EXPECT_EQ(load_keys(), json::object());
}

// A save keeps the user's comments: the header, the comments before each
// provider kept, and an untouched provider's text as it was; the result reads
// back (also for an independent reader) as what was saved.
TEST_F(Registry, SavingKeepsTheUsersComments) {
  const std::string text =
      "# My providers: keep this header.\n"
      "\n"
      "# The work account.\n"
      "work:\n"
      "  model: m1   # the cheap one\n"
      "  # cost per million tokens\n"
      "  cost_input: 1.5\n"
      "\n"
      "# old:\n"
      "#   model: retired\n"
      "home:\n"
      "  model: m2\n"
      "spare:\n"
      "  model: m3\n"
      "# the end\n";
  write_file(providers_file(), text);
  json reg = load_providers();
  reg["home"]["model"] = "m2b";
  reg.erase("spare");
  reg["new"] = {{"model", "m4"}};
  save_providers(reg);
  const std::string saved = read_file(providers_file());
  EXPECT_EQ(saved,
            "# My providers: keep this header.\n"
            "\n"
            "# The work account.\n"
            "work:\n"
            "  model: m1   # the cheap one\n"
            "  # cost per million tokens\n"
            "  cost_input: 1.5\n"
            "\n"
            "# old:\n"
            "#   model: retired\n"
            "home:\n"
            "  model: m2b\n"
            "new:\n"
            "  model: m4\n");
  json expected = reg;
  EXPECT_EQ(load_providers(), expected);
  EXPECT_EQ(read_with_pyyaml(providers_file()), json::parse(expected.dump()));

  // A reorder moves each provider with its comments.
  save_providers(reorder_registry(load_providers(), json::array({"home", "work"})));
  EXPECT_EQ(read_file(providers_file()),
            "# My providers: keep this header.\n"
            "\n"
            "\n"
            "# old:\n"
            "#   model: retired\n"
            "home:\n"
            "  model: m2b\n"
            "# The work account.\n"
            "work:\n"
            "  model: m1   # the cheap one\n"
            "  # cost per million tokens\n"
            "  cost_input: 1.5\n"
            "new:\n"
            "  model: m4\n");

  // Entries that cannot be told apart (one alias reaching into another):
  // the header stays, the rest is written afresh, and it reads back.
  write_file(providers_file(), "# header\n\nbase: &b\n  model: m\nother: *b\n");
  reg = load_providers();
  reg["base"]["model"] = "changed";
  save_providers(reg);
  EXPECT_EQ(read_file(providers_file()).rfind("# header\n\nbase:", 0), 0u) << read_file(providers_file());
  EXPECT_EQ(load_providers(), reg);
}

// Nesting deeper than the limit is refused when read, with a clear reason,
// whatever the style; and a save that would write it is refused too.
TEST_F(Registry, DeepNestingIsRefusedWithItsReason) {
  for (const std::string& deep : {"a: " + std::string(100000, '[') + std::string(100000, ']') + "\n",
                                  "a: " + std::string(100000, '{') + "\n",
                                  [] {
                                    std::string t;
                                    for (int i = 0; i < 1000; ++i) t += std::string(i, ' ') + "k:\n";
                                    return t;
                                  }()}) {
    write_file(providers_file(), deep);
    try {
      load_providers();
      ADD_FAILURE() << "deep nesting was read";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("YAML nesting deeper than 64 levels"), std::string::npos) << e.what();
    }
  }
  // 64 levels in all are fine.
  std::string ok = "a:\n  b: ";
  for (int i = 0; i < 62; ++i) ok += "[";
  for (int i = 0; i < 62; ++i) ok += "]";
  write_file(providers_file(), ok + "\n");
  EXPECT_NO_THROW(load_providers());

  json record = json::array();
  for (int i = 0; i < 80; ++i) record = json::array({record});
  EXPECT_THROW(save_providers(json{{"a", {{"model", "m"}, {"extra", record}}}}), std::invalid_argument);
  EXPECT_NO_THROW(load_providers());
}

TEST_F(Registry, ADamagedKeyFileIsKeptAsideNotOverwritten) {
  // A key file that does not read back is kept under another name before the
  // next save writes a new one: the keys it may hold can still be recovered.
  for (const char* damaged : {"{\"a\": \"enc:A\", trunc", "[1, 2]", "\"text\""}) {
    fs::remove_all(config_dir());
    write_file(providers_file(), "a:\n  model: m\nb:\n  model: n\n");
    write_file(keys_file(), damaged);
    json reg = load_providers();
    reg["b"]["api_key"] = "enc:B";
    save_providers(reg);
    EXPECT_EQ(load_keys(), json({{"b", "enc:B"}})) << damaged;
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(config_dir()))
      if (entry.path().filename().string().starts_with("providers.key.damaged-")) kept.push_back(read_file(entry.path()));
    EXPECT_EQ(kept, std::vector<std::string>{damaged});
  }
  // Blank files hold no keys: nothing to keep.
  fs::remove_all(config_dir());
  write_file(providers_file(), "a:\n  model: m\n");
  write_file(keys_file(), "");
  save_providers(load_providers());
  EXPECT_EQ(std::distance(fs::directory_iterator(config_dir()), fs::directory_iterator()), 2);
}

TEST_F(Registry, ReorderKeepsEveryProvider) {
  const json reg = {{"a", {{"model", "1"}, {"api_key", "enc:A"}}}, {"b", {{"model", "2"}}}, {"c", {{"model", "3"}}}};
  struct Case {
    json order;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {json::array({"c", "a"}), {"c", "a", "b"}},
      {json::array({"typo"}), {"a", "b", "c"}},
      {json::array({"b", "nope", 7, "b", nullptr}), {"b", "a", "c"}},
      {json::array({"c", "b", "a"}), {"c", "b", "a"}},
      {json::array(), {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    const json out = reorder_registry(reg, c.order);
    std::vector<std::string> ids;
    for (const auto& [id, record] : out.items()) {
      ids.push_back(id);
      EXPECT_EQ(record, reg[id]) << c.order.dump();
    }
    EXPECT_EQ(ids, c.ids) << c.order.dump();
  }
}

TEST_F(Registry, EmptyRegistries) {
  // A zero-byte file is an empty registry and is not replaced by the defaults.
  write_file(providers_file(), "");
  EXPECT_EQ(load_providers(), json::object());
  EXPECT_EQ(read_file(providers_file()), "");
  write_file(providers_file(), "# nothing here\n");
  EXPECT_EQ(load_providers(), json::object());

  save_providers(json::object());
  EXPECT_EQ(read_with_pyyaml(providers_file()), json::object());
  EXPECT_EQ(read_file(keys_file()), "{}");
  EXPECT_EQ(load_providers(), json::object());
}

TEST_F(Registry, UnreadableYamlIsAnErrorAndNothingIsRewritten) {
  const char* bad_files[] = {
      "a: [unclosed\n",
      "a: !custom x\n",
      "a: !!python/object/apply:os.system ['true']\n",
      "a:\n  model: m\n---\nb:\n  model: n\n",
      "- a\n- b\n",
      "a: just text\n",
  };
  for (const char* text : bad_files) {
    write_file(providers_file(), text);
    EXPECT_THROW(load_providers(), std::runtime_error) << text;
    EXPECT_EQ(read_file(providers_file()), text);
  }
  try {
    write_file(providers_file(), "a: !custom x\n");
    load_providers();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("!custom"), std::string::npos) << e.what();
  }
}

TEST_F(Registry, TextThatIsNotYamlTextIsRefusedWithItsReason) {
  // Files the reader used to take byte for byte, take for another encoding,
  // or never finish reading.
  struct Case {
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a:\n  model: caf\xe9\n", "not UTF-8 text: byte 0xe9 at position 15"},
      {std::string("a:\n  model: m\0x\n", 16), "unacceptable character #x0000 at position 13"},
      {",  ;\n", "expected a single document in the stream"},
  };
  for (const Case& c : cases) {
    write_file(providers_file(), c.text);
    try {
      load_providers();
      ADD_FAILURE() << "read: " << c.reason;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(providers_file()), c.text);
  }
}

TEST_F(Registry, AliasBombsFoldersAndHugeFilesAreRefusedWithTheirReason) {
  // Nine levels of nine aliases stand for 9^9 values: refused before any is built.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    const std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) bomb += (i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  write_file(providers_file(), bomb);
  try {
    load_providers();
    ADD_FAILURE() << "the alias bomb was read";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("YAML aliases expand to more than 100000 values"), std::string::npos)
        << e.what();
  }
  // Aliases of a sane size are read as a safe loader reads them.
  write_file(providers_file(), "base: &b\n  model: m\n  cost_input: 1\na: *b\n");
  EXPECT_EQ(load_providers()["a"], json({{"model", "m"}, {"cost_input", 1}}));

  fs::remove(providers_file());
  fs::create_directories(providers_file());
  try {
    load_providers();
    ADD_FAILURE() << "a folder was read as the registry";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 21] Is a directory: '" + providers_file().string() + "'");
  }
  fs::remove(providers_file());

  // A registry file of more than 1 MiB is not read at all.
  write_file(providers_file(), "a:\n  model: m\n  note: \"" + std::string(1024 * 1024, 'x') + "\"\n");
  EXPECT_THROW(load_providers(), FileTooLarge);
}

TEST_F(Registry, FailedYamlWriteLeavesTheKeyFileUntouched) {
  save_providers(json{{"a", {{"model", "m"}, {"api_key", "enc:OLD"}}}});
  const std::string keys_before = read_file(keys_file());
  fs::remove(providers_file());
  fs::create_directories(providers_file() / "blocker");  // a folder where the file should go
  EXPECT_ANY_THROW(save_providers(json{{"a", {{"model", "m"}, {"api_key", "enc:NEW"}}}}));
  EXPECT_EQ(read_file(keys_file()), keys_before);
}

TEST_F(Registry, PlainScalarsAreTypedLikeASafeLoaderTypesThem) {
  const std::string doc =
      "int: 12\nneg: -3\nunderscore: 1_000\nhex: 0x1F\noctal: 017\nbinary: 0b101\nsexagesimal: 1:30\n"
      "float: 1.5\nexp_signed: 1.0e+3\nexp_unsigned: 1e3\ndot_only: .5\n"
      "yes: yes\n12: off_val\noff_val: Off\ntrue_val: True\nnull1: ~\nnull2: null\nnull3:\n"
      "quoted_int: '12'\ndq: \"yes\"\ntagged: !!str 12\ntagged_int: !!int '7'\ntagged_float: !!float '2'\n"
      "text: hello world\nurl: https://example.com/v1\nlist: [1, a, 2.5]\nmap: {k: v}\n"
      "block: |\n  line one\n  line two\nfolded: >\n  a\n  b\n";
  const fs::path file = dir_ / "types.yaml";
  write_file(file, doc);
  EXPECT_EQ(yaml::parse(doc), read_with_pyyaml(file)) << doc;
}

}  // namespace
