// The generate pipeline: one prompt in, the project's files, records,
// requirements and environment out.
#include "generation/project_generation.hpp"

#include "generation/generation_steps.hpp"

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

#include "settings/app_settings.hpp"
#include "providers/event_stream.hpp"
#include "projects/history.hpp"
#include "base/platform.hpp"
#include "providers/ai_provider.hpp"
#include "python/installer.hpp"
#include "projects/records.hpp"
#include "files/safe_files.hpp"
#include "generation/reply_files.hpp"
#include "generation/source_context.hpp"
#include "projects/spending.hpp"
#include "base/text.hpp"
#include "python/venv.hpp"

namespace vintrel {

namespace fs = std::filesystem;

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
      co_await wake.async_wait(use_tuple);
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
  std::optional<GenerationReply> result;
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
    GenerationReply reply = co_await ai.generate_project_structure(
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

std::vector<std::string> Generations::generating_projects() const {
  std::vector<std::string> names;
  for (const auto& [name, requests] : pending_)
    if (std::any_of(requests.begin(), requests.end(), [](const std::weak_ptr<PendingRequest>& w) {
          auto p = w.lock();
          return p && p->running();
        }))
      names.push_back(name);
  return names;
}

net::awaitable<void> Generations::cancel(json project_name, LogFn log_callback) {
  // Only looked up: the name never becomes a folder here.
  const std::string name = project_name.is_string() ? project_name.get<std::string>() : std::string();
  std::vector<std::shared_ptr<PendingRequest>> running;
  if (auto it = pending_.find(name); it != pending_.end())
    for (const auto& weak : it->second)
      if (auto p = weak.lock(); p && p->running()) running.push_back(std::move(p));
  if (running.empty()) {
    co_await log_callback("⚠️ No generation is running for '" + name + "'.");
    co_return;
  }
  co_await log_callback("🛑 Cancelling the generation of '" + name + "'...");
  for (auto& p : running) p->cancel();
}

// The steps of one generation, in order:
//   1. check and record the request (budget, sources, chat and prompt logs);
//   2. ask the model and wait for its reply, or for a cancel (ask_model);
//   3. put the answered request on the spending ledger (settle_ledger);
//   4. a failed reply: report it and charge what was charged (report_failure);
//   5. keep outside changes in the history, then charge the reply to the
//      project's cost account (settle_cost);
//   6. write the reply: files, context, requirements and its history entry
//      (write_reply);
//   7. bring the environment in line: make it when missing, install the
//      requirements (prepare_environment).
net::awaitable<void> Generations::generate(std::string prompt, json context, json project_name, LogFn log_callback,
                                           GenerationOutcome* outcome, std::string kind, SourceOptions sources) {
  GenerationOutcome ignored_outcome;
  if (!outcome) outcome = &ignored_outcome;
  *outcome = GenerationOutcome::failed;
  // A context that is present but not text is a client fault: refuse it before
  // anything is recorded. A null context counts as none.
  if (!context.is_null() && !context.is_string()) throw std::invalid_argument("'context' must be text");
  const std::string client_context = context.is_string() ? context.get<std::string>() : std::string();

  // Progress of a streamed reply goes to the client alone.
  const LogFn to_client = log_callback;
  LogFn log = records_.composite_log(project_name, std::move(log_callback));
  // A provider client left without a provider or model shows "(none)".
  const std::string active_provider = ai_.provider_name.value_or("(none)");
  const std::string active_model = ai_.model.value_or("(none)");

  // The project-log write of this first message is the first touch of the
  // project folder: a refused name or a missing folder ends the operation here.
  co_await log("🤖 Active Provider: " + active_provider);
  co_await log("🧠 Active Model: " + active_model);
  co_await log(std::string("🚀 Processing UPDATE Request..."));

  const fs::path project_path = folders_.of(project_name);
  const std::string name = project_name.get<std::string>();
  // Refused before anything is recorded or asked when the project or the
  // month has spent its budget.
  if (auto refusal = budget_refusal(folders_.root(), project_path, name)) {
    co_await log(std::move(*refusal));
    *outcome = GenerationOutcome::refused;
    co_return;
  }

  // The sources are chosen before the prompt is recorded, so that a request
  // refused for its size leaves no trace and the earlier prompts do not hold
  // this one.
  std::optional<SourcePlan> plan;
  if (sources.include) {
    plan = plan_sources(folders_.root(), project_path, name, prompt, client_context, ai_.settings, sources);
    if (!plan->selection.refusal.empty()) {
      co_await log(plan->selection.refusal);
      *outcome = GenerationOutcome::too_large;
      co_return;
    }
  }

  records_.write_chat_log(project_name, "user", prompt);
  records_.write_prompt_history(project_name, prompt);

  std::string generation_ctx =
      assemble_generation_context(project_path, client_context, name, plan ? &plan->patterns : nullptr);
  if (plan) {
    generation_ctx += plan->earlier_prompts;
    generation_ctx += source_block(plan->selection);
    co_await log(sources_log_line(plan->selection));
    if (!plan->selection.warning.empty()) co_await log(plan->selection.warning);
  }

  std::optional<ModelAnswer> answer =
      co_await ask_model(project_name, project_path, prompt, std::move(generation_ctx), log, to_client);
  if (!answer) {
    *outcome = GenerationOutcome::cancelled;
    co_return;
  }
  co_await settle_ledger(name, kind, *answer, log);
  if (!answer->reply.reply.ok()) {
    co_await report_failure(project_name, *answer, log);
    *outcome = GenerationOutcome::ai_error;
    co_return;
  }
  const json& reply = answer->reply.reply.value();
  if (!reply.is_object())
    throw std::runtime_error("The model's reply is not a JSON object: " + reply.dump().substr(0, 200));

  // The project may have been deleted while the model answered: its folder
  // is never made again here, with a reply's files and nothing else.
  if (!exists_at(project_path)) {
    co_await to_client(std::string("🛑 The project was deleted while the model answered: nothing was written."));
    *outcome = GenerationOutcome::cancelled;
    co_return;
  }
  std::vector<std::string> warnings;
  const double total_cost = settle_cost(project_name, project_path, *answer, warnings);
  co_await log("COST_UPDATE|" + name + "|" + five_decimals(total_cost));
  co_await log(std::string("📂 Writing files..."));
  write_reply(project_name, project_path, prompt, kind, *answer, warnings);
  for (auto& warning : warnings) co_await log(std::move(warning));
  co_await prepare_environment(project_path, log);
  co_await log("✅ UPDATE FINISHED. Total Cost: $" + five_decimals(total_cost));
  *outcome = GenerationOutcome::finished;
}

net::awaitable<std::optional<Generations::ModelAnswer>> Generations::ask_model(const json& project_name,
                                                                               const fs::path& project_path,
                                                                               const std::string& prompt,
                                                                               std::string context, LogFn log,
                                                                               LogFn to_client) {
  const std::string name = project_name.get<std::string>();
  // The request runs on its own, so that a cancel from another connection can
  // abandon it and this generation go on at once.
  auto pending = std::make_shared<PendingRequest>(co_await net::this_coro::executor);
  const PendingRegistration registration(pending_, name, pending);
  const bool streaming = provider_streams(ai_.settings);
  pending->start(ai_, prompt, std::move(context));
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
    // A project deleted meanwhile (its deletion cancels its generations) has
    // no log left to write to, and its folder is never made again here.
    if (!exists_at(project_path)) {
      co_await to_client(std::string("🛑 Generation cancelled: the project was deleted and nothing was written."));
      co_return std::nullopt;
    }
    co_await log(std::string("🛑 Generation cancelled: the model's reply will not be used and nothing was written."));
    records_.write_chat_log(project_name, "assistant", "Generation cancelled; nothing was written.");
    co_return std::nullopt;
  }
  if (!pending->result) throw std::runtime_error("The model request ended without a reply");
  // The reply's own notes go through the operation's log, so they reach the
  // page and the project log.
  for (std::string& note : pending->notes) co_await log(std::move(note));
  std::optional<ModelAnswer> answer{ModelAnswer{std::move(*pending->result), pending->usage}};
  co_return answer;
}

net::awaitable<void> Generations::settle_ledger(const std::string& name, const std::string& kind,
                                                const ModelAnswer& answer, LogFn log) {
  const GenerationUsage& usage = answer.usage;
  const double price = answer.reply.price;
  // Every answered request is on the ledger with its tokens, usable or not.
  if (usage.answered)
    append_spending(folders_.root(), SpendingRecord{name, kind, ai_.model.value_or(""), usage.prompt_tokens,
                                                    usage.completion_tokens, price, usage.estimated});
  // Said only when it costs something: a free local model needs no word.
  if (usage.answered && usage.estimated && price > 0.0)
    co_await log("🧮 The service reported no usage for this reply: charged an estimate of $" + short_number(price) +
                 " for about " + std::to_string(usage.prompt_tokens) + " prompt and " +
                 std::to_string(usage.completion_tokens) + " completion tokens.");
}

net::awaitable<void> Generations::report_failure(const json& project_name, const ModelAnswer& answer, LogFn log) {
  const GenerationUsage& usage = answer.usage;
  std::string message = "❌ AI Error: " + answer.reply.reply.failure().message;
  // Whatever the service or the model wrote, the key never reaches the
  // page or the project log.
  if (ai_.client) message = mask_secret(message, ai_.client->api_key());
  // A reply that stopped at the model's output limit may have left out the
  // very files it meant to write, even when its text reads: nothing of it
  // is used.
  if (usage.cut_off) {
    message = CUT_OFF_MESSAGE;
    records_.write_chat_log(project_name, "assistant",
                            "The reply was cut off at the model's output limit; nothing was written.");
  } else if (usage.stream_cut) {
    message = std::string(STREAM_CUT_MESSAGE) + " (" + usage.cut_reason + "): nothing was written.";
    records_.write_chat_log(project_name, "assistant",
                            "The streamed reply stopped before it was complete; nothing was written.");
  }
  co_await log(std::move(message));
  // A reply the service charged for counts in the cost account even when
  // its content could not be used.
  if (answer.reply.price != 0.0) {
    const double total = records_.update_metadata(project_name, answer.reply.price);
    co_await log("COST_UPDATE|" + project_name.get<std::string>() + "|" + five_decimals(total));
  }
}

// Nothing here waits, so the price is added exactly once even when other
// generations of the project run meanwhile.
double Generations::settle_cost(const json& project_name, const fs::path& project_path, const ModelAnswer& answer,
                                std::vector<std::string>& warnings) {
  const std::string name = project_name.get<std::string>();
  // History: whatever changed since the last entry is kept as an entry of its
  // own, so the generation's entry holds only what the generation wrote.
  try {
    record_outside_changes(history_repository_path(folders_.root(), name), project_path);
  } catch (const std::exception& e) {
    warnings.push_back(std::string("⚠️ History not recorded: ") + e.what());
  }
  records_.copy_default_icon(project_path);
  records_.write_chat_log(project_name, "assistant",
                          "Generated structure for " + name + ". Cost: $" + short_number(answer.reply.price));
  return records_.update_metadata(project_name, answer.reply.price);
}

// Files, context entry, requirements merge and the history entry are written
// without a wait in between; warnings about unusable parts of the reply are
// collected for afterwards.
void Generations::write_reply(const json& project_name, const fs::path& project_path, const std::string& prompt,
                              const std::string& kind, const ModelAnswer& answer, std::vector<std::string>& warnings) {
  const json& reply = answer.reply.reply.value();
  std::vector<std::string> changed_files;
  if (reply.contains("files")) {
    ReplyFiles files = write_reply_files(folders_.root(), project_path, reply.at("files"));
    changed_files = std::move(files.written);
    for (std::string& warning : files.warnings) warnings.push_back(std::move(warning));
  }
  records_.append_to_context(project_path, prompt, changed_files);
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
    const GenerationUsage& usage = answer.usage;
    EntryInfo entry{kind, prompt, ai_.model.value_or(""), usage.prompt_tokens, usage.completion_tokens,
                    answer.reply.price};
    record_entry(history_repository_path(folders_.root(), project_name.get<std::string>()), project_path, entry);
  } catch (const std::exception& e) {
    warnings.push_back(std::string("⚠️ History not recorded: ") + e.what());
  }
}

net::awaitable<void> Generations::prepare_environment(const fs::path& project_path, LogFn log) {
  std::error_code ec;
  const bool venv_missing = !fs::exists(path_from_utf8(get_venv_python_executable(path_to_utf8(project_path))), ec);
  if (venv_missing) {
    co_await log(std::string("⚠️ Virtual environment missing. Creating new one..."));
    co_await create_virtualenv(path_to_utf8(project_path), log, system_python_);
  }
  co_await log(std::string("💰 Installing dependencies..."));
  co_await install_dependencies(project_path, log);
}

}  // namespace vintrel
