// The PyInstaller command line chosen from requirements.txt.
#include "builder/builder.hpp"

#include <gtest/gtest.h>

using namespace vintrel;
using Strings = std::vector<std::string>;

namespace {
const std::string PY = "/p/App/.venv/bin/python";
const std::string DIST = "/p/App/dist";
const std::string WORK = "/p/App/build";

Strings head(bool windowed) {
  Strings a{PY, "-m", "PyInstaller", "--noconfirm", "--onefile"};
  if (windowed) a.push_back("--windowed");
  a.insert(a.end(), {"--name", "App", "--distpath", DIST, "--workpath", WORK});
  return a;
}
Strings concat(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
}  // namespace

TEST(BuildPlan, OptionsWindowedAndVector) {
  const Strings pil{"--hidden-import=PIL._tkinter_finder"};
  const Strings tk{"--hidden-import=tkinter"};
  const Strings rembg{"--collect-all=rembg", "--hidden-import=onnxruntime"};
  struct Case {
    std::optional<std::string> requirements;
    Strings hidden;
    bool windowed;
  } cases[] = {
      {std::nullopt, {}, false},
      {"", {}, false},
      {"Pillow\ncustomtkinter\n", concat(pil, tk), true},  // case does not matter; tk options once each
      {"PILLOW==10.0", pil, false},
      {"nltk\n", tk, false},                 // "tk" inside a longer name
      {"rembg[cpu]\n", rembg, false},
      {"flask\n", {}, true},
      {"fastapi\nuvicorn\n", {}, true},
      {"PyQt5\n", {}, true},
      {"PySide6\n", {}, true},
      {"kivy\n", {}, true},
      {"tkinter\n", tk, true},
      {"rembg\npillow\ntk\n", concat(concat(pil, rembg), tk), false},  // table order, not file order
      {"# just a comment about flask\n", {}, true},                   // substring tests see comments too
      {"\xE2\x84\xAAivy\n", {}, true},                                 // Kelvin sign lower-cases to k
      {"requests\nnumpy\n", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requirements.value_or("<no requirements.txt>"));
    auto plan = plan_pyinstaller_build(PY, "App", DIST, WORK, c.requirements, false);
    EXPECT_EQ(plan.hidden_imports, c.hidden);
    EXPECT_EQ(plan.windowed, c.windowed);
    EXPECT_FALSE(plan.use_icon);
    Strings expected = head(c.windowed);
    expected = concat(expected, c.hidden);
    expected.push_back("main.py");
    expected = concat(expected, c.hidden);
    EXPECT_EQ(plan.argv, expected);
  }
}

TEST(BuildPlan, IconStandsAfterTheScriptBeforeTheRepeatedOptions) {
  auto plan = plan_pyinstaller_build(PY, "My App", DIST, WORK, std::string("pillow"), true);
  EXPECT_TRUE(plan.use_icon);
  Strings expected{PY,          "-m",         "PyInstaller", "--noconfirm",
                   "--onefile", "--name",     "My App",      "--distpath",
                   DIST,        "--workpath", WORK,          "--hidden-import=PIL._tkinter_finder",
                   "main.py",   "--icon",     "favicon.ico", "--hidden-import=PIL._tkinter_finder"};
  EXPECT_EQ(plan.argv, expected);
}

TEST(BuildPlan, FlagsTextAndLowerCasing) {
  EXPECT_EQ(join_flags({}), "");
  EXPECT_EQ(join_flags({"--a", "--b"}), "--a --b");
  EXPECT_EQ(lower_requirement_text("PiLLoW \xC3\x9C \xE2\x84\xAA"), "pillow \xC3\x9C k");
}
