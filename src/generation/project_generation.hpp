// Generations: one prompt in, the project's files, records, requirements and
// environment out; the model requests in flight, by project, so that a
// cancel from another connection can abandon them.
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/vocabulary.hpp"
#include "generation/source_context.hpp"
#include "projects/project_folders.hpp"
#include "projects/record_writer.hpp"
#include "providers/ai_provider.hpp"

namespace vintrel {

struct PendingRequest;  // a generation's model request in flight

// How a generation ended.
enum class GenerationOutcome {
  finished,   // files written and requirements installed
  ai_error,   // the model's reply was an error or unusable ("❌ AI Error: ...")
  refused,    // the project or the month is at its budget; nothing was asked
  too_large,  // main.py alone does not fit the provider's context limit; nothing was asked
  cancelled,  // abandoned by a cancel; nothing was written
  failed,     // left by a failure (the channel reports it)
};

class Generations {
 public:
  Generations(const ProjectFolders& folders, RecordWriter& records, AIProvider& ai, const std::string& system_python)
      : folders_(folders), records_(records), ai_(ai), system_python_(system_python) {}
  Generations(const Generations&) = delete;
  Generations& operator=(const Generations&) = delete;

  // One generation. `outcome`, when given, receives how it ended; `kind`
  // names it in the history and on the spending ledger ("generate", or "fix"
  // for the fix loop). With `sources.include`, the project's current files go
  // along after the written context (see generation/source_context.hpp),
  // within the provider's context limit.
  net::awaitable<void> generate(std::string prompt, json context, json project_name, LogFn log_callback,
                                GenerationOutcome* outcome, std::string kind, SourceOptions sources);
  // Abandons the running generations of a project (their requests are dropped
  // and nothing is written); each of them still ends normally.
  net::awaitable<void> cancel(json project_name, LogFn log_callback);
  // Projects with a model request still waiting, ordered by name.
  std::vector<std::string> generating_projects() const;

 private:
  // The model's answer to one request, once it is over.
  struct ModelAnswer {
    GenerationReply reply;
    GenerationUsage usage;
  };
  // Sends the request and waits for the answer or a cancel; nullopt when
  // cancelled (said to the client, nothing written).
  net::awaitable<std::optional<ModelAnswer>> ask_model(const json& project_name,
                                                       const std::filesystem::path& project_path,
                                                       const std::string& prompt, std::string context, LogFn log,
                                                       LogFn to_client);
  // The answered request on the spending ledger, and a word on an estimate.
  net::awaitable<void> settle_ledger(const std::string& name, const std::string& kind, const ModelAnswer& answer,
                                     LogFn log);
  // "❌ AI Error: ..." (or the cut-off texts), and the price charged for it.
  net::awaitable<void> report_failure(const json& project_name, const ModelAnswer& answer, LogFn log);
  // Keeps what changed outside Vintrel as a history entry of its own, then
  // adds the reply's price to the cost account; gives the new total.
  double settle_cost(const json& project_name, const std::filesystem::path& project_path, const ModelAnswer& answer,
                     std::vector<std::string>& warnings);
  // The reply's files, the context entry, the requirements and the
  // generation's history entry.
  void write_reply(const json& project_name, const std::filesystem::path& project_path, const std::string& prompt,
                   const std::string& kind, const ModelAnswer& answer, std::vector<std::string>& warnings);
  // Makes the environment when missing, then installs the requirements.
  net::awaitable<void> prepare_environment(const std::filesystem::path& project_path, LogFn log);

  const ProjectFolders& folders_;
  RecordWriter& records_;
  AIProvider& ai_;
  const std::string& system_python_;
  std::map<std::string, std::vector<std::weak_ptr<PendingRequest>>> pending_;
};

}  // namespace vintrel
