/*
 * Writes AppSettings as a JSON object and reads it back through a field table handed to
 * read_record. The two sides meet only in the key strings, which have to match, and the defaults
 * come from the struct's member initialisers.
 */
#include "common/records/app_settings.h"

#include "common/json_writer.h"

namespace quorlen {

AppSettings default_app_settings() { return AppSettings{}; }

std::string write_app_settings(const AppSettings& s) {
  json::Writer out;
  out.begin_object();
  out.member("locale", s.locale);
  out.member("theme", s.theme);
  out.member("rawRecordingEnabled", s.raw_recording_enabled);
  out.member("historyRetentionDays", s.history_retention_days);
  out.member("logsRetentionDays", s.logs_retention_days);
  out.member("rawRecordingsRetentionDays", s.raw_recordings_retention_days);
  out.member("recoveryRetentionDays", s.recovery_retention_days);
  out.member("generatedAudioRetentionDays", s.generated_audio_retention_days);
  out.member("cacheRetentionDays", s.cache_retention_days);
  out.end_object();
  return out.take();
}

namespace json {

ReadResult<AppSettings> Decoder<AppSettings>::read(const Value& value, const ReadContext& context) {
  using S = AppSettings;
  // Each key must be spelled as write_app_settings spells it. Every field is kDefault and unknown
  // keys are skipped, so a misspelt key would not fail the read: the stored value would be lost
  // and the default returned in its place.
  static constexpr std::array kFields{
      field<&S::locale>("locale", Need::kDefault),
      field<&S::theme>("theme", Need::kDefault),
      field<&S::raw_recording_enabled>("rawRecordingEnabled", Need::kDefault),
      field<&S::history_retention_days>("historyRetentionDays", Need::kDefault),
      field<&S::logs_retention_days>("logsRetentionDays", Need::kDefault),
      field<&S::raw_recordings_retention_days>("rawRecordingsRetentionDays", Need::kDefault),
      field<&S::recovery_retention_days>("recoveryRetentionDays", Need::kDefault),
      field<&S::generated_audio_retention_days>("generatedAudioRetentionDays", Need::kDefault),
      field<&S::cache_retention_days>("cacheRetentionDays", Need::kDefault),
  };
  return read_record<S>(value, context, "AppSettings", kFields);
}

}  // namespace json
}  // namespace quorlen
