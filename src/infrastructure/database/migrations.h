#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quorlen::database {

// One schema version and its script. The texts are a persisted format: their
// SHA-256 digests are recorded in every store they were applied to, so a
// released script is never edited; a schema change is a new version.
struct Migration {
  std::int64_t version;
  std::string_view script;
};

// Versions 1 to 6, in the order they are applied.
extern const std::array<Migration, 6> MIGRATIONS;

}  // namespace quorlen::database
