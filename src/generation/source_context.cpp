// Which of the project's files go to the model, and the text that carries them.
#include "generation/source_context.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "files/file_probe.hpp"
#include "generation/generation_steps.hpp"
#include "base/platform.hpp"
#include "files/safe_files.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;

namespace vintrel {

namespace {

std::string_view base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot + 1);
}

// A limit member: a whole number within bounds, else nothing.
std::optional<long long> limit_member(const json& record, const char* name) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(name);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) {
    const long long v = it->get<long long>();
    if (v >= MIN_TOKEN_LIMIT && v <= MAX_TOKEN_LIMIT) return v;
    return std::nullopt;
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (d == static_cast<double>(static_cast<long long>(d)) && d >= MIN_TOKEN_LIMIT && d <= MAX_TOKEN_LIMIT)
      return static_cast<long long>(d);
  }
  return std::nullopt;
}

std::string thousands(long long value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

// Data files that are named with their size once they are large.
bool is_data_extension(std::string_view ext) {
  static const std::set<std::string, std::less<>> data{"csv", "tsv", "json", "jsonl", "ndjson", "txt", "xml",
                                                       "log", "dat", "sql", "yaml", "yml", "parquet", "xlsx"};
  return data.count(ascii_lower(ext)) > 0;
}

// The language tag of a fence, a hint for the model.
std::string fence_language(std::string_view path) {
  const std::string ext = ascii_lower(extension_of(base_name(path)));
  if (ext == "py" || ext == "pyw") return "python";
  if (ext == "js" || ext == "mjs") return "javascript";
  if (ext == "ts") return "typescript";
  if (ext == "html" || ext == "htm") return "html";
  if (ext == "css") return "css";
  if (ext == "json") return "json";
  if (ext == "md") return "markdown";
  if (ext == "toml" || ext == "ini" || ext == "cfg") return "ini";
  if (ext == "yaml" || ext == "yml") return "yaml";
  if (ext == "sh") return "bash";
  if (ext == "sql") return "sql";
  return "text";
}

// A fence of backticks longer than any run of backticks in the text, so the
// file's own text can never close it.
std::string fence_for(std::string_view text) {
  std::size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

std::string file_section(const SentFile& file) {
  const std::string fence = fence_for(file.text);
  std::string out = "### FILE: " + file.path + "\n" + fence + fence_language(file.path) + "\n" + file.text;
  if (!file.text.empty() && file.text.back() != '\n') out += '\n';
  out += fence + "\n";
  return out;
}

std::string left_out_line(const LeftOutFile& file) {
  return "- " + file.path + " (" + thousands(static_cast<long long>(file.size)) + " bytes): " + file.reason + "\n";
}

constexpr std::string_view BLOCK_HEADING =
    "\n\n=== PROJECT SOURCE FILES ===\n"
    "The current content of the project's files follows, each after a line \"### FILE: <path>\" inside a fence. "
    "Change only what the request needs, keep everything else as it is, and return every file you change whole.\n";
constexpr std::string_view LEFT_OUT_HEADING =
    "=== FILES NOT SHOWN ===\nThese files exist but their content is not shown; keep them unless the request says "
    "otherwise.\n";

// Matches `pattern` against `text` where '*' stops at '/' and "**" does not.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star_p = std::string_view::npos, star_t = 0;
  bool star_crosses = false;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_crosses = p + 1 < pattern.size() && pattern[p + 1] == '*';
      p += star_crosses ? 2 : 1;
      // "**/" also matches no folder at all.
      if (star_crosses && p < pattern.size() && pattern[p] == '/' &&
          glob_match(pattern.substr(p + 1), text.substr(t)))
        return true;
      star_p = p;
      star_t = t;
      continue;
    }
    if (p < pattern.size() && (pattern[p] == '?' ? text[t] != '/' : pattern[p] == text[t])) {
      ++p;
      ++t;
      continue;
    }
    if (star_p != std::string_view::npos && (star_crosses || text[star_t] != '/')) {
      ++star_t;
      t = star_t;
      p = star_p;
      continue;
    }
    return false;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool excluded_by_patterns(const std::vector<std::string>& patterns, std::string_view rel, bool is_folder) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return exclusion_matches(pattern, rel, is_folder); });
}

