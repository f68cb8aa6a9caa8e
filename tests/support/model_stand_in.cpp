/*
 * Answers a chat request by fixed rules instead of a model. model_reply takes the last user
 * message, cuts the prompt out of it, gets main.py back from its fenced block through shown_file,
 * edits that text as the prompt asks and wraps the result in a JSON object with token counts.
 * Nothing but the two compiled patterns outlives a call, so equal requests give equal replies.
 */
#include "support/model_stand_in.hpp"

#include <regex>
#include <sstream>
#include <vector>

namespace vintrel::test {

std::optional<std::string> shown_file(const std::string& user_message, const std::string& path) {
  // The header stands at the start of a line.
  const std::string header = "### FILE: " + path + "\n";
  // rfind with position 0 tests only the very start of the message. Any later header must follow a
  // line break, so the same words in mid-line are not taken for one.
  std::size_t at = user_message.rfind(header, 0) == 0 ? 0 : std::string::npos;
  if (at == std::string::npos) {
    at = user_message.find("\n" + header);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  const auto fence_start = at + header.size();
  // The fence may be longer than three backticks. Its length is reused for the closing fence, so a
  // file that itself contains ``` inside a longer fence is not cut short.
  std::size_t ticks = 0;
  while (fence_start + ticks < user_message.size() && user_message[fence_start + ticks] == '`') ++ticks;
  if (ticks < 3) return std::nullopt;
  const auto body_start = user_message.find('\n', fence_start);
  if (body_start == std::string::npos) return std::nullopt;
  const std::string closing = "\n" + std::string(ticks, '`') + "\n";
  // The body ends with a line break before the closing fence (an empty file
  // has none at all).
  if (user_message.compare(body_start + 1, ticks + 1, std::string(ticks, '`') + "\n") == 0) return std::string();
  const auto end = user_message.find(closing, body_start);
  if (end == std::string::npos) return std::nullopt;
  // The line break before the closing fence belongs to the file: for "a" on one line between the
  // fences the result is "a\n", two characters.
  return user_message.substr(body_start + 1, end + 1 - (body_start + 1));
}

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Rounds up and counts bytes: 5 bytes give (5 + 3) / 4 = 2, an empty text gives 0.
long long tokens(const std::string& text) { return static_cast<long long>((text.size() + 3) / 4); }

}  // namespace

ModelReply model_reply(const json& request_body) {
  std::string user;
  for (const auto& m : request_body.at("messages"))
    if (m.value("role", "") == "user") user = m.value("content", "");
  const std::string request_text = request_body.dump();
  const auto prompt_end = user.find("\n\nContext:\n");
  // The message must open with "Requirement: ", since its 13 characters are dropped by length
  // alone. Without the context marker prompt_end is npos and the whole message is the prompt.
  const std::string prompt = user.substr(0, prompt_end).substr(std::string("Requirement: ").size());
  const std::optional<std::string> main_py = shown_file(user, "main.py");

  // An explicit object, so that a prompt no rule matches yields {} and not null.
  json files = json::object();
  std::smatch m;
  static const std::regex feature(R"(add feature (\w+))");
  static const std::regex frame(R"re(File "[^"]*main\.py", line (\d+))re");
  if (std::regex_search(prompt, m, feature)) {
    const std::string name = m[1].str();
    const std::string def = "def " + name + "():\n    print(\"feature " + name + "\")\n\n\n";
    std::string text = def + main_py.value_or("");
    if (!text.ends_with("\n")) text += "\n";
    text += name + "()\n";
    files["main.py"] = text;
  } else if (prompt.starts_with("Fix the error")) {
    if (!main_py) {
      files["main.py"] = "print(\"fixed\")\n";
    } else {
      long long failing = 0;
      // Searches the whole message, not just the prompt. Each match overwrites the one before, so
      // the last frame wins; 0 means none was found and main.py goes back with its lines
      // unchanged.
      for (std::sregex_iterator it(user.begin(), user.end(), frame), end; it != end; ++it)
        failing = std::stoll((*it)[1].str());
      std::vector<std::string> lines = lines_of(*main_py);
      if (failing >= 1 && failing <= static_cast<long long>(lines.size())) {
        std::string& line = lines[static_cast<std::size_t>(failing - 1)];
        // Keeps the leading blanks, so "    x = 1" becomes "    pass  # fixed" and the block stays
        // valid Python. A blank line has no indentation to keep.
        line = line.substr(0, line.find_first_not_of(" \t") == std::string::npos ? 0 : line.find_first_not_of(" \t")) +
               "pass  # fixed";
      }
      std::string text;
      for (const auto& line : lines) text += line + "\n";
      files["main.py"] = text;
    }
  }
  ModelReply reply;
  reply.content = json{{"project_name", "demo"}, {"files", files}, {"requirements", json::array()}};
  const std::string written = reply.content.dump();
  reply.usage = json{{"prompt_tokens", tokens(request_text)},
                     {"completion_tokens", tokens(written)},
                     {"total_tokens", tokens(request_text) + tokens(written)}};
  return reply;
}

}  // namespace vintrel::test
