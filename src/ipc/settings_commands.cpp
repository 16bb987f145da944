/*
 * Validates a settings record, turns it into JSON and stores it as one database row. Nothing is
 * locked or written until the check has passed, so a rejected record leaves the stored one
 * untouched. Errors from the lock or the statement go back to the caller unchanged.
 */
#include "ipc/settings_commands.h"

#include <array>
#include <span>
#include <string_view>

#include "common/clock.h"

namespace quorlen::ipc {
namespace {

constexpr std::string_view kStoreSettings =
    "INSERT INTO app_settings(key, value_json, updated_at) VALUES ('main', ?1, ?2) ON "
    "CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, updated_at = "
    "excluded.updated_at";

constexpr std::array<std::string_view, 3> kLocales{"en", "zh-CN", "ms-MY"};
constexpr std::array<std::string_view, 3> kThemes{"system", "light", "dark"};

// The match is exact and case-sensitive, so "dark" passes as a theme and "Dark" does not.
bool one_of(std::string_view text, std::span<const std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (a == text) return true;
  }
  return false;
}

// Both ends are included. With a maximum of 365, 1 and 365 pass while 0, -1 and 366 fail.
bool in_days(std::int64_t days, std::int64_t max) { return days >= 1 && days <= max; }

bool settings_valid(const AppSettings& s) {
  return one_of(s.locale, kLocales) && one_of(s.theme, kThemes) &&
         in_days(s.history_retention_days, 3650) && in_days(s.logs_retention_days, 3650) &&
         in_days(s.raw_recordings_retention_days, 3650) &&
         in_days(s.recovery_retention_days, 365) &&
         in_days(s.generated_audio_retention_days, 3650) && in_days(s.cache_retention_days, 3650);
}

}  // namespace

Result<void> save_settings(application::AppState& state, const AppSettings& settings) {
  if (!settings_valid(settings)) return fail(validation_error("settings"));
  const std::string text = write_app_settings(settings);
  // The guard stays in scope until the function returns, so the lock covers the statement.
  auto guard = database::lock_database(state.database_handle);
  if (!guard) return fail(guard.error());
  auto stored = (*guard)->execute(kStoreSettings, text, now_millis());
  if (!stored) return fail(stored.error());
  return {};
}

}  // namespace quorlen::ipc
