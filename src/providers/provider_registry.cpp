#include "providers/provider_registry.hpp"

#include <yaml-cpp/anchor.h>
#include <yaml-cpp/emitterstyle.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base/json_limits.hpp"
#include "base/ascii_json.hpp"
#include "base/local_time.hpp"
#include "base/platform.hpp"
#include "settings/app_settings.hpp"
#include "files/safe_files.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;

namespace vintrel {

const json DEFAULT_PROVIDERS = [] {
  auto record = [](const char* name, const char* base_url, const char* model, double in, double out) {
    json r = json::object();
    r["name"] = name;
    r["base_url"] = base_url;
    r["model"] = model;
    r["cost_input"] = in;
    r["cost_output"] = out;
    return r;
  };
  json p = json::object();
  p["openai-gpt5-mini"] = record("OpenAI GPT-5 Mini", "https://api.openai.com/v1", "gpt-5-mini", 0.15, 0.6);
  p["openai-gpt-5-3-codex"] =
      record("OpenAI GPT-5.3 Codex", "https://api.openai.com/v1", "gpt-5.3-codex", 3.0, 12.0);
  p["anthropic-opus"] =
      record("Anthropic Claude 4.6 Opus", "https://api.anthropic.com/v1", "claude-4-6-opus-20260205", 4.5, 18.0);
  p["google-gemini-2-5-flash-lite"] =
      record("Google Gemini 2.5 Flash Lite", "https://generativelanguage.googleapis.com/v1beta/openai/",
             "gemini-2.5-flash-lite", 0.1, 0.4);
  p["deepseek"] = record("DeepSeek V3.2", "https://api.deepseek.com/v1", "deepseek-chat", 0.14, 0.28);
  p["xai-grok-heavy"] = record("xAI Grok Heavy", "https://api.x.ai/v1", "grok-heavy", 5.0, 15.0);
  p["glm-4-plus"] = record("Zhipu AI GLM-4-Plus", "https://open.bigmodel.cn/api/paas/v4", "glm-4-plus", 0.1, 0.1);
  p["ollama-local"] = record("Local Ollama (Llama 3.3)", "http://localhost:11434/v1", "llama3.3", 0.0, 0.0);
  return p;
}();

// ---------------------------------------------------------------------------
// YAML reading: standard tags only, plain scalars typed by the YAML 1.1 rules
// that the common safe loaders apply, so a file means the same to us as to them.

namespace yaml {
namespace {

const std::string TAG_PREFIX = "tag:yaml.org,2002:";

enum class Implicit { null_, bool_, int_, float_, timestamp, merge, value, str };

Implicit resolve_plain(const std::string& s) {
  static const std::regex BOOL_RE("yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
  static const std::regex FLOAT_RE(
      R"([-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?|\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?)"
      R"(|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))");
  static const std::regex INT_RE(
      R"([-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)");
  static const std::regex NULL_RE("~|null|Null|NULL|");
  static const std::regex TIMESTAMP_RE(
      R"([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])"
      R"(|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?(?:[Tt]|[ \t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](?:\.[0-9]*)?(?:[ \t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?)");
  if (std::regex_match(s, NULL_RE)) return Implicit::null_;
  if (std::regex_match(s, BOOL_RE)) return Implicit::bool_;
  if (std::regex_match(s, INT_RE)) return Implicit::int_;
  if (std::regex_match(s, FLOAT_RE)) return Implicit::float_;
  if (std::regex_match(s, TIMESTAMP_RE)) return Implicit::timestamp;
  if (s == "<<") return Implicit::merge;
  if (s == "=") return Implicit::value;
  return Implicit::str;
}

std::string where(const YAML::Node& node) {
  const auto m = node.Mark();
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

[[noreturn]] void construct_error(const std::string& what, const YAML::Node& node) {
  throw std::runtime_error(what + " (" + where(node) + ")");
}

std::string strip_underscores(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

json construct_bool(const std::string& s, const YAML::Node& node) {
  static const std::regex TRUE_RE("yes|Yes|YES|true|True|TRUE|on|On|ON");
  static const std::regex FALSE_RE("no|No|NO|false|False|FALSE|off|Off|OFF");
  if (std::regex_match(s, TRUE_RE)) return true;
  if (std::regex_match(s, FALSE_RE)) return false;
  construct_error("invalid boolean '" + s + "'", node);
}

json construct_int(const std::string& text, const YAML::Node& node) {
  std::string s = strip_underscores(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  if (s.empty()) construct_error("invalid integer '" + text + "'", node);
  // Sexagesimal form (1:30 = 90) is kept as YAML 1.1 defines it.
  if (s.find(':') != std::string::npos) {
    long double value = 0;
    std::stringstream parts(s);
    std::string part;
    while (std::getline(parts, part, ':')) value = value * 60 + std::stold(part);
    if (value > static_cast<long double>(std::numeric_limits<std::int64_t>::max()))
      return negative ? -static_cast<double>(value) : static_cast<double>(value);
    const auto v = static_cast<std::int64_t>(value);
    return negative ? -v : v;
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'x')) {
    base = s[1] == 'b' ? 2 : 16;
    s.erase(0, 2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.erase(0, 1);
  }
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec == std::errc::invalid_argument || ptr != s.data() + s.size())
    construct_error("invalid integer '" + text + "'", node);
  if (ec == std::errc::result_out_of_range) {
    // Beyond 64 bits: keep the magnitude as a floating-point number.
    long double v = 0;
    for (char c : s) v = v * base + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    return negative ? -static_cast<double>(v) : static_cast<double>(v);
  }
  if (!negative) {
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(magnitude);
    return magnitude;
  }
  if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
    return static_cast<std::int64_t>(0 - magnitude);
  return -static_cast<double>(magnitude);
}

json construct_float(const std::string& text, const YAML::Node& node) {
  std::string s = strip_underscores(text);
  double sign = 1.0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    if (s[0] == '-') sign = -1.0;
    s.erase(0, 1);
  }
  const std::string lower = ascii_lower(s);
  if (lower == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (lower == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (s.find(':') != std::string::npos) {
    double value = 0;
    std::stringstream parts(s);
    std::string part;
    while (std::getline(parts, part, ':')) value = value * 60 + std::stod(part);
    return sign * value;
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) return sign * std::numeric_limits<double>::infinity();
  if (ec != std::errc() || ptr != s.data() + s.size()) construct_error("invalid float '" + text + "'", node);
  return sign * value;
}

json to_json(const YAML::Node& node);

json scalar_to_json(const YAML::Node& node);
std::string float_text(double v);

// Mapping keys become member names: text as it is, other scalars in the form
// a JSON writer gives them (true, null, 12, 1.5).
std::string key_text(const YAML::Node& key) {
  if (key.IsNull()) return "null";
  if (!key.IsScalar()) construct_error("found unhashable key", key);
  const json value = scalar_to_json(key);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) return float_text(value.get<double>());
  return value.dump();
}

json scalar_to_json(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& s = node.Scalar();
  if (tag == "!") return s;  // quoted or block scalar: always text
  if (tag == "?" || tag.empty()) {
    switch (resolve_plain(s)) {
      case Implicit::null_: return nullptr;
      case Implicit::bool_: return construct_bool(s, node);
      case Implicit::int_: return construct_int(s, node);
      case Implicit::float_: return construct_float(s, node);
      default: return s;  // timestamps, "<<" and "=" are kept as their text
    }
  }
  if (!tag.starts_with(TAG_PREFIX))
    construct_error("could not determine a constructor for the tag '" + tag + "'", node);
  const std::string type = tag.substr(TAG_PREFIX.size());
  if (type == "str" || type == "binary" || type == "timestamp" || type == "merge" || type == "value") return s;
  if (type == "null") return nullptr;
  if (type == "bool") return construct_bool(s, node);
  if (type == "int") return construct_int(s, node);
  if (type == "float") return construct_float(s, node);
  construct_error("could not determine a constructor for the tag '" + tag + "'", node);
}

json to_json(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar:
      return scalar_to_json(node);
    case YAML::NodeType::Sequence: {
      const std::string& tag = node.Tag();
      if (tag != "?" && tag != "!" && tag != TAG_PREFIX + "seq" && tag != TAG_PREFIX + "omap" &&
          tag != TAG_PREFIX + "pairs")
        construct_error("could not determine a constructor for the tag '" + tag + "'", node);
      json out = json::array();
      for (const auto& item : node) out.push_back(to_json(item));
      return out;
    }
    case YAML::NodeType::Map: {
      const std::string& tag = node.Tag();
      if (tag != "?" && tag != "!" && tag != TAG_PREFIX + "map" && tag != TAG_PREFIX + "set")
        construct_error("could not determine a constructor for the tag '" + tag + "'", node);
      json out = json::object();
      for (const auto& kv : node) out[key_text(kv.first)] = to_json(kv.second);
      return out;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// YAML writing

// Formats a double the way the common YAML writers do (shortest text that
// reads back to the same number, always with a '.' so it reads as a float).
std::string float_text(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  const auto [sign, digits, exp] = shortest_digits(v);  // "-", "15", -7 for -1.5e-07
  std::string out;
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      std::string int_part = digits.substr(0, std::min<size_t>(digits.size(), exp + 1));
      while (int_part.size() < static_cast<size_t>(exp + 1)) int_part += '0';
      std::string frac = digits.size() > static_cast<size_t>(exp + 1) ? digits.substr(exp + 1) : "0";
      out = int_part + "." + frac;
    } else {
      out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    }
  } else {
    out = digits.substr(0, 1) + "." + (digits.size() > 1 ? digits.substr(1) : "0");
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += ebuf;
  }
  return sign + out;
}

bool plain_is_safe(const std::string& s) {
  if (s.empty()) return false;
  static const std::string INDICATORS = "-?:,[]{}#&*!|>'\"%@` ";
  if (INDICATORS.find(s.front()) != std::string::npos) return false;
  if (s.back() == ' ' || s.back() == ':') return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) return false;
    if (c == ',' || c == '[' || c == ']' || c == '{' || c == '}') return false;
  }
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return false;
  return resolve_plain(s) == Implicit::str;
}

std::string quoted(const std::string& raw) {
  const std::string s = is_valid_utf8(raw) ? raw : utf8_replace_invalid(raw);
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
      continue;
    }
    // Line and paragraph separators, NEL and the byte-order mark are escaped
    // so that no reader mistakes them for line breaks.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      out += "\\N";
      ++i;
      continue;
    }
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\L" : "\\P";
      i += 2;
      continue;
    }
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
        static_cast<unsigned char>(s[i + 2]) == 0xBF) {
      out += "\\uFEFF";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out + "\"";
}

std::string scalar_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case json::value_t::number_float: return float_text(v.get<double>());
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      return plain_is_safe(s) ? s : quoted(s);
    }
    case json::value_t::object: return "{}";
    case json::value_t::array: return "[]";
    default: throw std::invalid_argument("value cannot be written as YAML");
  }
}

