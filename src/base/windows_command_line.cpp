/*
 * Joins an argument vector into one string: the first entry is copied as it is, with at most a
 * pair of quotes around it, while later ones go through append_argument, which counts backslashes
 * and writes them once the next character is known.
 */
#include "base/windows_command_line.hpp"

#include <stdexcept>

namespace vintrel {

namespace {
bool needs_quotes(const std::string& arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string::npos;
}

void append_argument(std::string& out, const std::string& arg) {
  if (!needs_quotes(arg)) {
    out += arg;
    return;
  }
  out.push_back('"');
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // For a backslash followed by a quote, the count is 1, so 1 * 2 + 1 = 3 backslashes go out:
      // two stand for the original, the third escapes the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');  // they stand before the closing quote
  out.push_back('"');
}
}  // namespace

std::string windows_command_line(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("empty argument vector");
  if (argv[0].find('"') != std::string::npos) throw std::invalid_argument("a program path holds no quote");
  std::string out;
  const bool quote = argv[0].empty() || argv[0].find_first_of(" \t") != std::string::npos;
  if (quote) out.push_back('"');
  out += argv[0];
  if (quote) out.push_back('"');
  for (std::size_t i = 1; i < argv.size(); ++i) {
    out.push_back(' ');
    append_argument(out, argv[i]);
  }
  return out;
}

}  // namespace vintrel
