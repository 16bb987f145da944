#pragma once

// Models named in a manifest, downloaded over HTTPS into a cache folder and verified by
// SHA-256 and a minisign signature.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sentarill/errors.h"
#include "sentarill/model_registry.h"

namespace sentarill {

struct ModelEntry {
  std::string url;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::string file;    // one plain file name inside the cache folder
  std::optional<std::uint64_t> size;
  std::optional<std::string> signature;  // minisign signature text
};

struct ModelAlias {
  std::string stage;
  std::string alias;
  std::string model;
};

struct ModelManifest {
  std::string schema;
  std::map<std::string, ModelEntry> models;
  std::map<std::string, std::map<std::string, std::string>> profiles;  // stage → model
  std::vector<ModelAlias> aliases;
};

// Schema, digests and references to models that the manifest does not hold.
std::expected<void, ManifestError> check_manifest(const ModelManifest& manifest);

// Only tests build one: a CA file and CURLOPT_CONNECT_TO entries for a loopback server,
// and a short stall limit.
struct DownloadSeam {
  std::string ca_file;
  std::vector<std::string> connect_to;
  // Seconds under a byte a second after which a download fails; without a seam, this default.
  long low_speed_seconds = 30;
};

// The minisign public key compiled in (base64); empty unless the build sets one.
extern const char* const kBuiltInModelKey;

// Checks a minisign signature (prehashed form) over data fed in pieces.
class MinisignVerifier {
 public:
  static std::expected<MinisignVerifier, VerifyError> start(std::string_view public_key,
                                                            std::string_view signature);
  void update(std::span<const std::uint8_t> piece);
  std::expected<void, VerifyError> finish();

 private:
  std::vector<std::uint8_t> key_;        // 32 bytes
  std::vector<std::uint8_t> signature_;  // 64 bytes
  std::vector<std::uint8_t> global_;     // 64 bytes
  std::string trusted_comment_;
  std::vector<std::uint8_t> state_;  // BLAKE2b-512 streaming state
};

std::expected<bool, DownloadError> fetch_model(const std::string& url, const std::string& sha256,
                                               const std::optional<std::string>& signature,
                                               const std::filesystem::path& target,
                                               std::uint64_t max_bytes, std::string_view public_key,
                                               const DownloadSeam* seam = nullptr);

class ModelCacheRegistry final : public ModelRegistry {
 public:
  static std::expected<ModelCacheRegistry, ModelError> create(
      ModelManifest manifest, std::filesystem::path cache_dir,
      std::string public_key = kBuiltInModelKey);

  std::expected<std::filesystem::path, ModelError> resolve_model(std::string_view name) override;

  // Tests only.
  void set_download_seam_for_testing(DownloadSeam seam) { seam_ = std::move(seam); }

 private:
  ModelManifest manifest_;
  std::filesystem::path cache_dir_;
  std::string public_key_;
  std::optional<DownloadSeam> seam_;
};

}  // namespace sentarill