bool is_block(const json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

void emit(const json& v, int indent, bool first_inline, std::string& out);

// Writes a mapping; when `first_inline`, the first member continues the
// current line (after "- ").
void emit_map(const json& m, int indent, bool first_inline, std::string& out) {
  bool first = true;
  for (const auto& [k, val] : m.items()) {
    if (!(first && first_inline)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
    const std::string key = scalar_text(json(k));
    // A reader takes an implicit key of at most 1024 characters; a longer
    // key is written in the explicit form ("? key" then ": value"), with a
    // sequence value indented under it.
    const bool explicit_key = key.size() > 1000;
    if (explicit_key) {
      out += "? " + key + "\n";
      out.append(static_cast<size_t>(indent), ' ');
      out += ":";
      if (val.is_array() && !val.empty()) {
        out += "\n";
        emit(val, indent + 2, false, out);
        continue;
      }
    } else {
      out += key + ":";
    }
    if (val.is_object() && !val.empty()) {
      out += "\n";
      emit_map(val, indent + 2, false, out);
    } else if (val.is_array() && !val.empty()) {
      out += "\n";
      emit(val, indent, false, out);  // sequences sit at their key's indentation
    } else {
      out += " " + scalar_text(val) + "\n";
    }
  }
}

void emit_seq(const json& a, int indent, bool first_inline, std::string& out) {
  bool first = true;
  for (const auto& item : a) {
    if (!(first && first_inline)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
    out += "-";
    if (is_block(item)) {
      out += " ";
      emit(item, indent + 2, true, out);
    } else {
      out += " " + scalar_text(item) + "\n";
    }
  }
}

void emit(const json& v, int indent, bool first_inline, std::string& out) {
  if (v.is_object() && !v.empty())
    emit_map(v, indent, first_inline, out);
  else if (v.is_array() && !v.empty())
    emit_seq(v, indent, first_inline, out);
  else
    out += scalar_text(v) + "\n";
}

}  // namespace

namespace {
// Counts how many values the aliases of a document stand for once expanded,
// from the parser's events, before anything is built: nested aliases grow
// exponentially ("a billion laughs"), and building them would never end.
class AliasBudget : public YAML::EventHandler {
 public:
  explicit AliasBudget(std::uint64_t limit) : limit_(limit) {}
  void OnDocumentStart(const YAML::Mark& mark) override {
    frames_.assign(1, Frame{});
    ++documents_;
    last_start_ = mark;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { value(anchor, 1); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string&) override {
    value(anchor, 1);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = sizes_.find(anchor);
    const std::uint64_t size = it == sizes_.end() ? 1 : it->second;
    expanded_ += size;
    if (expanded_ > limit_)
      throw std::runtime_error("YAML aliases expand to more than " + std::to_string(limit_) +
                               " values (line " + std::to_string(mark.line + 1) + ", column " +
                               std::to_string(mark.column + 1) + "); such a file is refused");
    frames_.back().size += size;
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    YAML::anchor_t anchor = YAML::NullAnchor;
    std::uint64_t size = 0;
  };
  void value(YAML::anchor_t anchor, std::uint64_t size) {
    if (anchor != YAML::NullAnchor) sizes_[anchor] = size;
    frames_.back().size += size;
  }
  void open(const YAML::Mark& mark, YAML::anchor_t anchor) {
    // frames_ holds the document's own frame below the open collections.
    if (static_cast<int>(frames_.size()) > MAX_YAML_DEPTH)
      throw std::runtime_error("YAML nesting deeper than " + std::to_string(MAX_YAML_DEPTH) + " levels (line " +
                               std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
                               "); such a file is refused");
    frames_.push_back(Frame{anchor, 1});
  }
  void close() {
    const Frame done = frames_.back();
    frames_.pop_back();
    if (done.anchor != YAML::NullAnchor) sizes_[done.anchor] = done.size;
    if (frames_.empty()) frames_.push_back(Frame{});
    frames_.back().size += done.size;
  }
  std::uint64_t limit_;
  std::uint64_t expanded_ = 0;
  int documents_ = 0;
  YAML::Mark last_start_;

 public:
  int documents() const { return documents_; }
  const YAML::Mark& last_start() const { return last_start_; }

 private:
  std::vector<Frame> frames_{Frame{}};
  std::map<YAML::anchor_t, std::uint64_t> sizes_;
};
}  // namespace

json parse(const std::string& text) {
  // A YAML stream is Unicode text. The reader would take other bytes as they
  // are, and a text that is not UTF-8 could then never be written back as it
  // was read (nor sent as JSON), so such a file is refused, as a UTF-8 reader
  // refuses it.
  if (const size_t bad = invalid_utf8_offset(text); bad != std::string::npos) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[bad]));
    throw std::runtime_error(std::string("not UTF-8 text: byte ") + byte + " at position " + std::to_string(bad));
  }
  // Control characters other than tab and line breaks are not allowed in a
  // YAML stream either; a NUL would also make the reader take the text for
  // UTF-16 or UTF-32 and decode it into bytes that are not UTF-8.
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
      char code[8];
      std::snprintf(code, sizeof code, "#x%04x", c);
      throw std::runtime_error(std::string("unacceptable character ") + code + " at position " + std::to_string(i) +
                               ": special characters are not allowed");
    }
  }
  {
    std::istringstream in(text);
    YAML::Parser parser(in);
    AliasBudget budget(MAX_ALIAS_EXPANSION);
    // Only one document is read, so reading stops at the start of a second.
    // This also ends a loop of the reader: on a ',' at the start of a
    // document it reports empty documents from that place without end (and
    // YAML::LoadAll would grow until memory runs out).
    while (parser.HandleNextDocument(budget)) {
      if (budget.documents() > 1)
        throw std::runtime_error("expected a single document in the stream (another starts at line " +
                                 std::to_string(budget.last_start().line + 1) + ", column " +
                                 std::to_string(budget.last_start().column + 1) + ")");
    }
  }
  const std::vector<YAML::Node> docs = YAML::LoadAll(text);
  if (docs.size() > 1) throw std::runtime_error("expected a single document in the stream");
  if (docs.empty()) return nullptr;
  return to_json(docs.front());
}

