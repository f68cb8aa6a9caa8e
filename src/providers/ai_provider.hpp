// The provider client: the one active model provider and its generation request.
//
// How failures surface:
//  - The constructor runs reload() and lets its failure through.
//  - reload() throws std::runtime_error with one of
//      "No AI providers configured in providers.yaml"
//      "Selected AI provider '{id}' not found"
//      "No model defined for provider '{id}'"
//    or lets through, unchanged, the error of reading providers.yaml (see
//    providers/provider_registry.hpp) or of a damaged seal key file (providers/key_sealing.hpp).
//    After a failure the members hold what the steps before it set:
//      registry unreadable  -> nothing changed
//      registry empty       -> config = {} only
//      id not found         -> config only
//      seal key damaged     -> config, provider_name, settings
//      no model             -> config, provider_name, settings, client; model absent
//  - generate_project_structure() never throws (except std::bad_alloc): every
//    failure comes back as a Failure (base/result.hpp) with the price 0.0, or
//    with the reply's price when the service answered and only the content
//    failed. A reply object of the model's own that holds `error` is such a
//    failure as well, in the member's words. The texts
//    are the chat client's (providers/chat_client.hpp, e.g. "Error code: 401 -
//    Incorrect API key provided", "Request timed out.", "Connection error: ..."),
//    a description in words of content that holds no usable JSON object
//    ("The model's reply is not the JSON object that was asked for: ..."), or one of
//    "The service's reply has no choices" (with ": {message}" when the reply
//    holds an error object instead), "The service's reply has no message content".
//  - calculate_cost() throws std::runtime_error when a count or a price is not
//    a number.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "providers/chat_client.hpp"
#include "base/result.hpp"
#include "base/vocabulary.hpp"

namespace vintrel {

// Fixed instructions sent as the system message of every generation.
extern const std::string GENERATION_INSTRUCTIONS;

// "Requirement: {prompt}\n\nContext:\n{context}"
std::string build_user_message(const std::string& prompt, const std::string& context);

// The API key of a provider record: the environment variable named by
// api_key_env when set and not empty, else the stored key opened, else "".
// Throws like decrypt() for a damaged seal key file.
std::string provider_api_key(const json& record);
// The record's base_url as the client takes it (absent: the default endpoint).
std::optional<std::string> provider_base_url(const json& record);

// What the service counted for one generation request: its token counts and
// the price worked out from them. `answered` is false when no reply with a
// usage record came back (nothing was charged that Vintrel could know of).
struct GenerationUsage {
  bool answered = false;
  long long prompt_tokens = 0;
  long long completion_tokens = 0;
  double price = 0.0;
  // The service said the reply stopped at the model's output limit
  // (finish_reason "length"): its content is not used, even when it reads.
  bool cut_off = false;
  // A streamed reply that stopped before its end (no "[DONE]" and no finish
  // reason): nothing of it is used; `cut_reason` says why it stopped.
  bool stream_cut = false;
  std::string cut_reason;
  // The service reported no usage for a streamed reply: the counts and the
  // price are worked out from the text sent and received.
  bool estimated = false;
};

// Whether a provider record asks for streamed replies (its member "stream"
// is true).
bool provider_streams(const json& record);

// Token counts estimated from the text of a request and its reply, for a
// service that reports none.
json estimated_usage(std::size_t prompt_bytes, std::size_t reply_bytes);

// What a generation says when the reply was cut off at the output limit.
inline constexpr const char* CUT_OFF_MESSAGE =
    "❌ The model's reply was cut off at its output limit: nothing was written.";
// Opening of what a generation says when a streamed reply stopped early;
// the reason and "nothing was written." follow.
inline constexpr const char* STREAM_CUT_MESSAGE = "❌ The model's reply stopped before it was complete";

// What one generation request gives: the reply map (the model's JSON object,
// or another JSON value it answered with), or the failure in words; and the
// price the service charged. A failure keeps the price of a reply that was
// answered and charged but could not be used.
struct GenerationReply {
  Result<json> reply;
  double price = 0.0;
};

class AIProvider {
 public:
  // Placeholder key used when a provider has no key.
  static constexpr const char* NO_KEY = "NULL";

  AIProvider();  // runs reload(); its failure leaves the constructor

  std::shared_ptr<ChatClient> client;        // absent (null) until a reload builds one
  std::optional<std::string> model;          // the active provider's model
  json settings = json::object();            // the active provider's record
  json config = json::object();              // the registry as read by the last reload
  std::optional<std::string> provider_name;  // the active provider's id

  // Chooses the active provider (the given id; else the current one if still
  // registered; else the first) and rebuilds the client.
  void reload(const std::string& provider_name = "");

  // One generation: sends the instructions and "Requirement: ...\n\nContext:\n..."
  // with the current client and model, gives the parsed reply and its price.
  // Content that is not JSON as a whole but holds exactly one JSON object is
  // read as that object (providers/reply_json.hpp); the "⚠️" line saying so goes
  // to `notes` when one is given. A reply that the service answered and
  // charged for keeps its price also when its content is unusable (the error
  // map then comes with that price). `usage`, when given, receives the token
  // counts and price; it must stay alive until the call completes.
  // When the provider streams (provider_streams), the request asks for a
  // stream with the usage chunk, and `on_delta` sees the reply as it
  // arrives; a stream without usage is priced by estimated_usage.
  net::awaitable<GenerationReply> generate_project_structure(std::string prompt, std::string context = "",
                                                                     LogFn notes = {},
                                                                     GenerationUsage* usage = nullptr,
                                                                     StreamObserver on_delta = {});

  // Price in US dollars of a reply's usage record (null/absent: 0.0), from
  // cost_input / cost_output (per million tokens) of `settings`, rounded to six
  // decimals (ties to even).
  double calculate_cost(const json& usage) const;
};

}  // namespace vintrel
