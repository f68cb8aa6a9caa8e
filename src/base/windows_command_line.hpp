// One command line from an argument vector, for Windows' CreateProcess: the
// child's C runtime (and CommandLineToArgvW) splits it back into exactly the
// same arguments. A pure function, so it is tested on every system.
#pragma once
#include <string>
#include <vector>

namespace vintrel {

// argv[0] is the program's path: quoted when it holds a blank, never escaped
// (Windows reads it up to the closing quote, and a file name holds no quote).
// Every other argument is quoted when it is empty or holds a blank or a quote;
// inside quotes a quote is escaped with a backslash and the backslashes
// before a quote (or before the closing quote) are doubled.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace vintrel