std::string dump(const json& value) {
  std::string out;
  emit(value, 0, false, out);
  return out;
}

namespace {

// A top-level key of a block mapping starts a line at its first column.
bool starts_top_level_entry(std::string_view line) {
  if (line.empty()) return false;
  const char c = line[0];
  if (c == ' ' || c == '\t' || c == '#' || c == '\r' || c == '\n') return false;
  return !line.starts_with("---") && !line.starts_with("...") && !line.starts_with("%");
}

bool is_comment_or_blank(std::string_view line) {
  const size_t first = line.find_first_not_of(" \t\r\n");
  return first == std::string_view::npos || line[first] == '#';
}

// One provider's text in the old file: the comment and blank lines straight
// before its key, then its key line and everything up to the next entry's.
struct Block {
  std::string leading;
  std::string body;
  json record;
};

}  // namespace

std::string dump_keeping_comments(const std::string& old_text, const json& value) {
  const std::string plain = dump(value);
  if (!value.is_object() || old_text.empty()) return plain;
  std::string text;
  text.reserve(old_text.size());
  for (size_t i = 0; i < old_text.size(); ++i)  // CR LF read as LF
    if (!(old_text[i] == '\r' && i + 1 < old_text.size() && old_text[i + 1] == '\n')) text.push_back(old_text[i]);
  if (!text.empty() && text.back() != '\n') text.push_back('\n');

  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end + 1 - at));
    at = end + 1;
  }
  // The header: the comment and blank lines before the first entry, kept
  // whatever changes. Anything else there (a directive, a document marker)
  // and the old entries are not followed.
  size_t i = 0;
  while (i < lines.size() && is_comment_or_blank(lines[i])) ++i;
  size_t header_end = i;
  if (i < lines.size() && !starts_top_level_entry(lines[i])) {
    std::string header;
    for (size_t k = 0; k < i; ++k) header += lines[k];
    return header + plain;
  }
  // Comments straight before the first entry go with it when it is kept.
  while (header_end > 0 && is_comment_or_blank(lines[header_end - 1]) &&
         lines[header_end - 1].find('#') != std::string::npos)
    --header_end;
  std::string header;
  for (size_t k = 0; k < header_end; ++k) header += lines[k];
  std::string pending;  // comment lines waiting for the entry they precede
  for (size_t k = header_end; k < i; ++k) pending += lines[k];

  std::map<std::string, Block> blocks;
  try {
    while (i < lines.size()) {
      Block block;
      block.leading = std::move(pending);
      pending.clear();
      block.body = lines[i++];
      std::string tail;  // comment and blank lines that may precede the next entry
      while (i < lines.size() && !starts_top_level_entry(lines[i])) {
        if (is_comment_or_blank(lines[i])) {
          tail += lines[i];
        } else {
          block.body += tail + lines[i];
          tail.clear();
        }
        ++i;
      }
      if (i < lines.size()) pending = std::move(tail);
      else block.body += tail;  // the file's last lines stay with its last entry
      const json one = parse(block.body);
      if (!one.is_object() || one.size() != 1) return header + plain;
      const std::string id = one.begin().key();
      if (blocks.count(id)) return header + plain;
      block.record = one.begin().value();
      blocks.emplace(id, std::move(block));
    }
  } catch (const std::exception&) {
    return header + plain;  // the old file's entries cannot be told apart: only its header is kept
  }

  std::string out = header;
  for (const auto& [id, record] : value.items()) {
    auto it = blocks.find(id);
    if (it == blocks.end()) {
      out += dump(json{{id, record}});
      continue;
    }
    out += it->second.leading;
    if (it->second.record == record) {
      out += it->second.body;
    } else {
      out += dump(json{{id, record}});
    }
  }
  if (value.empty()) return header + plain;  // still an empty mapping, not an empty file
  // Whatever the text looks like, it must read back as the value written.
  try {
    if (parse(out) == value) return out;
  } catch (const std::exception&) {
  }
  return header + plain;
}

}  // namespace yaml