// A relative path as UTF-8 with '/' between its components.
std::string generic_utf8(const fs::path& relative) {
  std::string text = path_to_utf8(relative);
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

// Reads one file for the model through the project folder as resolved: its
// real path must lie inside, and only a regular file is read. A link is
// judged by where it leads as well as by its own name, so a link named
// "notes.py" that leads to config.conf, into .git or into an excluded folder
// is never read. Gives false when the file must not even be named.
bool read_candidate(const fs::path& real_project, const fs::path& file, std::string_view project_name,
                    const std::vector<std::string>& patterns, SourceCandidate& candidate) {
  std::error_code ec;
  const fs::path real = fs::canonical(file, ec);
  if (ec || !is_same_or_inside(real, real_project) || real == real_project) {
    candidate.reason = "unreadable";
    return true;
  }
  if (is_excluded_path(generic_utf8(real.lexically_relative(real_project)), project_name, patterns)) return false;
  // A hard link shares its text with another name, perhaps a secret or a
  // file outside the project: its text is not sent.
  if (const auto links = fs::hard_link_count(real, ec); !ec && links > 1) {
    candidate.size = fs::file_size(real, ec);
    if (ec) candidate.size = 0;
    candidate.reason = "hard link";
    return true;
  }
  RegularFile f = RegularFile::open(real, /*follow_links=*/false);
  if (f.status() != RegularFile::Status::ok) {
    candidate.reason = "unreadable";
    return true;
  }
  candidate.size = f.size();
  if (f.size() > MAX_SOURCE_FILE_BYTES) {
    candidate.reason = "too large";
    return true;
  }
  if (f.size() > MAX_DATA_FILE_BYTES && is_data_extension(extension_of(base_name(candidate.path)))) {
    candidate.reason = "large data file";
    return true;
  }
  std::string bytes;
  try {
    bytes = f.read(static_cast<std::size_t>(MAX_SOURCE_FILE_BYTES) + 1);
  } catch (const std::exception&) {
    candidate.reason = "unreadable";
    return true;
  }
  candidate.size = bytes.size();
  if (bytes.size() > MAX_SOURCE_FILE_BYTES) {
    candidate.reason = "too large";
    return true;
  }
  if (!is_text_bytes(bytes)) {
    candidate.reason = "not text";
    return true;
  }
  candidate.text = normalize_newlines(bytes);
  candidate.sendable = true;
  return true;
}

// Whether the prompt names a file: its relative path, or its bare name as a
// word of its own (so "main.py" in "domain.py" does not count).
bool prompt_names(std::string_view prompt, std::string_view path) {
  if (path.find('/') != std::string_view::npos && prompt.find(path) != std::string_view::npos) return true;
  const std::string_view name = base_name(path);
  for (std::size_t at = prompt.find(name); at != std::string_view::npos; at = prompt.find(name, at + 1)) {
    const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; };
    const bool starts = at == 0 || !word(prompt[at - 1]) || prompt[at - 1] == '/';
    const std::size_t end = at + name.size();
    const bool ends = end == prompt.size() || !word(prompt[end]) ||
                      (prompt[end] == '.' && (end + 1 == prompt.size() || !word(prompt[end + 1])));
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

TokenLimits provider_token_limits(const json& record) {
  TokenLimits limits;
  if (auto v = limit_member(record, "context_limit")) limits.context_limit = *v;
  if (auto v = limit_member(record, "output_limit")) limits.output_limit = *v;
  return limits;
}

std::string token_limits_problem(const json& record) {
  for (const char* name : {"context_limit", "output_limit"}) {
    auto it = record.find(name);
    if (it == record.end() || it->is_null()) continue;
    if (!limit_member(record, name))
      return std::string(name) + " must be a whole number of tokens from " + thousands(MIN_TOKEN_LIMIT) + " to " +
             thousands(MAX_TOKEN_LIMIT);
  }
  const TokenLimits limits = provider_token_limits(record);
  if (limits.output_limit >= limits.context_limit)
    return "output_limit must be smaller than context_limit (" + thousands(limits.context_limit) + ")";
  return {};
}

long long estimate_tokens(std::string_view text) {
  return static_cast<long long>((text.size() * 2 + 6) / 7);
}

namespace {
// A name as the secret checks see it: lower case, without the marks of an
// editor's backup or swap copy ("config.conf~", ".env.swp", "x.pem.bak"),
// which hold the same secret as the file they copy.
std::string secret_check_name(std::string_view name) {
  std::string n = ascii_lower(name);
  for (bool changed = true; changed;) {
    changed = false;
    for (std::string_view tail : {"~", ".bak", ".swp", ".swo", ".orig", ".old", ".tmp", ".save"})
      if (n.size() > tail.size() && n.ends_with(tail)) {
        n.resize(n.size() - tail.size());
        changed = true;
      }
  }
  // Vim keeps ".name.swp" beside "name".
  return n;
}

// Whether a name (file or folder) says it holds secrets.
bool names_a_secret(std::string_view raw) {
  std::string n = secret_check_name(raw);
  if (n.starts_with(".") && n != ".env" && !n.starts_with(".env")) {
    // ".config.conf" from ".config.conf.swp": the copied file's own name.
    const std::string bare = n.substr(1);
    if (bare == "config.conf" || bare == "env" || bare.starts_with("env.")) return true;
  }
  if (n == "config.conf" || n == ".env" || n == ".envrc" || n.starts_with(".env.") || n.ends_with(".env")) return true;
  static const std::set<std::string, std::less<>> key_extensions{"pem", "key", "p12", "pfx", "jks", "keystore", "p8",
                                                                  "kdbx", "der", "crt", "cer", "asc", "gpg", "ppk"};
  if (key_extensions.count(std::string(extension_of(n)))) return true;
  for (const char* prefix : {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"})
    if (n.starts_with(prefix)) return true;
  static const std::set<std::string, std::less<>> secret_files{".netrc",    ".pypirc",   ".npmrc",  ".pgpass",
                                                               ".htpasswd", "token.json", "key.txt", "keys.txt"};
  if (secret_files.count(n)) return true;
  // Words that name a secret, with separators dropped ("api-key", "API_KEY",
  // "apiKey" all read "apikey").
  std::string squeezed;
  for (char c : n)
    if (c != '-' && c != '_' && c != '.' && c != ' ') squeezed += c;
  for (const char* word : {"secret", "credential", "password", "passwd", "apikey", "privatekey", "serviceaccount"})
    if (squeezed.find(word) != std::string::npos) return true;
  return false;
}

// Names that could break the framing of the request or mislead the model
// (line breaks and other control characters, invalid UTF-8, direction
// overrides) are not shown at all.
bool unusual_name(std::string_view name) {
  if (!is_valid_utf8(name)) return true;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return true;
  for (std::string_view bidi : {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066", "\u2067", "\u2068",
                                "\u2069", "\u200E", "\u200F"})
    if (name.find(bidi) != std::string_view::npos) return true;
  return false;
}

// Folders whose files are never sent: hidden ones (.git, editor settings),
// installed packages, the walk's own exclusions and folders named for secrets.
bool is_never_sent_folder(std::string_view name, std::string_view rel) {
  return name.starts_with(".") || name == "node_modules" || is_excluded_folder(rel) || names_a_secret(name);
}
}  // namespace

bool is_never_sent(std::string_view rel, std::string_view project_name) {
  const bool top = rel.find('/') == std::string_view::npos;
  if (top) {
    // Vintrel's own records and the knowledge base (sent in its own section).
    static const std::set<std::string, std::less<>> records{"vintrel.json",      "vintrel.log", "chat_history.jsonl",
                                                            "prompts.log",       "context.txt", "knowledgebase.txt",
                                                            "favicon.ico"};
    if (records.count(rel) || rel.starts_with("vintrel.log.")) return true;
    if (!project_name.empty() && rel == std::string(project_name) + ".spec") return true;
    if (rel == SOURCE_EXCLUDE_FILE) return true;
  }
  // Secrets: the instructions tell the model to keep them in config.conf.
  return names_a_secret(base_name(rel));
}

bool is_vintrel_record(std::string_view rel) {
  static const std::set<std::string, std::less<>> records{"vintrel.json", "vintrel.log", "chat_history.jsonl",
                                                          "prompts.log", "context.txt"};
  return records.count(rel) > 0 || rel.starts_with("vintrel.log.");
}

bool is_excluded_path(std::string_view rel, std::string_view project_name, const std::vector<std::string>& patterns) {
  std::size_t start = 0;
  for (std::size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', start)) {
    const std::string_view folder = rel.substr(0, slash);
    const std::string_view name = rel.substr(start, slash - start);
    if (is_never_sent_folder(name, folder) || unusual_name(name) || excluded_by_patterns(patterns, folder, true))
      return true;
    start = slash + 1;
  }
  return unusual_name(base_name(rel)) || is_never_sent(rel, project_name) || excluded_by_patterns(patterns, rel, false);
}

bool exclusion_matches(std::string_view pattern, std::string_view rel, bool is_folder) {
  while (!pattern.empty() && (pattern.back() == ' ' || pattern.back() == '\t')) pattern.remove_suffix(1);
  if (pattern.empty() || pattern.front() == '#') return false;
  if (pattern.back() == '/') {
    if (!is_folder) return false;
    pattern.remove_suffix(1);
  }
  if (pattern.front() == '/') return glob_match(pattern.substr(1), rel);
  if (pattern.find('/') != std::string_view::npos) return glob_match(pattern, rel);
  return glob_match(pattern, base_name(rel));
}

std::vector<std::string> read_exclusion_patterns(const fs::path& project_path) {
  std::vector<std::string> patterns;
  RegularFile f = RegularFile::open(project_path / path_from_utf8(SOURCE_EXCLUDE_FILE), /*follow_links=*/false);
  if (f.status() != RegularFile::Status::ok) return patterns;
  std::string text;
  try {
    text = f.read(64 * 1024);
  } catch (const std::exception&) {
    return patterns;
  }
  for (auto& line : split_lines(utf8_replace_invalid(text))) {
    std::string_view view(line);
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
    if (view.empty() || view.front() == '#') continue;
    patterns.emplace_back(view);
  }
  return patterns;
}

std::vector<SourceCandidate> collect_source_candidates(const fs::path& projects_root, const fs::path& project_path,
                                                       std::string_view project_name) {
  // The project folder itself must not lead out of the projects root.
  const OpenFolder opened = open_folder_inside(projects_root, project_path);
  const fs::path real_project = opened.real_path();
  const std::vector<std::string> patterns = read_exclusion_patterns(real_project);

  std::vector<SourceCandidate> out;
  // Explicit stack, so a deep tree cannot exhaust the call stack.
  std::vector<std::pair<fs::path, std::string>> pending{{real_project, std::string()}};
  while (!pending.empty()) {
    auto [folder, rel] = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    std::vector<std::pair<fs::path, std::string>> subfolders;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      const std::string name = path_to_utf8(entry.path().filename());
      const std::string child = rel.empty() ? name : rel + "/" + name;
      std::error_code type_ec;
      if (entry.is_symlink(type_ec) && entry.is_directory(type_ec)) continue;  // links to folders: not entered
      if (entry.is_directory(type_ec)) {
        // Hidden folders (.git, editor settings), installed packages, folders
        // named for secrets and excluded folders are not the program's source.
        if (is_never_sent_folder(name, child) || unusual_name(name) || excluded_by_patterns(patterns, child, true))
          continue;
        subfolders.emplace_back(entry.path(), child);
        continue;
      }
      if (unusual_name(name) || is_never_sent(child, project_name) || excluded_by_patterns(patterns, child, false))
        continue;
      if (!entry.is_regular_file(type_ec)) continue;  // FIFOs, devices, sockets, broken links
      SourceCandidate candidate;
      candidate.path = child;
      candidate.modified = entry.last_write_time(type_ec);
      if (read_candidate(real_project, entry.path(), project_name, patterns, candidate))
        out.push_back(std::move(candidate));
    }
    std::sort(subfolders.begin(), subfolders.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (auto& sub : subfolders) pending.push_back(std::move(sub));
  }
  return out;
}

SourceSelection select_sources(const std::vector<SourceCandidate>& candidates, const SourceRequest& request) {
  SourceSelection selection;
  // Rank: main.py, files the prompt names, files of the traceback, then the
  // most recently changed (ties by path, so the order is stable).
  auto rank = [&](const SourceCandidate& c) {
    if (c.path == "main.py") return 0;
    if (prompt_names(request.prompt, c.path)) return 1;
    if (std::find(request.traceback_files.begin(), request.traceback_files.end(), c.path) !=
        request.traceback_files.end())
      return 2;
    return 3;
  };
  std::vector<const SourceCandidate*> order;
  for (const auto& c : candidates) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(), [&](const SourceCandidate* a, const SourceCandidate* b) {
    const int ra = rank(*a), rb = rank(*b);
    if (ra != rb) return ra < rb;
    if (ra == 2) {
      const auto& tb = request.traceback_files;
      return std::find(tb.begin(), tb.end(), a->path) < std::find(tb.begin(), tb.end(), b->path);
    }
    if (a->modified != b->modified) return a->modified > b->modified;
    return a->path < b->path;
  });

  const long long reserve = request.limits.output_limit;
  long long available = request.limits.context_limit - reserve - request.fixed_tokens -
                        estimate_tokens(BLOCK_HEADING) - estimate_tokens(LEFT_OUT_HEADING);
  // The request without a single source already fills the limit (a long
  // context, a large knowledge base, tens of thousands of file names).
  if (available <= 0)
    selection.refusal = "❌ The request without any source file (≈" + thousands(request.fixed_tokens) +
                        " tokens: the instructions, the prompt, the context, the knowledge base and the names of the "
                        "project's files) leaves no room within the context limit of " +
                        thousands(request.limits.context_limit) + " tokens and the reply's reserve of " +
                        thousands(reserve) + " tokens: nothing was sent. Raise the provider's context limit or shorten "
                        "the context or the knowledge base.";
  std::string block_text(BLOCK_HEADING);
  for (const SourceCandidate* c : order) {
    if (!c->sendable) {
      // A main.py the model cannot be shown would be written again blind.
      if (c->path == "main.py" && c->reason == "too large" && selection.refusal.empty())
        selection.refusal = "❌ main.py is larger than " + thousands(static_cast<long long>(MAX_SOURCE_FILE_BYTES)) +
                            " bytes: it cannot be shown to the model, and a reply would write it again without "
                            "seeing it. Nothing was sent.";
      selection.left_out.push_back(LeftOutFile{c->path, c->size, c->reason});
      continue;
    }
    SentFile file{c->path, c->size, 0, c->text};
    const std::string section = file_section(file);
    file.tokens = estimate_tokens(section);
    const int r = rank(*c);
    if (r <= 1 && file.tokens > selection.largest_change_tokens) {
      selection.largest_change_tokens = file.tokens;
      selection.largest_change_path = c->path;
    }
    if (file.tokens > available) {
      if (c->path == "main.py" && selection.refusal.empty())
        selection.refusal = "❌ main.py alone (≈" + thousands(file.tokens) + " tokens) does not fit the context limit of " +
                            thousands(request.limits.context_limit) + " tokens, after the instructions, the request (≈" +
                            thousands(request.fixed_tokens) + " tokens) and a reserve of " + thousands(reserve) +
                            " tokens for the reply: nothing was sent. Raise the provider's context limit or make main.py shorter.";
      selection.left_out.push_back(LeftOutFile{c->path, c->size, "context limit"});
      continue;
    }
    available -= file.tokens;
    selection.files.push_back(std::move(file));
  }
  selection.block_tokens = estimate_tokens(source_block(selection));
  selection.input_tokens = request.fixed_tokens + selection.block_tokens;

  const long long out_limit = request.limits.output_limit;
  if (selection.largest_change_tokens >= out_limit)
    selection.warning = "⚠️ " + selection.largest_change_path + " is about " + thousands(selection.largest_change_tokens) +
                        " tokens long, over the model's output limit of " + thousands(out_limit) +
                        " tokens: a reply that writes it again whole will be cut off. Ask for a smaller change or "
                        "split the file.";
  else if (selection.largest_change_tokens * 5 >= out_limit * 4)
    selection.warning = "⚠️ " + selection.largest_change_path + " is about " + thousands(selection.largest_change_tokens) +
                        " tokens long, near the model's output limit of " + thousands(out_limit) +
                        " tokens: a reply that writes it again whole may be cut off.";
  return selection;
}

std::string source_block(const SourceSelection& selection) {
  if (selection.files.empty() && selection.left_out.empty()) return {};
  std::string out(BLOCK_HEADING);
  for (const auto& file : selection.files) out += file_section(file);
  if (!selection.left_out.empty()) {
    out += LEFT_OUT_HEADING;
    for (const auto& file : selection.left_out) out += left_out_line(file);
  }
  return out;
}

std::string earlier_prompts_section(const fs::path& project_path, std::size_t count, std::size_t max_chars) {
  if (count == 0) return {};
  const fs::path log = project_path / "context.txt";
  RegularFile f = RegularFile::open(log, /*follow_links=*/false);
  if (f.status() != RegularFile::Status::ok) return {};
  // Only the end of the file matters: its last 64 KiB.
  constexpr std::uint64_t TAIL = 64 * 1024;
  std::string text;
  try {
    if (f.size() <= TAIL) {
      text = f.read(TAIL);
    } else {
      std::ifstream in(log, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(f.size() - TAIL));
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  } catch (const std::exception&) {
    return {};
  }
  text = normalize_newlines(utf8_replace_invalid(text));
  // Entries: "=== UPDATE {time} ===\nUSER_REQUEST: {prompt}\nFILES_MODIFIED: ...".
  std::vector<std::string> prompts;
  constexpr std::string_view REQUEST = "\nUSER_REQUEST: ", FILES = "\nFILES_MODIFIED: ";
  for (std::size_t at = text.find(REQUEST); at != std::string::npos; at = text.find(REQUEST, at + 1)) {
    const std::size_t from = at + REQUEST.size();
    const std::size_t to = text.find(FILES, from);
    if (to == std::string::npos) break;
    std::string prompt = text.substr(from, to - from);
    if (!prompt.empty()) prompts.push_back(std::move(prompt));
  }
  if (prompts.empty()) return {};
  if (prompts.size() > count) prompts.erase(prompts.begin(), prompts.end() - static_cast<std::ptrdiff_t>(count));
  std::string out = "\n\n=== EARLIER REQUESTS (oldest first; already carried out) ===\n";
  for (auto& prompt : prompts) {
    if (prompt.size() > max_chars) {
      std::size_t cut = max_chars;
      while (cut > 0 && (static_cast<unsigned char>(prompt[cut]) & 0xC0) == 0x80) --cut;
      prompt = prompt.substr(0, cut) + "…";
    }
    for (char& c : prompt)
      if (c == '\n' || c == '\r') c = ' ';
    out += "- " + prompt + "\n";
  }
  return out;
}

std::string sources_log_line(const SourceSelection& selection) {
  std::string sent;
  for (const auto& f : selection.files) sent += (sent.empty() ? "" : ", ") + f.path;
  std::string line = "📎 Sources sent to the model: " + (sent.empty() ? std::string("none") : sent) + " (≈" +
                     thousands(selection.input_tokens) + " tokens in all)";
  if (!selection.left_out.empty()) {
    std::string left;
    for (const auto& f : selection.left_out) left += (left.empty() ? "" : ", ") + f.path + " (" + f.reason + ")";
    line += "; named only: " + left;
  }
  return line;
}

}  // namespace vintrel
