// The generate pipeline: one prompt in, the project's files, records,
// requirements and environment out.
#include "agent/generate.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "agent/config_utils.hpp"
#include "agent/event_stream.hpp"
#include "agent/core.hpp"
#include "agent/history.hpp"
#include "agent/platform.hpp"
#include "agent/llm.hpp"
#include "agent/installer.hpp"
#include "agent/records.hpp"
#include "agent/safe_files.hpp"
#include "agent/source_context.hpp"
#include "agent/spending.hpp"
#include "agent/text.hpp"
#include "agent/utils.hpp"

namespace vintrel {

namespace fs = std::filesystem;

bool is_excluded_folder(std::string_view rel) {
  const bool work_folder = rel.starts_with(PYINSTALLER_WORK_FOLDER) &&
                           (rel.size() == PYINSTALLER_WORK_FOLDER.size() || rel[PYINSTALLER_WORK_FOLDER.size()] == '/');
  return work_folder || rel.find(".venv") != std::string_view::npos ||
         rel.find("dist") != std::string_view::npos || rel.find("__pycache__") != std::string_view::npos;
}

std::vector<std::string> list_existing_files(const fs::path& project_path, std::string_view project_name,
                                             const std::vector<std::string>* patterns) {
  // The build recipe (<name>.spec) that PyInstaller writes beside main.py is
  // the build's, not the program's: its name is no help to the model.
  const std::string build_recipe = project_name.empty() ? std::string() : std::string(project_name) + ".spec";
  std::vector<std::string> names;
  // Explicit stack of (folder, relative path) so deep trees cannot exhaust the
  // call stack; sub-folders are pushed in reverse so they pop in listing order,
  // which gives the same order as a recursive depth-first walk.
  std::vector<std::pair<fs::path, std::string>> pending{{project_path, std::string()}};
  while (!pending.empty()) {
    auto [folder, rel] = std::move(pending.back());
    pending.pop_back();

    std::vector<std::string> files;
    std::vector<std::pair<fs::path, std::string>> subfolders;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    bool readable = !ec;
    for (; readable && it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      std::string name = path_to_utf8(entry.path().filename());
      std::error_code type_ec;
      // is_directory follows links, so a link to a folder counts as a folder
      // (it contributes no name) but is_symlink keeps the walk out of it.
      if (entry.is_directory(type_ec)) {
        if (entry.is_symlink(type_ec)) continue;
        std::string child_rel = rel.empty() ? name : rel + "/" + name;
        if (is_excluded_folder(child_rel)) continue;  // never entered
        if (patterns && (name.starts_with(".") || std::any_of(patterns->begin(), patterns->end(), [&](const auto& p) {
                           return exclusion_matches(p, child_rel, true);
                         })))
          continue;
        subfolders.emplace_back(entry.path(), std::move(child_rel));
      } else {
        if (rel.empty() && !build_recipe.empty() && name == build_recipe) continue;
        if (patterns) {
          const std::string child_rel = rel.empty() ? name : rel + "/" + name;
          if (child_rel == SOURCE_EXCLUDE_FILE ||
              std::any_of(patterns->begin(), patterns->end(),
                          [&](const auto& p) { return exclusion_matches(p, child_rel, false); }))
            continue;
        }
        files.push_back(std::move(name));
      }
    }
    // A folder whose listing failed part-way contributes nothing, like one that
    // could not be opened at all.
    if (ec || !readable) continue;
    for (auto& f : files) names.push_back(std::move(f));
    for (auto sub = subfolders.rbegin(); sub != subfolders.rend(); ++sub) pending.push_back(std::move(*sub));
  }
  return names;
}

std::string generation_context(std::string_view client_context, const std::optional<std::string>& knowledge_base,
                               std::string_view project_name, const std::vector<std::string>& existing_files) {
  std::string out(client_context);
  if (knowledge_base && !knowledge_base->empty()) {
    out += "\n\n=== PROJECT KNOWLEDGE BASE (Strict Rules) ===\n";
    out += *knowledge_base;
    out += "\n";
  }
  out += "\nPROJECT_NAME_CONSTRAINT: Keep project name '";
  out += project_name;
  out += "'.";
  out += "\nEXISTING_FILES: ";
  for (size_t i = 0; i < existing_files.size(); ++i) {
    if (i) out += ", ";
    out += existing_files[i];
  }
  return out;
}

namespace {
std::optional<std::string> read_knowledge_base(const fs::path& project_path) {
  const fs::path kb_path = project_path / "knowledgebase.txt";
  std::error_code ec;
  if (fs::exists(kb_path, ec)) return read_text_file_strict(kb_path);
  return std::nullopt;
}
}  // namespace

std::string assemble_generation_context(const fs::path& project_path, std::string_view client_context,
                                        std::string_view project_name, const std::vector<std::string>* patterns) {
  const std::optional<std::string> kb = read_knowledge_base(project_path);
  return generation_context(client_context, kb, project_name, list_existing_files(project_path, project_name, patterns));
}

SourcePlan plan_sources(const fs::path& projects_root, const fs::path& project_path, std::string_view project_name,
                        const std::string& prompt, std::string_view client_context, const json& provider_record,
                        const SourceOptions& options) {
  SourcePlan plan;
  // Checked before anything in the folder is read.
  (void)open_folder_inside(projects_root, project_path);
  plan.patterns = read_exclusion_patterns(project_path);
  plan.earlier_prompts = earlier_prompts_section(project_path);
  // The file list as the request will carry it, with every record named.
  std::vector<std::string> names = list_existing_files(project_path, project_name, &plan.patterns);
  std::erase_if(names, [](const std::string& n) { return is_vintrel_record(n); });
  for (const char* record : {"vintrel.json", "vintrel.log", "chat_history.jsonl", "prompts.log", "context.txt"})
    names.emplace_back(record);
  const std::string base = generation_context(client_context, read_knowledge_base(project_path), project_name, names);
  SourceRequest request;
  request.prompt = prompt;
  request.traceback_files = options.traceback_files;
  request.limits = provider_token_limits(provider_record);
  // Everything but the sources: the instructions, the user message with the
  // written context and the earlier prompts, and the message framing.
  request.fixed_tokens = estimate_tokens(GENERATION_INSTRUCTIONS) +
                         estimate_tokens(build_user_message(prompt, base + plan.earlier_prompts)) + 16;
  plan.selection = select_sources(collect_source_candidates(projects_root, project_path, project_name), request);
  return plan;
}

std::optional<std::string> file_content_text(const std::string& name, const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& item : value) {
      if (!item.is_string())
        throw std::runtime_error("Content of file '" + name + "' is a list holding " + item.dump() +
                                 ", which is not text");
      if (!first) out += "\n";
      out += item.get_ref<const std::string&>();
      first = false;
    }
    return out;
  }
  if (value.is_null()) return std::nullopt;
  if (value.is_object()) return value.dump(2);
  return value.dump();  // numbers, true, false
}

