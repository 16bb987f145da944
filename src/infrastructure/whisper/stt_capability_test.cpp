/*
 * Pins down what the speech capability answer says for a given data folder and locale. The fixture
 * puts a sparse file of the catalogue size and a marker into a temporary folder, then builds the
 * answer from disk on each call. With no usable active model the answer equals the default for
 * that locale; with one, it carries that model's engine id, even when the locale is not supported.
 * The plain tests at the end cover the locale lists and the language reduction separately.
 */
#include "infrastructure/whisper/stt_capability.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/testing/temp_dir.h"
#include "infrastructure/whisper/testing/model_files.h"
#include "infrastructure/whisper/whisper_language.h"

namespace quorlen::whisper {
namespace {

namespace fs = std::filesystem;
using testing::model_path;
using testing::write_bytes;
using testing::write_sparse;

std::vector<std::string> sorted_codes() {
  std::vector<std::string> codes(kWhisperLanguages.begin(), kWhisperLanguages.end());
  std::sort(codes.begin(), codes.end());
  return codes;
}

// Builds the expected list for a supported locale: the requested spelling first, then the
// remaining codes without a second copy of it. "en" is dropped from the rest, while "pt-BR" equals
// no code and so adds an item. The comparison uses out[0] because first has already been moved
// from.
std::vector<std::string> with_first(std::string first, std::span<const std::string_view> rest) {
  std::vector<std::string> out{std::move(first)};
  for (std::string_view code : rest) {
    if (code != out[0]) out.emplace_back(code);
  }
  return out;
}

class SttCapabilityTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_ / "QuorlenData"; }
  // Installs (as a sparse file of the catalogue size) and marks model i.
  void activate(std::size_t i) {
    write_sparse(model_path(root(), catalog()[i]), catalog()[i].size_bytes);
    write_bytes(stt_models_dir(root()) / "active-model", catalog()[i].id);
  }
  SttCapability capability(std::string_view locale) {
    return build_stt_capability(catalog(), root(), locale, default_stt_capability(locale));
  }
  static const SttCatalog& catalog() { return default_stt_catalog(); }

  quorlen::testing::TempDir dir_;
};

TEST_F(SttCapabilityTest, NoActiveModelAnswersThePlaceholder) {
  SttCapability c = capability("fr-FR");
  EXPECT_EQ(c, default_stt_capability("fr-FR"));
  EXPECT_EQ(serialize_stt_capability(c),
            R"({"engineId":"macos-native-stt","available":false,"offlineGuaranteed":false,)"
            R"("locales":[],"reasonCode":"on_device_capability_check_required:fr-FR",)"
            R"("supportsLive":false,"supportsDesktopAudio":false,"supportsImport":false,)"
            R"("supportsInterimResults":false,"supportsConfidence":false,)"
            R"("supportsWordTimestamps":false})");
}

TEST_F(SttCapabilityTest, MarkerOfAModelWithTheWrongSizeIsNoActiveModel) {
  // One byte short of the catalogue size, so the marker names a known id but the model does not
  // count as installed.
  write_sparse(model_path(root(), catalog()[0]), catalog()[0].size_bytes - 1);
  write_bytes(stt_models_dir(root()) / "active-model", "base-en-q5");
  EXPECT_EQ(capability("en"), default_stt_capability("en"));
}

TEST_F(SttCapabilityTest, PerModelAndLocale) {
  const std::vector<std::string> english{"en"};
  struct Case {
    std::size_t model;
    const char* locale;
    bool available;
    std::vector<std::string> locales;
  };
  // Matching uses the lower-cased language part, but the list shows the locale as it was asked
  // for: "EN" matches "en" and still appears as "EN". "-en" has an empty language part and matches
  // nothing. A refused locale is not put in the list, which then holds just the model's own codes.
  const Case cases[] = {
      {0, "en-US", true, {"en-US", "en"}},
      {0, "EN", true, {"EN", "en"}},
      {0, "en", true, english},
      {0, "fr", false, english},
      {0, "-en", false, english},
      {1, "pt-BR", true, with_first("pt-BR", kWhisperLanguages)},
      {1, "en", true, with_first("en", kWhisperLanguages)},
      {1, "zh-Hant-TW", true, with_first("zh-Hant-TW", kWhisperLanguages)},
      {1, "yue", true, with_first("yue", kWhisperLanguages)},
      {1, "haw-US", true, with_first("haw-US", kWhisperLanguages)},
      {1, "xx", false, sorted_codes()},
      {1, "jv", false, sorted_codes()},
      {1, "iw", false, sorted_codes()},
      {2, "de", true, with_first("de", kWhisperLanguages)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.model) + " " + c.locale);
    // Clears the model and marker of the previous case, so one model at a time is on disk.
    fs::remove_all(root());
    activate(c.model);
    SttCapability got = capability(c.locale);
    EXPECT_EQ(got.engine_id, "whisper.cpp:" + catalog()[c.model].id);
    EXPECT_EQ(got.available, c.available);
    EXPECT_EQ(got.reason_code, c.available
                                   ? std::nullopt
                                   : std::optional<std::string>("whisper_locale_not_supported"));
    EXPECT_EQ(got.locales, c.locales);
    EXPECT_TRUE(got.offline_guaranteed);
    EXPECT_TRUE(got.supports_import);
    EXPECT_TRUE(got.supports_confidence);
    EXPECT_FALSE(got.supports_live || got.supports_desktop_audio || got.supports_interim_results ||
                 got.supports_word_timestamps);
  }
}

TEST(SttLocaleListsTest, SortedCodesKeepPrefixesFirst) {
  auto codes = sorted_codes();
  ASSERT_EQ(codes.size(), 100u);
  EXPECT_EQ(codes.front(), "af");
  EXPECT_EQ(codes.back(), "zh");
  auto at = [&](const char* code) { return std::find(codes.begin(), codes.end(), code); };
  // A code sorts directly before a longer one that it begins, so "ha" precedes "haw"; "he" follows
  // because 'e' is greater than 'a'.
  EXPECT_EQ(at("ha") + 1, at("haw"));
  EXPECT_EQ(at("haw") + 1, at("he"));
  EXPECT_EQ(at("yo") + 1, at("yue"));
  EXPECT_EQ(at("yue") + 1, at("zh"));
  // "en-US" is not one of the 100 codes and adds an item; "en" is among them and does not.
  EXPECT_EQ(model_locales(true, "en-US").size(), 101u);
  EXPECT_EQ(model_locales(true, "en").size(), 100u);
}

TEST(WhisperLanguageTest, LanguagePartLowerCased) {
  // Both '-' and '_' end the language part, and a separator at the very start leaves it empty.
  const std::pair<const char*, const char*> cases[] = {
      {"en-US", "en"}, {"zh-CN", "zh"}, {"zh_Hant_TW", "zh"}, {"EN", "en"},
      {"yue", "yue"},  {"-en", ""},     {"Sr-Latn", "sr"},    {"", ""},
  };
  for (auto [locale, code] : cases) {
    SCOPED_TRACE(locale);
    EXPECT_EQ(locale_to_whisper_language(locale), code);
  }
}

}  // namespace
}  // namespace quorlen::whisper
