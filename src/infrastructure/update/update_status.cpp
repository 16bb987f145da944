/*
 * Converts statuses, service answers and the cached record to and from JSON, and keeps the cached
 * record on disk. Decoding runs through the Decoder specialisations, which list their fields and
 * share one strict reader. Encoding a status runs through one writer, used for both the plain and
 * the stored form. Member names stand in both the decoder and the writer, so a change to one needs
 * the same change in the other, or a stored cache no longer loads. Loading falls back to the
 * default status whenever the file cannot be used.
 */
#include "infrastructure/update/update_status.h"

#include <fstream>
#include <iterator>

#include "common/file_helpers.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "infrastructure/update/update_config.h"

namespace quorlen::json {

using update::StoredUpdateStatus;
using update::UpdateApiResponse;
using update::UpdateStatus;

namespace {

// An object whose every key is one of fields', then the shared record rules
// (which refuse a record key given twice).
template <typename R, std::size_t N>
ReadResult<R> read_strict(const Value& value, const ReadContext& context, std::string_view name,
                          const std::array<Field<R>, N>& fields, Forms forms) {
  // Only an object has keys to check. Any other value goes straight to read_record, which is told
  // through forms what shapes are allowed.
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      (void)member;
      bool known = false;
      for (const Field<R>& f : fields) known = known || f.key == key;
      // One unknown key refuses the whole value, so a member added by the service needs a field
      // here first.
      if (!known) return std::unexpected("unknown field `" + key + "`");
    }
  }
  return read_record<R>(value, context, name, fields, forms);
}

}  // namespace

template <>
struct Decoder<UpdateStatus> {
  static ReadResult<UpdateStatus> read(const Value& value, const ReadContext& context) {
    static constexpr std::array kFields{
        field<&UpdateStatus::state>("state", Need::kRequired),
        field<&UpdateStatus::current_version>("currentVersion", Need::kRequired),
        field<&UpdateStatus::latest_version>("latestVersion", Need::kOptional),
        field<&UpdateStatus::update_available>("updateAvailable", Need::kRequired),
        field<&UpdateStatus::published_at>("publishedAt", Need::kOptional),
        field<&UpdateStatus::last_checked_at>("lastCheckedAt", Need::kOptional),
        field<&UpdateStatus::notes>("notes", Need::kOptional),
        field<&UpdateStatus::download_page_url>("downloadPageUrl", Need::kOptional),
        field<&UpdateStatus::error_code>("errorCode", Need::kOptional),
    };
    return read_strict<UpdateStatus>(value, context, "UpdateStatus", kFields, Forms::kObjectOnly);
  }
};

template <>
struct Decoder<UpdateApiResponse> {
  static ReadResult<UpdateApiResponse> read(const Value& value, const ReadContext& context) {
    // This record may also come as an array, where values are matched by position. The order of
    // these fields is then part of the format: [true,false,"1.0.0",...] reads as ok, available,
    // currentVersion.
    static constexpr std::array kFields{
        field<&UpdateApiResponse::ok>("ok", Need::kRequired),
        field<&UpdateApiResponse::available>("available", Need::kRequired),
        field<&UpdateApiResponse::current_version>("currentVersion", Need::kRequired),
        field<&UpdateApiResponse::latest_version>("latestVersion", Need::kOptional),
        field<&UpdateApiResponse::notes>("notes", Need::kOptional),
        field<&UpdateApiResponse::published_at>("publishedAt", Need::kOptional),
        field<&UpdateApiResponse::download_url>("downloadUrl", Need::kRequired),
        field<&UpdateApiResponse::message>("message", Need::kRequired),
    };
    return read_strict<UpdateApiResponse>(value, context, "UpdateApiResponse", kFields,
                                          Forms::kObjectOrArray);
  }
};

template <>
struct Decoder<StoredUpdateStatus> {
  static ReadResult<StoredUpdateStatus> read(const Value& value, const ReadContext& context) {
    static constexpr std::array kFields{
        field<&StoredUpdateStatus::service_api_url>("serviceApiUrl", Need::kRequired),
        field<&StoredUpdateStatus::status>("status", Need::kRequired),
    };
    return read_strict<StoredUpdateStatus>(value, context, "StoredUpdateStatus", kFields,
                                           Forms::kObjectOnly);
  }
};

}  // namespace quorlen::json

namespace quorlen::update {
namespace fs = std::filesystem;
namespace {

template <typename T>
std::optional<T> parse_strict(std::string_view text) {
  auto read = json::read_text<T>(text);
  // The reader's error text is dropped here, so callers learn only that the text was refused.
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Writes one complete object at the writer's current position, so it serves both as a whole
// document and as the value after a key.
void write_status(json::Writer& out, const UpdateStatus& status) {
  out.begin_object();
  out.member("state", status.state);
  out.member("currentVersion", status.current_version);
  out.member("latestVersion", status.latest_version);
  out.member("updateAvailable", status.update_available);
  out.member("publishedAt", status.published_at);
  out.member("lastCheckedAt", status.last_checked_at);
  out.member("notes", status.notes);
  out.member("downloadPageUrl", status.download_page_url);
  out.member("errorCode", status.error_code);
  out.end_object();
}

fs::path cache_file(const fs::path& data_root) {
  return data_root / "cache" / std::string(kStatusCacheFile);
}

}  // namespace

// Stands for "no usable cache". It has no time of check and already names the running version.
UpdateStatus default_update_status() {
  UpdateStatus status;
  status.state = "not_checked";
  status.current_version = std::string(kAppVersion);
  return status;
}

std::string serialize_update_status(const UpdateStatus& status) {
  json::Writer out;
  write_status(out, status);
  return out.take();
}

std::string serialize_stored_update_status(const StoredUpdateStatus& stored) {
  json::Writer out;
  out.begin_object();
  out.member("serviceApiUrl", stored.service_api_url);
  // Only the key is written here. write_status must follow at once to supply its value.
  out.key("status");
  write_status(out, stored.status);
  out.end_object();
  return out.take();
}

std::optional<UpdateApiResponse> parse_update_api_response(std::string_view text) {
  return parse_strict<UpdateApiResponse>(text);
}
std::optional<UpdateStatus> parse_update_status(std::string_view text) {
  return parse_strict<UpdateStatus>(text);
}
std::optional<StoredUpdateStatus> parse_stored_update_status(std::string_view text) {
  return parse_strict<StoredUpdateStatus>(text);
}

UpdateStatus load_update_status(const fs::path& data_root, std::string_view endpoint) {
  // Binary mode keeps the bytes as stored, with no translation of line ends.
  std::ifstream in(cache_file(data_root), std::ios::binary);
  if (!in) return default_update_status();
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file does not set bad(), so this catches real read errors only.
  if (in.bad()) return default_update_status();
  auto stored = parse_stored_update_status(text);
  // A status from another endpoint says nothing about this one. A status stored by another version
  // is dropped too: after moving from 1.0.0 to 1.2.0 it could still offer 1.2.0 as new.
  if (!stored || stored->service_api_url != endpoint ||
      stored->status.current_version != kAppVersion) {
    return default_update_status();
  }
  // Moved explicitly, because a member of a local object is not moved on return by itself.
  return std::move(stored->status);
}

// Returns false when the file could not be written. Checks still give their status in that case,
// but the next one finds nothing cached.
bool store_update_status(const fs::path& data_root, std::string_view endpoint,
                         const UpdateStatus& status) {
  const std::string text = serialize_stored_update_status({std::string(endpoint), status});
  return write_file_atomic(cache_file(data_root), text).has_value();
}

}  // namespace quorlen::update