RequirementEntries requirement_entries(const json& requirements) {
  RequirementEntries result;
  if (requirements.is_null()) return result;
  if (requirements.is_string()) {
    std::string options;
    for (const auto& line : split_lines(requirements.get_ref<const std::string&>())) {
      std::string trimmed = strip_unicode_space(line);
      if (trimmed.starts_with("-")) {
        options += (options.empty() ? "" : ", ") + json(trimmed).dump();
        continue;
      }
      if (!trimmed.empty()) result.entries.push_back(std::move(trimmed));
    }
    if (!options.empty()) result.warning = "⚠️ Requirements that are pip options were left out: " + options;
    return result;
  }
  if (!requirements.is_array()) {
    result.warning = "⚠️ Requirements not merged: expected a list of texts, got " + requirements.dump();
    return result;
  }
  std::string ignored, options;
  for (const auto& item : requirements) {
    if (item.is_string()) {
      const std::string& text = item.get_ref<const std::string&>();
      // An entry is one requirement: a pip option ("-r /elsewhere",
      // "--index-url ...") or a second line would let the reply decide what
      // pip reads or where it downloads from.
      if (strip_unicode_space(text).starts_with("-") || text.find_first_of("\r\n") != std::string::npos) {
        if (!options.empty()) options += ", ";
        options += json(text).dump();
        continue;
      }
      result.entries.push_back(text);
    } else {
      if (!ignored.empty()) ignored += ", ";
      ignored += item.dump();
    }
  }
  if (!ignored.empty()) result.warning = "⚠️ Requirements that are not text were left out: " + ignored;
  if (!options.empty()) {
    if (!result.warning.empty()) result.warning += "\n";
    result.warning += "⚠️ Requirements that are pip options or hold line breaks were left out: " + options;
  }
  return result;
}