// ---------------------------------------------------------------------------
// Registry files

namespace {

constexpr fs::perms OWNER_ONLY = fs::perms::owner_read | fs::perms::owner_write;

// Both registry files are small; a huge one would hold up every page load.
std::string read_whole(const fs::path& file) { return read_regular_file(file, SMALL_FILE_LIMIT); }

// Whether `value` nests deeper than `limit` levels of objects and arrays.
bool nests_deeper(const json& value, int limit) {
  if (!value.is_structured()) return false;
  if (limit <= 0) return true;
  for (const auto& item : value) {
    if (nests_deeper(item, limit - 1)) return true;
  }
  return false;
}

void check_registry(const json& providers) {
  if (!providers.is_object()) throw std::invalid_argument("the provider registry must be an object");
  for (const auto& [id, record] : providers.items())
    if (!record.is_object()) throw std::invalid_argument("Provider '" + id + "' must be an object");
  // What is written must read back: the reader refuses deeper nesting.
  if (nests_deeper(providers, yaml::MAX_YAML_DEPTH))
    throw std::invalid_argument("the provider registry nests deeper than " + std::to_string(yaml::MAX_YAML_DEPTH) +
                                " levels");
}

// The user's comments in providers.yaml survive a save: the header, and
// the comments of each provider kept (an unchanged provider keeps its text
// as it was, comments inside it included).
void write_providers_yaml(const json& providers) {
  fs::create_directories(config_dir());
  std::string old_text;
  try {
    if (fs::exists(providers_file())) old_text = from_system_encoding(read_whole(providers_file()));
  } catch (const std::exception&) {
    old_text.clear();  // unreadable: written afresh
  }
  write_file_atomic(providers_file(), to_system_encoding(to_text_mode(yaml::dump_keeping_comments(old_text, providers))));
}

}  // namespace

