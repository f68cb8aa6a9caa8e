/*
 * Keeps account of what requests cost and decides whether another generation may start. Charges
 * are appended to a ledger beside the projects root, and the month's spending is summed afresh
 * from it at each check, so no running total is stored here. A project's own cost and budget come
 * from its vintrel.json instead. budget_refusal() joins the two: it compares the project first,
 * then the month. The readers treat an absent or non-numeric budget as no limit.
 */
#include "base/platform.hpp"
#include "projects/spending.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "settings/app_settings.hpp"
#include "base/json_limits.hpp"
#include "projects/records.hpp"
#include "files/safe_files.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;

namespace vintrel {

namespace {

// Rounds for display only: 1.5 gives "1.50000" and 0.999999 gives "1.00000", so a message can show
// two amounts as equal that differ slightly. Comparisons use the unrounded values.
std::string five_decimals(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.5f", value);
  return buf;
}

// Whether the regular file `path` is not empty and its last byte is not a
// line feed.
bool ends_mid_line(const fs::path& path) {
  // The error_code overloads make a missing or unreadable ledger answer false instead of throwing,
  // so the first charge can create the file.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const auto size = fs::file_size(path, ec);
  if (ec || size == 0) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in.seekg(-1, std::ios::end)) return false;
  // Starts as a line feed so that a failed read counts as a finished line and adds no extra break.
  char last = '\n';
  in.get(last);
  return last != '\n';
}

// vintrel.json of a project, read with the cap the project list uses (and
// never a FIFO or a device); nullopt when missing, unreadable or too large.
std::optional<std::string> read_metadata(const fs::path& file) {
  // Turns a failed read into "no value", which lets read_project_spending() fall back to its
  // defaults. write_project_budget() reads the file directly instead, because there a failure must
  // stop the write.
  try {
    return read_regular_file(file, SMALL_FILE_LIMIT);
  } catch (const FileError&) {
    return std::nullopt;
  }
}

}  // namespace

// The config folder is a sibling of the projects root: /srv/projects gives
// /srv/config/spending.jsonl. The root must come without a trailing slash, since parent_path()
// would then only strip the slash.
fs::path spending_ledger_path(const fs::path& projects_root) {
  return projects_root.parent_path() / "config" / "spending.jsonl";
}

fs::path monthly_budget_path(const fs::path& projects_root) {
  return projects_root.parent_path() / "config" / "budget.json";
}

// Zero padding matters: month_total() compares this text with the start of each ledger time, so
// March must read "03", not "3".
std::string current_month() {
  const LocalTime now = record_now();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d", now.year, now.month);
  return buf;
}

void append_spending(const fs::path& projects_root, const SpendingRecord& r) {
  const fs::path ledger = spending_ledger_path(projects_root);
  fs::create_directories(ledger.parent_path());
  json line = json::object();
  line["time"] = iso_time(record_now());
  line["project"] = r.project;
  line["kind"] = r.kind;
  line["model"] = r.model;
  line["prompt_tokens"] = r.prompt_tokens;
  line["completion_tokens"] = r.completion_tokens;
  line["price"] = r.price;
  // Written only when true, so a line without the member stands for usage the service reported.
  if (r.estimated) line["estimated"] = true;
  // A line cut short by a crash must not swallow this one: every charge
  // starts on a line of its own.
  append_to_file(ledger, (ends_mid_line(ledger) ? "\n" : "") + dump_json_ascii(line) + "\n");
}

double month_total(const fs::path& projects_root, const std::string& month) {
  const fs::path ledger = spending_ledger_path(projects_root);
  if (!exists_at(ledger)) return 0.0;
  double total = 0.0;
  std::size_t damaged = 0;
  for (const auto& line : split_lines(read_whole_file(ledger))) {
    // Blank lines are passed over without being counted as damage.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const json entry = parse_json_or_discarded(line);
    if (!entry.is_object()) {
      ++damaged;  // skipped, never merged with the next
      continue;
    }
    const auto time = entry.find("time");
    const auto price = entry.find("price");
    // An object without a text time and a numeric price adds nothing to the total and is not
    // counted as damaged either.
    if (time == entry.end() || !time->is_string() || price == entry.end() || !price->is_number()) continue;
    // rfind with position 0 is a prefix test: "2025-03" matches "2025-03-14T09:00:00" but not
    // "2025-04-01T00:00:00". An empty `month` would match every line.
    if (time->get_ref<const std::string&>().rfind(month, 0) == 0) total += price->get<double>();
  }
  if (damaged)
    std::cout << "⚠️ Skipped " << damaged << " damaged line" << (damaged == 1 ? "" : "s") << " of "
              << path_to_utf8(ledger) << std::endl;
  return total;
}