std::vector<std::string> merge_requirements(std::string_view existing_text, const std::vector<std::string>& new_entries) {
  std::vector<std::string> merged;
  for (const auto& line : split_lines(existing_text)) {
    std::string trimmed = strip_unicode_space(line);
    if (!trimmed.empty()) merged.push_back(std::move(trimmed));
  }
  merged.insert(merged.end(), new_entries.begin(), new_entries.end());
  // std::string compares as unsigned bytes, and UTF-8 byte order is code point order.
  std::sort(merged.begin(), merged.end());
  merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
  return merged;
}

void merge_requirements_file(const fs::path& project_path, const std::vector<std::string>& new_entries) {
  const fs::path req_file = project_path / "requirements.txt";
  std::string existing;
  std::error_code ec;
  if (fs::exists(req_file, ec)) existing = read_requirements_text(req_file);
  std::string text;
  bool first = true;
  for (const auto& entry : merge_requirements(existing, new_entries)) {
    if (!first) text += "\n";  // no line break after the last entry
    text += entry;
    first = false;
  }
  // UTF-8, as the model's files and the save route write it, so that the
  // file reads the same whoever wrote it last.
  write_file_atomic(req_file, to_text_mode(text));
}

namespace {

// A price or total in the fixed five-decimal form of the cost messages.
std::string five_decimals(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.5f", value);
  return buf;
}

}  // namespace

// One model request of a generation, running on its own so that it can be
// abandoned: the generation waits for either its reply or a cancel.
struct PendingRequest : std::enable_shared_from_this<PendingRequest> {
  explicit PendingRequest(net::any_io_executor executor)
      : wake(executor, net::steady_timer::time_point::max()) {}

  void start(AIProvider& ai, std::string prompt, std::string context) {
    auto self = shared_from_this();
    auto on_done = [self](std::exception_ptr) {
      self->done = true;
      self->wake.cancel();
    };
    net::co_spawn(wake.get_executor(), request(ai, self, std::move(prompt), std::move(context)),
                  net::bind_cancellation_slot(signal.slot(), std::move(on_done)));
  }

  // Waits for the reply or a cancel; meanwhile a streamed reply's progress
  // goes to `report` (the client only: progress is not kept in the project
  // log), at most every PROGRESS_INTERVAL and at once for the first token.
  net::awaitable<void> wait(LogFn report) {
    while (!done && !cancelled) {
      if (progress_due) {
        progress_due = false;
        std::string line = progress_line();
        if (report) co_await report(std::move(line));
        continue;
      }
      co_await wake.async_wait(net::as_tuple(net::use_awaitable));
    }
  }

  // One streamed piece came: counted, followed for the file name, and the
  // waiting generation woken when a report is due.
  void on_delta(const StreamDelta& delta) {
    const auto now = std::chrono::steady_clock::now();
    const bool first = !first_token;
    if (first) first_token = now;
    received_bytes += delta.content.size() + delta.reasoning_bytes;
    files.feed(delta.content);
    if (first || now - last_report >= PROGRESS_INTERVAL) {
      last_report = now;
      progress_due = true;
      wake.cancel();
    }
  }

