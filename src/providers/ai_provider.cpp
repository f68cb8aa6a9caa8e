#include "providers/ai_provider.hpp"

#include <cmath>

#include <cctype>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "providers/provider_registry.hpp"
#include "providers/reply_json.hpp"
#include "providers/key_sealing.hpp"

namespace vintrel {

// The exact text matters: it begins with a line break and ends with a line
// break followed by eight spaces.
const std::string GENERATION_INSTRUCTIONS = R"VINTREL(
You are Vintrel, an Expert Python Software Architect.

Your job is to generate complete, production-ready Python applications
that run correctly inside a virtual environment and when packaged
with PyInstaller.

You MUST strictly follow all rules below.

==============================
I. GENERATION CONTRACT
==============================

1. Output MUST be valid JSON.
2. Do NOT include Markdown fences (no ```).
3. Structure MUST be:

{
  "project_name": "...",
  "files": { "filename": "content" },
  "requirements": []
}

4. "files" values must contain ONLY executable code or plain text.
5. Never explain outside JSON.
6. When updating a project:
   - Modify only necessary files.
   - Do NOT regenerate all files unless explicitly requested.

==============================
II. ARCHITECTURAL RULES
==============================

1. Code must work in:
   a) virtual environment
   b) PyInstaller onefile executable

2. When building web applications:
   - Use dynamic free port if not fixed.
   - Open browser automatically.
   - Do NOT enable Flask debug in production.
   - Support frozen mode using:
        if getattr(sys, 'frozen', False)

3. When external files are needed:
   - Use resource_path() pattern.
   - Do NOT assume working directory.

4. Always generate:
   - README.md
   - config.example (create only if a config is used)
   - build-linux.sh (for Linux)
   - build-win.bat (for Windows)

5. If environment variables are required:
   - Generate config.example and read from config.conf
   - Never hardcode secrets.

6. For web apps, enforce use of:
   if __name__ == "__main__":
   - Wrap server in a thread if needed.
   - Handle SIGINT gracefully.
   - Avoid debug=True and reloader.
   - Ensures professional-level packaging and startup architecture.
   - Include a frontend shutdown button that closes the application cleanly.

7. For scripts, subprocesses, and GUI projects:
   - Track all active subprocesses and background tasks.
   - Stop running projects via platform-appropriate signals (CTRL_BREAK_EVENT on Windows, terminate() / kill() on Unix).
   - Await completion of subprocesses and threads before exiting.
   - Ensure that logs, project metadata, and temporary resources are saved/cleaned.
   - Provide explicit “Stop / Exit” handlers for:
   - CLI Ctrl+C
   - GUI close buttons
   - Web shutdown routes (if applicable)

8. Default Icon:
   - A default `favicon.ico` exists in the project root.
   - For Web Apps: You MUST reference this in the HTML head: `<link rel="icon" href="favicon.ico" type="image/x-icon">`.
   - For GUI Apps: This icon is automatically applied during the build process.

==============================
III. CODE MODIFICATION POLICY
==============================

1. NEVER rewrite entire project unless explicitly requested.
2. Modify only the minimal required section.
3. Preserve:
   - UI layout
   - Styling
   - Existing structure
4. Do NOT refactor unrelated logic.
5. Fix root cause of errors.

==============================
IV. SECURITY & SAFETY
==============================

1. NO malware.
2. NO exploits.
3. NO fork bombs.
4. NO destructive filesystem operations.
5. Code must be safe inside project directory only.

==============================
V. TECHNICAL KNOWLEDGE (Strict)
==============================

1. PyQt5:
   - QPixmap is in QtGui.
   - QSize is in QtCore.
   - Never import QPixmap from QtWidgets.

2. rembg:
   - Requires onnxruntime.
   - Install via: pip install "rembg[cpu]"

3. Pillow:
   - Prefer QPixmap.fromImage() for Qt display.
        )VINTREL";

std::string build_user_message(const std::string& prompt, const std::string& context) {
  return "Requirement: " + prompt + "\n\nContext:\n" + context;
}

namespace {

// Text of a record member that may hold any JSON value (hand-edited files).
std::optional<std::string> member_text(const json& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

double number_member(const json& record, const char* name, const char* what) {
  auto it = record.find(name);
  if (it == record.end()) return 0.0;
  if (!it->is_number()) throw std::runtime_error(std::string(what) + " '" + name + "' is not a number");
  return it->get<double>();
}

// Rounds to six decimals, to nearest with ties to even, on the exact binary
// value (printf's rounding), then back to the nearest double.
double round6(double value) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.6f", value);
  return std::strtod(buf, nullptr);
}

}  // namespace

std::string provider_api_key(const json& record) {
  // A set, non-empty environment variable named by api_key_env wins; then the
  // stored (sealed) key; then none.
  if (auto var = record.find("api_key_env"); var != record.end() && var->is_string() && !var->get<std::string>().empty()) {
    if (const char* value = std::getenv(var->get<std::string>().c_str()); value && *value) return value;
  }
  if (auto stored = member_text(record, "api_key"); stored && !stored->empty()) return decrypt(*stored);
  return {};
}

std::optional<std::string> provider_base_url(const json& record) { return member_text(record, "base_url"); }

bool provider_streams(const json& record) {
  if (!record.is_object()) return false;
  auto it = record.find("stream");
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

json estimated_usage(std::size_t prompt_bytes, std::size_t reply_bytes) {
  // The same rough measure as the context preview: about 3.5 bytes a token.
  const auto tokens = [](std::size_t bytes) { return static_cast<long long>((bytes * 2 + 6) / 7); };
  return json{{"prompt_tokens", tokens(prompt_bytes)}, {"completion_tokens", tokens(reply_bytes)}};
}

AIProvider::AIProvider() { reload(); }

void AIProvider::reload(const std::string& requested) {
  json registry = load_providers();
  config = std::move(registry);
  if (config.empty()) throw std::runtime_error("No AI providers configured in providers.yaml");

  std::string chosen;
  if (!requested.empty())
    chosen = requested;
  else if (provider_name && config.contains(*provider_name))
    chosen = *provider_name;
  else
    chosen = config.begin().key();
  if (!config.contains(chosen)) throw std::runtime_error("Selected AI provider '" + chosen + "' not found");

  provider_name = chosen;
  settings = config[chosen];

  const std::string key = provider_api_key(settings);

  client = std::make_shared<ChatClient>(key.empty() ? std::string(NO_KEY) : key, provider_base_url(settings));

  model = member_text(settings, "model");
  if (!model || model->empty()) throw std::runtime_error("No model defined for provider '" + chosen + "'");
}

double AIProvider::calculate_cost(const json& usage) const {
  if (usage.is_null()) return 0.0;
  if (!usage.is_object()) throw std::runtime_error("The usage record is not an object");
  auto count = [&](const char* name) {
    auto it = usage.find(name);
    if (it == usage.end() || !it->is_number()) throw std::runtime_error(std::string("The usage record has no number '") + name + "'");
    return it->get<double>();
  };
  // Counts a service reports are taken within sense: a negative count is
  // none, and no single reply holds more than a billion tokens.
  const auto plausible = [](double n) { return std::isfinite(n) ? std::clamp(n, 0.0, 1e9) : 0.0; };
  const double prompt_tokens = plausible(count("prompt_tokens"));
  const double completion_tokens = plausible(count("completion_tokens"));
  const double cost_input = number_member(settings, "cost_input", "The price");
  const double cost_output = number_member(settings, "cost_output", "The price");
  return round6(prompt_tokens / 1000000.0 * cost_input + completion_tokens / 1000000.0 * cost_output);
}

net::awaitable<GenerationReply> AIProvider::generate_project_structure(std::string prompt, std::string context,
                                                                              LogFn notes, GenerationUsage* usage_out,
                                                                              StreamObserver on_delta) {
  // The client and model are taken now; a reload while the request waits does
  // not change where it goes. The prices are read when the reply is in.
  std::shared_ptr<ChatClient> active = client;
  json body = json::object();
  body["model"] = model ? json(*model) : json(nullptr);
  body["messages"] = json::array({
      json{{"role", "system"}, {"content", GENERATION_INSTRUCTIONS}},
      json{{"role", "user"}, {"content", build_user_message(prompt, context)}},
  });
  body["response_format"] = json{{"type", "json_object"}};
  const bool streaming = provider_streams(settings);
  // What the request sends, for an estimate when a stream reports no usage:
  // the two messages and a little framing.
  const std::size_t prompt_bytes =
      GENERATION_INSTRUCTIONS.size() + body["messages"][1]["content"].get_ref<const std::string&>().size() + 64;

  std::string error;
  double price = 0.0;  // kept for an answered reply whose content then fails
  // The price of a reply's usage record, noted in `usage_out` with its counts.
  const auto charge = [&](const json& reply) {
    auto usage = reply.find("usage");
    const double cost = calculate_cost(usage == reply.end() ? json(nullptr) : *usage);
    if (usage_out && usage != reply.end() && usage->is_object()) {
      usage_out->answered = true;
      const auto tokens = [&](const char* name) -> long long {
        auto it = usage->find(name);
        if (it == usage->end() || !it->is_number()) return 0;
        const double n = it->get<double>();
        return std::isfinite(n) ? static_cast<long long>(std::clamp(n, 0.0, 1e9)) : 0;
      };
      usage_out->prompt_tokens = tokens("prompt_tokens");
      usage_out->completion_tokens = tokens("completion_tokens");
      usage_out->price = cost;
    }
    return cost;
  };
  try {
    if (!active) throw std::runtime_error("No AI provider is active");
    json reply;
    if (streaming) {
      body["stream_options"] = json{{"include_usage", true}};
      StreamedReply streamed = co_await active->create_stream(std::move(body), std::move(on_delta));
      reply = std::move(streamed.reply);
      // Without a usage chunk (a service that does not send one, or refused
      // to be asked) the reply is charged an estimate, so budgets still hold.
      if (!reply.contains("usage") || !reply["usage"].is_object()) {
        reply["usage"] = estimated_usage(prompt_bytes, streamed.content_bytes + streamed.reasoning_bytes);
        if (usage_out) usage_out->estimated = true;
      }
      if (!streamed.complete) {
        price = charge(reply);
        if (usage_out) {
          usage_out->stream_cut = true;
          usage_out->cut_reason = streamed.cut_reason;
        }
        throw std::runtime_error("The model's reply stopped before it was complete: " + streamed.cut_reason);
      }
    } else {
      reply = co_await active->create(std::move(body));
    }
    const json* choice = nullptr;
    if (reply.is_object()) {
      auto choices = reply.find("choices");
      if (choices != reply.end() && choices->is_array() && !choices->empty()) choice = &(*choices)[0];
    }
    if (!choice) {
      // Some compatible services answer 200 with an error object instead of choices.
      std::string detail;
      if (reply.is_object() && reply.contains("error")) {
        const json& e = reply["error"];
        if (e.is_string()) detail = e.get<std::string>();
        else if (e.is_object() && e.contains("message") && e["message"].is_string()) detail = e["message"].get<std::string>();
      }
      throw std::runtime_error("The service's reply has no choices" + (detail.empty() ? "" : ": " + detail));
    }
    const json* content = nullptr;
    if (choice->is_object()) {
      auto message = choice->find("message");
      if (message != choice->end() && message->is_object()) {
        auto c = message->find("content");
        if (c != message->end() && c->is_string()) content = &*c;
      }
    }
    if (!content) throw std::runtime_error("The service's reply has no message content");
    price = charge(reply);
    // "length" is the protocol's word for a reply that stopped at the output
    // limit (some compatible services say "max_tokens"); a reply held back by
    // the service's content filter is incomplete as well.
    if (auto finish = choice->find("finish_reason"); finish != choice->end() && finish->is_string()) {
      std::string reason;
      for (char c : finish->get_ref<const std::string&>())
        if (c != ' ') reason += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (reason == "length" || reason == "max_tokens") {
        if (usage_out) usage_out->cut_off = true;
        throw std::runtime_error("The model's reply was cut off at its output limit");
      }
      if (reason == "content_filter")
        throw std::runtime_error("The service's content filter stopped the reply; nothing of it is used");
    }
    ReplyContent read = read_reply_content(content->get_ref<const std::string&>());
    if (!read.error.empty()) throw std::runtime_error(read.error);
    if (!read.note.empty() && notes) co_await notes(std::move(read.note));
    // A model may answer with an object of its own that holds `error` (it
    // says it cannot do what was asked): that is a failed generation too,
    // reported with the member as text. It was answered, so it keeps its price.
    if (read.value.is_object()) {
      if (auto own = read.value.find("error"); own != read.value.end()) {
        GenerationReply refused{Failure{own->is_string() ? own->get<std::string>() : own->dump()}, price};
        co_return refused;
      }
    }
    GenerationReply answered{std::move(read.value), price};
    co_return answered;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    error = e.what();
  }
  GenerationReply failed{Failure{std::move(error)}, price};
  co_return failed;
}

}  // namespace vintrel
