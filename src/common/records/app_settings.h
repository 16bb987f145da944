#pragma once

#include <cstdint>
#include <string>

#include "common/json_reader.h"

namespace quorlen {

// The user's settings, kept as one JSON text. Initial values are the defaults.
struct AppSettings {
  std::string locale = "en";
  std::string theme = "system";
  bool raw_recording_enabled = false;
  std::int64_t history_retention_days = 90;
  std::int64_t logs_retention_days = 30;
  std::int64_t raw_recordings_retention_days = 90;
  std::int64_t recovery_retention_days = 14;
  std::int64_t generated_audio_retention_days = 90;
  std::int64_t cache_retention_days = 30;

  bool operator==(const AppSettings&) const = default;
};

AppSettings default_app_settings();

// The compact JSON form, members in declaration order, no blanks.
std::string write_app_settings(const AppSettings& settings);

namespace json {
// Every field has its default; periods are any signed 64-bit integer (no
// range check here).
template <>
struct Decoder<AppSettings> {
  static ReadResult<AppSettings> read(const Value& value, const ReadContext& context);
};
}  // namespace json

}  // namespace quorlen