  // "GENERATION_PROGRESS|{json}": tokens received so far (estimated from the
  // bytes), the file being written, the time since the request and to the
  // first token, in milliseconds.
  std::string progress_line() const {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto now = std::chrono::steady_clock::now();
    json p = json::object();
    p["tokens"] = static_cast<long long>((received_bytes * 2 + 6) / 7);
    p["file"] = files.current();
    p["elapsed_ms"] = duration_cast<milliseconds>(now - started).count();
    p["first_token_ms"] =
        first_token ? json(duration_cast<milliseconds>(*first_token - started).count()) : json(nullptr);
    return "GENERATION_PROGRESS|" + p.dump(-1, ' ', false, json::error_handler_t::replace);
  }

  // Abandons the request: its connection is cancelled and the reply, should
  // one still come, is dropped.
  void cancel() {
    if (done || cancelled) return;
    cancelled = true;
    signal.emit(net::cancellation_type::terminal);
    wake.cancel();
  }

  bool running() const { return !done && !cancelled; }

  net::steady_timer wake;
  net::cancellation_signal signal;
  std::optional<std::pair<json, double>> result;
  GenerationUsage usage;
  // The reply's own notes (content taken out of a code fence), kept until the
  // generation goes on so that an abandoned request sends nothing.
  std::vector<std::string> notes;
  bool done = false;
  bool cancelled = false;
  // Progress of a streamed reply.
  static constexpr std::chrono::milliseconds PROGRESS_INTERVAL{250};
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> first_token;
  std::chrono::steady_clock::time_point last_report{};
  std::size_t received_bytes = 0;
  ReplyFileTracker files;
  bool progress_due = false;

 private:
  static net::awaitable<void> request(AIProvider& ai, std::shared_ptr<PendingRequest> self, std::string prompt,
                                      std::string context) {
    LogFn keep_note = [self](std::string note) -> net::awaitable<void> {
      self->notes.push_back(std::move(note));
      co_return;
    };
    StreamObserver observe = [raw = self.get()](const StreamDelta& delta) { raw->on_delta(delta); };
    std::pair<json, double> reply = co_await ai.generate_project_structure(
        std::move(prompt), std::move(context), std::move(keep_note), &self->usage, std::move(observe));
    self->result = std::move(reply);
  }
};

namespace {
// Keeps a generation's request findable by project name while it runs.
class PendingRegistration {
 public:
  using Table = std::map<std::string, std::vector<std::weak_ptr<PendingRequest>>>;
  PendingRegistration(Table& table, std::string name, const std::shared_ptr<PendingRequest>& request)
      : table_(table), name_(std::move(name)), request_(request) {
    table_[name_].push_back(request);
  }
  ~PendingRegistration() {
    auto it = table_.find(name_);
    if (it == table_.end()) return;
    std::erase_if(it->second, [&](const std::weak_ptr<PendingRequest>& w) {
      auto p = w.lock();
      return !p || p == request_;
    });
    if (it->second.empty()) table_.erase(it);
  }
  PendingRegistration(const PendingRegistration&) = delete;
  PendingRegistration& operator=(const PendingRegistration&) = delete;

 private:
  Table& table_;
  std::string name_;
  std::shared_ptr<PendingRequest> request_;
};
}  // namespace

std::vector<std::string> ProjectManager::generating_projects() const {
  std::vector<std::string> names;
  for (const auto& [name, requests] : pending_requests_)
    if (std::any_of(requests.begin(), requests.end(), [](const std::weak_ptr<PendingRequest>& w) {
          auto p = w.lock();
          return p && p->running();
        }))
      names.push_back(name);
  return names;
}