// A missing file, text that is not a JSON object, and a null or non-numeric member all give
// nullopt, which budget_refusal() takes as no monthly limit.
std::optional<double> read_monthly_budget(const fs::path& projects_root) {
  const fs::path file = monthly_budget_path(projects_root);
  if (!exists_at(file)) return std::nullopt;
  const json data = parse_json_or_discarded(read_whole_file(file));
  if (!data.is_object()) return std::nullopt;
  const auto it = data.find("monthly_budget");
  if (it == data.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

void write_monthly_budget(const fs::path& projects_root, std::optional<double> budget) {
  const fs::path file = monthly_budget_path(projects_root);
  fs::create_directories(file.parent_path());
  json data = json::object();
  // Removing the limit stores an explicit null, which read_monthly_budget() reads back as nullopt.
  data["monthly_budget"] = budget ? json(*budget) : json(nullptr);
  write_file_atomic(file, dump_json_ascii(data, 2));
}

ProjectSpending read_project_spending(const fs::path& project_path) {
  ProjectSpending out;
  const fs::path file = project_path / "vintrel.json";
  if (!exists_at(file)) return out;
  const auto text = read_metadata(file);
  if (!text) return out;
  const json data = parse_json_or_discarded(*text);
  if (!data.is_object()) return out;
  // Each member is taken on its own: a total_cost of the wrong type stays 0.0 while a valid budget
  // beside it still counts.
  if (auto it = data.find("total_cost"); it != data.end() && it->is_number()) out.total_cost = it->get<double>();
  if (auto it = data.find("budget"); it != data.end() && it->is_number()) out.budget = it->get<double>();
  return out;
}

void write_project_budget(const fs::path& project_path, std::optional<double> budget) {
  const fs::path file = project_path / "vintrel.json";
  // These defaults survive only when the file is missing or its text does not parse. Parsed JSON
  // replaces them whole, so an existing object without total_cost is not given one here.
  json data = json::object();
  data["created"] = plain_time(record_now());
  data["total_cost"] = 0.0;
  if (exists_at(file)) {
    // Too large or not a regular file: refused (FileError), never read whole.
    json parsed = parse_json_or_discarded(read_regular_file(file, SMALL_FILE_LIMIT));
    if (!parsed.is_discarded()) data = std::move(parsed);
  }
  // Valid JSON such as [] gets this far and is refused before anything is written, leaving the
  // file as it was.
  if (!data.is_object()) throw std::runtime_error("vintrel.json does not hold a JSON object: " + path_to_utf8(file));
  if (budget)
    data["budget"] = *budget;
  else
    data.erase("budget");
  data["last_updated"] = plain_time(record_now());
  write_file_atomic(file, to_text_mode(dump_json_ascii(data, 2)));
}

std::optional<std::string> budget_refusal(const fs::path& projects_root, const fs::path& project_path,
                                          const std::string& name) {
  const ProjectSpending project = read_project_spending(project_path);
  // Reaching the budget is enough: a cost of 5.0 against a budget of 5.0 is refused, and a budget
  // of 0 refuses even a project that has cost nothing.
  if (project.budget && project.total_cost >= *project.budget)
    return "❌ Budget reached: '" + name + "' has cost $" + five_decimals(project.total_cost) + " of its $" +
           five_decimals(*project.budget) + " budget. Raise the project's budget to generate again.";
  // The ledger is read and summed only when a monthly budget is set, and only after the project's
  // own budget has let the request through.
  if (const auto monthly = read_monthly_budget(projects_root)) {
    const std::string month = current_month();
    const double spent = month_total(projects_root, month);
    if (spent >= *monthly)
      return "❌ Monthly budget reached: $" + five_decimals(spent) + " spent in " + month + " of $" +
             five_decimals(*monthly) + ". Raise the monthly budget to generate again.";
  }
  return std::nullopt;
}

// Null and 0 differ: null lifts the limit, while 0 is a valid budget that blocks generation at
// once. The finite check also keeps out NaN, which would make every later >= comparison false.
std::optional<double> budget_from_json(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0)
    throw std::invalid_argument("A budget is a number of US dollars of at least 0, or null for none");
  return value.get<double>();
}

}  // namespace vintrel