void write_default_providers() { write_providers_yaml(DEFAULT_PROVIDERS); }

json load_providers() {
  if (!fs::exists(providers_file())) write_default_providers();
  const std::string text = read_whole(providers_file());
  json providers;
  try {
    providers = yaml::parse(from_system_encoding(text));
  } catch (const std::exception& e) {
    // Named with its file, so that a start-up that ends here says where to look.
    throw std::runtime_error(path_to_utf8(providers_file()) + ": " + e.what());
  }
  if (providers.is_null()) providers = json::object();
  if (!providers.is_object())
    throw std::runtime_error("providers.yaml must hold a mapping of provider ids to provider records");
  for (const auto& [id, record] : providers.items())
    if (!record.is_object()) throw std::runtime_error("Provider '" + id + "' in providers.yaml is not a mapping");
  const json keys = load_keys();
  for (const auto& [id, sealed] : keys.items()) {
    auto it = providers.find(id);
    if (it != providers.end()) (*it)["api_key"] = sealed;
  }
  return providers;
}

namespace {
// The provider ids providers.yaml holds now; empty when it is missing or
// cannot be read.
std::set<std::string> ids_in_providers_file() {
  std::set<std::string> ids;
  try {
    if (!fs::exists(providers_file())) return ids;
    const json providers = yaml::parse(from_system_encoding(read_whole(providers_file())));
    if (providers.is_object())
      for (const auto& [id, record] : providers.items()) ids.insert(id);
  } catch (const std::exception&) {
  }
  return ids;
}
}  // namespace

