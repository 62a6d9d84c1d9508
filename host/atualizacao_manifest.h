#pragma once
// The update server's manifest and the version rules it is read by: semantic versions compared by their
// precedence, publication times in RFC 3339 form.
#include "json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vp {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // The dot-separated pre-release identifiers; empty for a release. Build metadata is dropped: it takes no
  // part in precedence.
  std::vector<std::string> prerelease;
};

// "1.2.3", "1.2.3-beta.1", "1.2.3+build.5"; one leading "v" is allowed. nullopt for anything else.
std::optional<SemanticVersion> parseSemanticVersion(std::string_view text);
// Negative, zero or positive as a has lower, equal or higher precedence than b.
int compareVersions(const SemanticVersion& a, const SemanticVersion& b);

// True for an RFC 3339 date-time ("2026-12-14T12:00:00Z", "2026-12-14T09:00:00.5-03:00").
bool isRfc3339DateTime(std::string_view text);

// What the manifest says about this build's platform.
struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pubDate;
  // The installer's address and its minisign signature.
  std::string url;
  std::string signature;
};

// Reads the manifest's JSON text for the platform key; the error is a text for the user.
std::variant<UpdateManifest, std::string> parseUpdateManifest(std::string_view text,
                                                              const std::string& platformKey);

} // namespace vp
