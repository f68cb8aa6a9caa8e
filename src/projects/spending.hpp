// Spending: what every model request cost, and the limits a generation must
// stay within.
//
// - The ledger, {base}/config/spending.jsonl: one JSON line per answered
//   request ({"time", "project", "kind", "model", "prompt_tokens",
//   "completion_tokens", "price"}, with "estimated": true when the service
//   reported no usage), appended to and never rewritten. It lives
//   beside the projects, not in them, so deleting a project does not take back
//   what the month has spent.
// - The monthly budget, {base}/config/budget.json: {"monthly_budget": number}
//   (null or missing: no limit), compared with the ledger's total of the
//   current calendar month (local time).
// - A project's budget: the member "budget" of its vintrel.json (missing or
//   null: no limit), compared with the project's total_cost.
// A generation is refused before its request when either total has reached
// its budget.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "base/vocabulary.hpp"

namespace vintrel {

struct SpendingRecord {
  std::string project;
  std::string kind;  // "generate" or "fix"
  std::string model;
  long long prompt_tokens = 0;
  long long completion_tokens = 0;
  double price = 0.0;
  // The service reported no usage: counts and price are an estimate from
  // the text sent and received (the ledger line says "estimated": true).
  bool estimated = false;
};

std::filesystem::path spending_ledger_path(const std::filesystem::path& projects_root);
std::filesystem::path monthly_budget_path(const std::filesystem::path& projects_root);

// "YYYY-MM" of the records' clock now.
std::string current_month();

// Appends one line to the ledger (making the config folder when missing).
void append_spending(const std::filesystem::path& projects_root, const SpendingRecord& record);
// Sum of the ledger's prices in `month` ("YYYY-MM"); lines that do not read
// are passed over.
double month_total(const std::filesystem::path& projects_root, const std::string& month);

std::optional<double> read_monthly_budget(const std::filesystem::path& projects_root);
void write_monthly_budget(const std::filesystem::path& projects_root, std::optional<double> budget);

// The project's budget and total cost from its vintrel.json (no file or
// content that is not a JSON object: no budget, cost 0.0).
struct ProjectSpending {
  double total_cost = 0.0;
  std::optional<double> budget;
};
ProjectSpending read_project_spending(const std::filesystem::path& project_path);
// Sets (or with nullopt removes) "budget" in vintrel.json, keeping every other
// member in its place; a missing or unreadable file starts from the defaults
// (created, total_cost 0.0). Throws when the file holds JSON that is not an
// object.
void write_project_budget(const std::filesystem::path& project_path, std::optional<double> budget);

// The refusal message when the project or the month has reached its budget,
// nullopt when a generation may go on.
std::optional<std::string> budget_refusal(const std::filesystem::path& projects_root,
                                          const std::filesystem::path& project_path, const std::string& name);

// A budget value from a request: a number of at least 0, or null for none.
// Throws std::invalid_argument otherwise.
std::optional<double> budget_from_json(const json& value);

}  // namespace vintrel
