/*
 * Scans the file already at the target once, then tests that one result for binary content first
 * and a stale version second.
 */
#include "web/save_checks.hpp"

#include <cstring>
#include <string>

#include "agent/file_probe.hpp"

namespace vintrel {

std::optional<RouteAnswer> check_overwrite(const std::filesystem::path& target, const json& body) {
  RegularFile existing = RegularFile::open(target, /*follow_links=*/false);
  if (existing.status() != RegularFile::Status::ok) return std::nullopt;
  const RegularFile::Facts facts = existing.scan();
  if (!facts.text) return refusal(422, "Refusing to overwrite a binary file");
  // A body without a string here skips the version check; is_string() must run before get_ref,
  // which throws on other types.
  auto base = body.find("base_version");
  if (base != body.end() && base->is_string() && base->get_ref<const std::string&>() != facts.sha256)
    return refusal(409, "The file changed on disk since it was opened");
  return std::nullopt;
}

}  // namespace vintrel
