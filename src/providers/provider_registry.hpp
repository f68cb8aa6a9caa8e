// The provider registry: config/providers.yaml (records without keys) and
// config/providers.key (sealed keys), both rewritten whole through a temporary
// file and a rename. Nothing is cached; every call reads or writes the files.
//
// The registry is a JSON object (insertion-ordered) from provider id to record;
// its order is the order of the ids in providers.yaml.
//
// How failures surface (all as exceptions; nothing is printed):
//  - providers.yaml that is not valid YAML, holds more than one document or
//    uses a tag outside the standard YAML types: std::runtime_error with the
//    parser's message (e.g. "yaml-cpp: error at line 1, column 4: ..." or
//    "could not determine a constructor for the tag '!foo' (line 2, column 6)").
//  - providers.yaml whose top level is not a mapping (an empty document is an
//    empty registry), or a record that is not a mapping: std::runtime_error
//    "providers.yaml must hold a mapping ..." / "Provider 'x' in providers.yaml is not a mapping".
//  - unreadable files, an uncreatable config folder or unwritable files:
//    std::system_error / std::filesystem::filesystem_error.
//  - providers.key that is not valid JSON or not a JSON object reads as empty;
//    the next save_keys first moves it aside as providers.key.damaged-<time>
//    (and says so on the console), so stored keys are never lost silently.
//  - save_providers / save_keys given something that is not an object of
//    objects: std::invalid_argument.
#pragma once
#include <cstdint>
#include <string>

#include "base/vocabulary.hpp"

namespace vintrel {

// The eight providers written on first run, in order; each record has exactly
// name, base_url, model, cost_input, cost_output.
extern const json DEFAULT_PROVIDERS;

// Writes DEFAULT_PROVIDERS to providers.yaml (making the config folder);
// providers.key is not touched.
void write_default_providers();

// Reads the registry (writing the defaults first when providers.yaml is
// missing) and merges each stored key into its record as `api_key`.
json load_providers();

// Writes the registry: providers.yaml without `api_key` members, then
// providers.key with the non-empty `api_key` values, in registry order.
void save_providers(const json& providers);

// providers.key as a map id -> sealed text; empty when the file is missing,
// not JSON, or not a JSON object.
json load_keys();

// Rewrites providers.key: two-space-indented JSON, no final line break,
// owner-only permissions when created.
void save_keys(const json& keys);

// The registry in a new order: the providers named in `order` first, in that
// order (ids the registry lacks, ids that are not text and repeated ids are
// passed over), then every provider not named, in its old order. No provider
// and no stored key is ever dropped.
json reorder_registry(const json& registry, const json& order);

namespace yaml {
// How many values aliases may add to a document once expanded; a file whose
// aliases stand for more is refused before anything is built.
inline constexpr std::uint64_t MAX_ALIAS_EXPANSION = 100000;
// The deepest nesting of mappings and sequences a registry file may hold
// (a provider record needs three levels): deeper text is refused as it is
// read, before the reader's own recursion or the conversion to JSON goes deep.
inline constexpr int MAX_YAML_DEPTH = 64;
// Parses YAML text the way a safe loader does (standard tags only, YAML 1.1
// implicit types) into JSON. An empty document gives null.
json parse(const std::string& text);
// Writes a JSON value as block-style YAML in stored order; strings are quoted
// whenever a plain scalar would read back as another value or type.
std::string dump(const json& value);
// As dump, for an object written over the YAML text `old_text`: the text's
// header (what precedes its first entry) is kept, and so is each entry of
// `value` that the old text holds: its leading comments always, and its
// whole text, comments inside it included, when its value is unchanged.
// Entries are written in the order of `value`. When the old text's entries
// cannot be told apart, only its header is kept; the result always reads
// back as `value`.
std::string dump_keeping_comments(const std::string& old_text, const json& value);
}  // namespace yaml

}  // namespace vintrel