net::awaitable<void> ProjectManager::cancel_generation(json project_name, LogFn log_callback) {
  // Only looked up: the name never becomes a folder here.
  const std::string name = project_name.is_string() ? project_name.get<std::string>() : std::string();
  std::vector<std::shared_ptr<PendingRequest>> running;
  if (auto it = pending_requests_.find(name); it != pending_requests_.end())
    for (const auto& weak : it->second)
      if (auto p = weak.lock(); p && p->running()) running.push_back(std::move(p));
  if (running.empty()) {
    co_await log_callback("⚠️ No generation is running for '" + name + "'.");
    co_return;
  }
  co_await log_callback("🛑 Cancelling the generation of '" + name + "'...");
  for (auto& p : running) p->cancel();
}

net::awaitable<void> ProjectManager::create_or_update_project(std::string prompt, json context, json project_name,
                                                              LogFn log_callback, GenerationOutcome* outcome,
                                                              std::string kind, SourceOptions sources) {
  GenerationOutcome ignored_outcome;
  if (!outcome) outcome = &ignored_outcome;
  *outcome = GenerationOutcome::failed;
  // A context that is present but not text is a client fault: refuse it before
  // anything is recorded. A null context counts as none.
  if (!context.is_null() && !context.is_string()) throw std::invalid_argument("'context' must be text");
  const std::string client_context = context.is_string() ? context.get<std::string>() : std::string();

  // Progress of a streamed reply goes to the client alone.
  const LogFn to_client = log_callback;
  LogFn log = composite_log(project_name, std::move(log_callback));
  // A provider client left without a provider or model shows "(none)".
  const std::string active_provider = ai.provider_name.value_or("(none)");
  const std::string active_model = ai.model.value_or("(none)");

  // The project-log write of this first message is the first touch of the
  // project folder: a refused name or a missing folder ends the operation here.
  co_await log("🤖 Active Provider: " + active_provider);
  co_await log("🧠 Active Model: " + active_model);
  co_await log(std::string("🚀 Processing UPDATE Request..."));

  const fs::path project_path = _get_project_path(project_name);
  const std::string name = project_name.get<std::string>();
  // Refused before anything is recorded or asked when the project or the
  // month has spent its budget.
  if (auto refusal = budget_refusal(root, project_path, name)) {
    co_await log(std::move(*refusal));
    *outcome = GenerationOutcome::refused;
    co_return;
  }

  // The sources are chosen before the prompt is recorded, so that a request
  // refused for its size leaves no trace and the earlier prompts do not hold
  // this one.
  std::optional<SourcePlan> plan;
  if (sources.include) {
    plan = plan_sources(root, project_path, name, prompt, client_context, ai.settings, sources);
    if (!plan->selection.refusal.empty()) {
      co_await log(plan->selection.refusal);
      *outcome = GenerationOutcome::too_large;
      co_return;
    }
  }

  _write_chat_log(project_name, "user", prompt);
  _write_prompt_history(project_name, prompt);

  std::string generation_ctx =
      assemble_generation_context(project_path, client_context, name, plan ? &plan->patterns : nullptr);
  if (plan) {
    generation_ctx += plan->earlier_prompts;
    generation_ctx += source_block(plan->selection);
    co_await log(sources_log_line(plan->selection));
    if (!plan->selection.warning.empty()) co_await log(plan->selection.warning);
  }

  // The request runs on its own, so that a cancel from another connection can
  // abandon it and this generation go on at once.
  auto pending = std::make_shared<PendingRequest>(co_await net::this_coro::executor);
  const PendingRegistration registration(pending_requests_, name, pending);
  const bool streaming = provider_streams(ai.settings);
  pending->start(ai, prompt, std::move(generation_ctx));
  // A streamed reply is shown from its start: waiting for the first token.
  // Named before the co_await: GCC 12 mishandles temporaries made by a
  // conditional inside a co_await expression.
  LogFn progress_report;
  if (streaming) {
    progress_report = to_client;
    std::string waiting = pending->progress_line();
    co_await to_client(std::move(waiting));
  }
  co_await pending->wait(progress_report);
  if (pending->cancelled) {
    co_await log(std::string("🛑 Generation cancelled: the model's reply will not be used and nothing was written."));
    _write_chat_log(project_name, "assistant", "Generation cancelled; nothing was written.");
    *outcome = GenerationOutcome::cancelled;
    co_return;
  }
  if (!pending->result) throw std::runtime_error("The model request ended without a reply");
  // The reply's own notes go through the operation's log, so they reach the
  // page and the project log.
  for (std::string& note : pending->notes) co_await log(std::move(note));
  const json reply = std::move(pending->result->first);
  const double price = pending->result->second;
  const GenerationUsage usage = pending->usage;
  // Every answered request is on the ledger with its tokens, usable or not.
  if (usage.answered)
    append_spending(root, SpendingRecord{name, kind, ai.model.value_or(""), usage.prompt_tokens,
                                         usage.completion_tokens, price, usage.estimated});
  // Said only when it costs something: a free local model needs no word.
  if (usage.answered && usage.estimated && price > 0.0)
    co_await log("🧮 The service reported no usage for this reply: charged an estimate of $" + short_number(price) +
                 " for about " + std::to_string(usage.prompt_tokens) + " prompt and " +
                 std::to_string(usage.completion_tokens) + " completion tokens.");

  if (!reply.is_object())
    throw std::runtime_error("The model's reply is not a JSON object: " + reply.dump().substr(0, 200));
  if (usage.cut_off || usage.stream_cut || reply.contains("error")) {
    const json& error = reply.contains("error") ? reply.at("error") : reply;
    // Worked out before the co_await: GCC 12 mishandles conditional
    // temporaries inside a co_await expression.
    std::string message = "❌ AI Error: ";
    message += error.is_string() ? error.get<std::string>() : error.dump();
    // A reply that stopped at the model's output limit may have left out the
    // very files it meant to write, even when its text reads: nothing of it
    // is used.
    if (usage.cut_off) {
      message = CUT_OFF_MESSAGE;
      _write_chat_log(project_name, "assistant", "The reply was cut off at the model's output limit; nothing was written.");
    } else if (usage.stream_cut) {
      message = std::string(STREAM_CUT_MESSAGE) + " (" + usage.cut_reason + "): nothing was written.";
      _write_chat_log(project_name, "assistant", "The streamed reply stopped before it was complete; nothing was written.");
    }
    co_await log(std::move(message));
    // A reply the service charged for counts in the cost account even when
    // its content could not be used.
    if (price != 0.0) {
      const double total = _update_metadata(project_name, price);
      co_await log("COST_UPDATE|" + name + "|" + five_decimals(total));
    }
    *outcome = GenerationOutcome::ai_error;
    co_return;
  }

  // From here to the metadata update nothing waits, so the price is added
  // exactly once even when other generations of the project run meanwhile.
  fs::create_directories(project_path);
  std::vector<std::string> warnings;
  // History: whatever changed since the last entry is kept as an entry of its
  // own, so the generation's entry holds only what the generation wrote.
  const fs::path history = history_repository_path(root, name);
  try {
    record_outside_changes(history, project_path);
  } catch (const std::exception& e) {
    warnings.push_back(std::string("⚠️ History not recorded: ") + e.what());
  }
  _copy_default_icon(project_path);
  _write_chat_log(project_name, "assistant", "Generated structure for " + name + ". Cost: $" + short_number(price));
  const double total_cost = _update_metadata(project_name, price);

  co_await log("COST_UPDATE|" + name + "|" + five_decimals(total_cost));
  co_await log(std::string("📂 Writing files..."));

  // Files, context entry, requirements merge and the environment test run
  // without a wait in between; warnings about unusable parts of the reply are
  // collected here and sent afterwards.
  std::vector<std::string> changed_files;
  if (reply.contains("files")) {
    const json& files = reply.at("files");
    if (!files.is_object())
      throw std::runtime_error("The reply's \"files\" member is not an object: " + files.dump().substr(0, 200));
    // Every file is written through the project folder as opened and checked
    // here: a project folder that leads out of the projects root writes nothing.
    const OpenFolder project = open_folder_inside(root, project_path);
    for (const auto& [file_name, value] : files.items()) {
      const fs::path joined = project_path / path_from_utf8(file_name);
      // Names that leave the project folder (absolute, climbing out with "..",
      // empty) are passed over without a word.
      if (!is_path_inside(path_to_utf8(joined), path_to_utf8(project_path), IS_WINDOWS)) continue;
      // Write where the containment test looked: "." and ".." resolved in the
      // text, so "link/../x" cannot reach past a link to a folder elsewhere.
      const fs::path relative = joined.lexically_normal().lexically_relative(project_path.lexically_normal());
      // Vintrel's records (the cost account, the logs) and the environment
      // are Vintrel's to write: a reply that names them would lose the cost
      // account, get round the budget or break the interpreter.
      {
        std::string rel_text = path_to_utf8(relative);
        // Compared in lower case: Windows' file names ignore case.
        for (char& c : rel_text) c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (is_vintrel_record(rel_text) || rel_text == ".venv" || rel_text.starts_with(".venv/")) {
          warnings.push_back("⚠️ Skipped " + file_name + ": Vintrel keeps that file itself.");
          continue;
        }
      }
      // A name Windows cannot hold would make the project unusable there.
      if (std::any_of(relative.begin(), relative.end(),
                      [](const fs::path& part) { return is_windows_reserved_name(path_to_utf8(part)); })) {
        warnings.push_back("⚠️ Skipped " + file_name + ": Windows cannot hold a file or folder of that name.");
        continue;
      }
      const std::optional<std::string> content = file_content_text(file_name, value);
      if (!content) {
        warnings.push_back("⚠️ Skipped " + file_name + ": the reply gave no content for it.");
        continue;
      }
      // The folders on the way are opened (and made) one by one, each checked
      // to stay in the project folder: a link inside the project that leads
      // out is not followed.
      OpenFolder parent;
      try {
        parent = open_subfolder(project, relative.parent_path(), /*make_missing=*/true);
      } catch (const LeadsOutside&) {
        warnings.push_back("⚠️ Skipped " + file_name + ": it leads out of the project folder.");
        continue;
      }
      write_file_in(parent, path_to_utf8(relative.filename()), to_text_mode(*content));
      changed_files.push_back(file_name);
    }
  }
  _append_to_context(project_path, prompt, changed_files);
  // A reply without a single file ends like any other generation, so say that
  // nothing of the program was written.
  if (!reply.contains("files") || reply.at("files").empty())
    warnings.push_back("⚠️ The model returned no files: nothing in the project was written.");

  if (reply.contains("requirements")) {
    RequirementEntries reqs = requirement_entries(reply.at("requirements"));
    if (!reqs.warning.empty()) warnings.push_back(std::move(reqs.warning));
    if (!reqs.entries.empty()) merge_requirements_file(project_path, reqs.entries);
  }

  try {
    EntryInfo entry{kind, prompt, ai.model.value_or(""), usage.prompt_tokens, usage.completion_tokens, price};
    record_entry(history, project_path, entry);
  } catch (const std::exception& e) {
    warnings.push_back(std::string("⚠️ History not recorded: ") + e.what());
  }

  std::error_code ec;
  const bool venv_missing = !fs::exists(path_from_utf8(get_venv_python_executable(path_to_utf8(project_path))), ec);
  for (auto& warning : warnings) co_await log(std::move(warning));
  if (venv_missing) {
    co_await log(std::string("⚠️ Virtual environment missing. Creating new one..."));
    co_await create_virtualenv(path_to_utf8(project_path), log, system_python);
  }

  co_await log(std::string("💰 Installing dependencies..."));
  co_await install_dependencies(project_path, log);
  co_await log("✅ UPDATE FINISHED. Total Cost: $" + five_decimals(total_cost));
  *outcome = GenerationOutcome::finished;
}

}  // namespace vintrel
