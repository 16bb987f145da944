#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/whisper/stt_catalog.h"

namespace quorlen::whisper {

// What speech-to-text can do for one locale on this machine.
struct SttCapability {
  std::string engine_id;  // "whisper.cpp:<model id>", or "macos-native-stt" with no active model
  bool available = false;
  bool offline_guaranteed = false;
  std::vector<std::string> locales;
  std::optional<std::string> reason_code;  // none when available
  bool supports_live = false;
  bool supports_desktop_audio = false;
  bool supports_import = false;
  bool supports_interim_results = false;
  bool supports_confidence = false;
  bool supports_word_timestamps = false;

  bool operator==(const SttCapability&) const = default;
};

// The languages of an English-only model, and the 100 of a multilingual one,
// as whisper's codes in whisper's order.
inline constexpr std::array<std::string_view, 1> kEnglishOnlyLanguages{"en"};
extern const std::array<std::string_view, 100> kWhisperLanguages;

// The placeholder of the platform recognizer, which this program does not
// drive: nothing is available, reason "on_device_capability_check_required:"
// followed by the locale as given.
SttCapability default_stt_capability(std::string_view locale);

// The active model's capability for the locale, or the placeholder unchanged
// when no installed model is active. Reads the marker and one file's
// metadata; never fails.
SttCapability build_stt_capability(const SttCatalog& catalog,
                                   const std::filesystem::path& data_root, std::string_view locale,
                                   SttCapability placeholder);

// Whether a model accepts the locale: its language code (see
// locale_to_whisper_language) is "en" for an English-only model, or one of the
// 100 codes for a multilingual one.
bool model_supports_locale(bool multilingual, std::string_view locale);

// The locale first when given and supported (as given), then the model's
// language codes in table order, skipping one equal to the locale.
std::vector<std::string> model_locales(bool multilingual, std::optional<std::string_view> locale);

// Compact JSON with the keys in the record's order.
std::string serialize_stt_capability(const SttCapability& capability);

}  // namespace quorlen::whisper
