#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorlen::update {

// The status every update command answers. state is "not_checked",
// "up_to_date", "available" or "error" (a read-back value is not checked).
struct UpdateStatus {
  std::string state;
  std::string current_version;
  std::optional<std::string> latest_version;
  bool update_available = false;
  std::optional<std::string> published_at;
  std::optional<std::string> last_checked_at;  // RFC 3339
  std::optional<std::string> notes;
  std::optional<std::string> download_page_url;
  std::optional<std::string> error_code;

  bool operator==(const UpdateStatus&) const = default;
};

// The update service's answer body.
struct UpdateApiResponse {
  bool ok = false;
  bool available = false;
  std::string current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> notes;
  std::optional<std::string> published_at;
  std::string download_url;
  std::string message;
};

// The cache file's record: where the status came from, and the status.
struct StoredUpdateStatus {
  std::string service_api_url;
  UpdateStatus status;
};

inline constexpr std::string_view kStatusCacheFile = "software-update-status.json";

// not_checked, the running version, nothing available, every other field null.
UpdateStatus default_update_status();

// Compact JSON in field order, absent values null.
std::string serialize_update_status(const UpdateStatus& status);
std::string serialize_stored_update_status(const StoredUpdateStatus& stored);

// Strict readers: one JSON value; an unknown key or a key given twice refuses
// the whole text. The answer body may also be an array of its eight values.
std::optional<UpdateApiResponse> parse_update_api_response(std::string_view text);
std::optional<UpdateStatus> parse_update_status(std::string_view text);
std::optional<StoredUpdateStatus> parse_stored_update_status(std::string_view text);

// cache/software-update-status.json of data_root when it names endpoint and
// the running version; otherwise (unreadable, another endpoint or version)
// the default status.
UpdateStatus load_update_status(const std::filesystem::path& data_root, std::string_view endpoint);

// Writes the cache file, creating cache when missing. False when that fails.
bool store_update_status(const std::filesystem::path& data_root, std::string_view endpoint,
                         const UpdateStatus& status);

}  // namespace quorlen::update