void save_providers(const json& providers) {
  check_registry(providers);
  fs::create_directories(config_dir());
  json yaml_map = json::object();
  json keys = json::object();
  // A sealed key whose provider is not in providers.yaml (commented out by
  // hand, say) is kept: only a provider this save removes, or whose key it
  // clears, loses its key.
  {
    const std::set<std::string> listed = ids_in_providers_file();
    const json stored = load_keys();
    for (const auto& [id, sealed] : stored.items())
      if (!providers.contains(id) && !listed.count(id)) keys[id] = sealed;
  }
  for (const auto& [id, record] : providers.items()) {
    json copy = record;
    if (auto it = copy.find("api_key"); it != copy.end()) {
      const bool empty = it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
      if (!empty) keys[id] = *it;
      copy.erase("api_key");
    }
    yaml_map[id] = std::move(copy);
  }
  write_providers_yaml(yaml_map);  // a failure here leaves providers.key as it was
  save_keys(keys);
}

json reorder_registry(const json& registry, const json& order) {
  json reordered = json::object();
  if (order.is_array()) {
    for (const auto& id : order) {
      if (!id.is_string()) continue;
      const auto& name = id.get_ref<const std::string&>();
      auto it = registry.find(name);
      if (it != registry.end() && !reordered.contains(name)) reordered[name] = *it;
    }
  }
  for (const auto& [id, record] : registry.items())
    if (!reordered.contains(id)) reordered[id] = record;
  return reordered;
}

