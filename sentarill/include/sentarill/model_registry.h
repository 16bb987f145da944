#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "sentarill/errors.h"

namespace sentarill {

// Resolves named models to verified local files.
class ModelRegistry {
 public:
  virtual ~ModelRegistry() = default;
  // The path of a verified local copy; ModelNotFound when the name is unknown.
  virtual std::expected<std::filesystem::path, ModelError> resolve_model(std::string_view name) = 0;
};

}  // namespace sentarill
