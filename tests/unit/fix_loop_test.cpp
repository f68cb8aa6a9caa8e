// Reading a failed run's standard error for the fix loop.
#include "generation/fix_checks.hpp"

#include <gtest/gtest.h>

using namespace vintrel;

namespace {

// The frames mix the project's files, its virtual environment, the standard library and a foreign
// folder. main.py appears twice, and a blank line follows the error, so the last line of text is
// not the last line of the string.
const std::string TRACEBACK =
    "Traceback (most recent call last):\n"
    "  File \"/p/app/main.py\", line 4, in <module>\n"
    "    main()\n"
    "  File \"/p/app/ui/window.py\", line 9, in main\n"
    "    helper()\n"
    "  File \"/p/app/.venv/lib/python3.11/site-packages/lib.py\", line 2, in helper\n"
    "  File \"/usr/lib/python3.11/json/__init__.py\", line 346, in loads\n"
    "  File \"/p/app/main.py\", line 2, in helper\n"
    "  File \"/p/other/x.py\", line 1, in y\n"
    "ZeroDivisionError: division by zero\n"
    "\n";

}  // namespace

TEST(FixLoop, SignatureIsTheLastLineOfStandardError) {
  struct Case {
    std::string err;
    int code;
    std::string expected;
  };
  // The signature is the last line that is not blank, trimmed at both ends. With nothing but white
  // space it falls back to the exit code, sign included.
  for (const auto& c : std::vector<Case>{{TRACEBACK, 1, "ZeroDivisionError: division by zero"},
                                         {"warning\n  Error: bad input  \n\n", 2, "Error: bad input"},
                                         {"", 3, "exit code 3"},
                                         {" \n\t\n", -9, "exit code -9"}})
    EXPECT_EQ(error_signature(c.err, c.code), c.expected) << c.err;
}

TEST(FixLoop, FilesInvolvedAreTheProjectsOwnInOrderOfMention) {
  // main.py is listed once, at its first mention, and paths are relative to the project folder.
  // The .venv frame is left out although it lies under that folder.
  EXPECT_EQ(files_in_traceback(TRACEBACK, "/p/app"), (std::vector<std::string>{"main.py", "ui/window.py"}));
  EXPECT_TRUE(files_in_traceback("no frames here", "/p/app").empty());
  EXPECT_TRUE(shows_traceback(TRACEBACK));
  EXPECT_FALSE(shows_traceback("Error: bad input"));
}

TEST(FixLoop, ContextHoldsTheExitCodeAndTheEndOfStandardError) {
  // About 10,000 bytes go in; the 4200 below leaves room for the exit code and the tail that is
  // kept.
  const std::string long_err = std::string(10000, 'a') + "\nValueError: last\n";
  const std::string ctx = fix_context(1, long_err);
  EXPECT_NE(ctx.find("exit code 1"), std::string::npos);
  EXPECT_TRUE(ctx.ends_with("ValueError: last\n")) << ctx.substr(ctx.size() - 40);
  EXPECT_LT(ctx.size(), 4200u) << "only the end of a long error output goes to the model";
}

TEST(FixLoop, AProgramThatFoundNoInputNeedsInputNotAFix) {
  const std::string eof =
      "Traceback (most recent call last):\n  File \"/p/app/main.py\", line 1, in <module>\n"
      "    name = input(\"Name? \")\n           ^^^^^^^^^^^^^^^\nEOFError: EOF when reading a line\n";
  // Both conditions hold here: there is a traceback, and its final exception is EOFError.
  EXPECT_TRUE(needs_input(eof, 1));
  EXPECT_FALSE(needs_input(TRACEBACK, 1));
  // Only the exception that ended the program counts, not one mentioned on the way.
  EXPECT_FALSE(needs_input("Traceback (most recent call last):\nEOFError: x\n\nDuring handling...\n"
                           "Traceback (most recent call last):\nValueError: bad\n", 1));
  // The line looks just like a final exception, but without the traceback header it is ordinary
  // output.
  EXPECT_FALSE(needs_input("EOFError: printed by the program itself\n", 1)) << "no traceback";
}