namespace {
// Whether key-file text holds keys that load_keys cannot give back: anything
// but blank text or a JSON object.
bool keys_text_is_damaged(const std::string& text) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return false;
  const json keys = parse_json_or_discarded(text);
  return keys.is_discarded() || !keys.is_object();
}

// Moves a damaged key file aside so that the keys it may still hold can be
// recovered by hand; the new key file is then written in its place.
void keep_damaged_key_file(const fs::path& file) {
  const std::string stamp = log_stamp(record_now());
  std::string suffix;
  for (char c : stamp) suffix += (c == ' ' ? '-' : c == ':' ? '.' : c);
  fs::path aside = file.parent_path() / path_from_utf8(path_to_utf8(file.filename()) + ".damaged-" + suffix);
  for (int n = 2; fs::exists(aside); ++n)
    aside = file.parent_path() / path_from_utf8(path_to_utf8(file.filename()) + ".damaged-" + suffix + "-" + std::to_string(n));
  fs::rename(file, aside);
  std::cout << "⚠️ " << path_to_utf8(file) << " could not be read as a key file; it was kept as " << path_to_utf8(aside)
            << " and a new key file was written." << std::endl;
}
}  // namespace

json load_keys() {
  const fs::path file = keys_file();
  if (!fs::exists(file)) return json::object();
  const std::string text = read_whole(file);
  json keys = parse_json_or_discarded(text);
  if (keys.is_discarded() || !keys.is_object()) return json::object();
  return keys;
}

void save_keys(const json& keys) {
  if (!keys.is_object()) throw std::invalid_argument("the key map must be an object");
  fs::create_directories(config_dir());
  if (const fs::path file = keys_file(); fs::exists(file) && keys_text_is_damaged(read_whole(file)))
    keep_damaged_key_file(file);
  write_file_atomic(keys_file(), to_text_mode(keys.dump(2, ' ', /*ensure_ascii=*/true, json::error_handler_t::replace)),
                    OWNER_ONLY);
}

}  // namespace vintrel
