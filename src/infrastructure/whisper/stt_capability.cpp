/*
 * Works out which speech-to-text engine can serve a locale and turns the answer into JSON. The
 * caller builds a placeholder first and passes it in; it comes back as the result unless the
 * catalog and data root yield an active model. With a model, its multilingual flag picks one of
 * two constant language tables, and that table decides both whether the locale is supported and
 * which locales are listed. Nothing is cached, so each build looks up the active model again.
 */
#include "infrastructure/whisper/stt_capability.h"

#include <algorithm>
#include <span>

#include "common/json_writer.h"
#include "infrastructure/whisper/stt_models.h"
#include "infrastructure/whisper/whisper_language.h"

namespace quorlen::whisper {

// The size is fixed at 100: an extra code fails to compile, but a removed one leaves an empty
// entry at the end, which model_locales would list as a locale.
const std::array<std::string_view, 100> kWhisperLanguages{
    "en", "zh", "de", "es",  "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv",
    "it", "id", "hi", "fi",  "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no",
    "th", "ur", "hr", "bg",  "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr",
    "az", "sl", "kn", "et",  "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",
    "gl", "mr", "pa", "si",  "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu",
    "am", "yi", "lo", "uz",  "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl",
    "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

namespace {

// The span points into arrays with static storage, so it stays valid after the return.
std::span<const std::string_view> languages_of(bool multilingual) {
  if (multilingual) return kWhisperLanguages;
  return kEnglishOnlyLanguages;
}

}  // namespace

SttCapability default_stt_capability(std::string_view locale) {
  SttCapability capability;
  capability.engine_id = "macos-native-stt";
  capability.reason_code = "on_device_capability_check_required:" + std::string(locale);
  return capability;
}

SttCapability build_stt_capability(const SttCatalog& catalog,
                                   const std::filesystem::path& data_root, std::string_view locale,
                                   SttCapability placeholder) {
  auto model = active_stt_model(catalog, data_root);
  if (!model) return placeholder;
  SttCapability capability;
  // From here the placeholder is dropped, even if the locale turns out to be unsupported.
  capability.engine_id = "whisper.cpp:" + model->id;
  capability.offline_guaranteed = true;
  capability.supports_import = true;
  capability.supports_confidence = true;
  if (model_supports_locale(model->multilingual, locale)) {
    capability.available = true;
    capability.locales = model_locales(model->multilingual, locale);
  } else {
    capability.reason_code = "whisper_locale_not_supported";
    // With no locale to put first, the list is just the model's own codes. Sorting makes it
    // alphabetical, whereas the supported branch keeps the locale first and then table order.
    capability.locales = model_locales(model->multilingual, std::nullopt);
    std::sort(capability.locales.begin(), capability.locales.end());
  }
  return capability;
}

bool model_supports_locale(bool multilingual, std::string_view locale) {
  const std::string language = locale_to_whisper_language(locale);
  auto codes = languages_of(multilingual);
  // The match is on the whole code and is case-sensitive.
  return std::find(codes.begin(), codes.end(), language) != codes.end();
}

std::vector<std::string> model_locales(bool multilingual, std::optional<std::string_view> locale) {
  std::vector<std::string> out;
  if (locale && model_supports_locale(multilingual, *locale)) out.emplace_back(*locale);
  for (std::string_view code : languages_of(multilingual)) {
    // Compares with the locale as given, not its language code: "en" is listed once, while a
    // supported "en-US" is followed by "en".
    if (std::find(out.begin(), out.end(), code) == out.end()) out.emplace_back(code);
  }
  return out;
}

std::string serialize_stt_capability(const SttCapability& c) {
  json::Writer w;
  w.begin_object().member("engineId", c.engine_id).member("available", c.available);
  // The array opened here stays open through the loop, and end_array must close it before the next
  // member is written.
  w.member("offlineGuaranteed", c.offline_guaranteed).key("locales").begin_array();
  for (const std::string& locale : c.locales) w.value(locale);
  w.end_array()
      .member("reasonCode", c.reason_code)
      .member("supportsLive", c.supports_live)
      .member("supportsDesktopAudio", c.supports_desktop_audio)
      .member("supportsImport", c.supports_import)
      .member("supportsInterimResults", c.supports_interim_results)
      .member("supportsConfidence", c.supports_confidence)
      .member("supportsWordTimestamps", c.supports_word_timestamps)
      .end_object();
  return w.take();
}

}  // namespace quorlen::whisper
