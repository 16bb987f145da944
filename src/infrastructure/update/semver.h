#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlen::update {

// A semantic version by SemVer 2.0.0.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers; empty for none
  std::optional<std::string> build;      // the text after "+"

  bool operator==(const SemVer&) const = default;
};

// Exactly the SemVer 2.0.0 grammar; core numbers must fit 64 bits.
std::optional<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as a orders before, with or after b: major,
// minor, patch, then pre-release precedence, then build metadata, none first
// and otherwise byte by byte. Zero only for equal versions.
int compare_versions(const SemVer& a, const SemVer& b);

// A version as the update service may write it: surrounding white space
// dropped, one leading "v" (or else "V") dropped, and a core of two numbers
// given ".0" ("1.2-beta" reads as 1.2.0-beta).
std::optional<SemVer> parse_update_version(std::string_view text);

}  // namespace quorlen::update
