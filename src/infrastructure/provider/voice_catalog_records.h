#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"

namespace quorlen::provider {

// The voice-list answers of the cloud services. Keys are matched exactly,
// unlisted keys are ignored, optional texts may be absent or null, and lists
// that are absent are empty (null is refused).
struct AzureVoice {
  std::string short_name;    // ShortName
  std::string display_name;  // DisplayName
  std::string locale;        // Locale
  std::optional<std::string> gender;
  std::vector<std::string> style_list;  // StyleList
};

struct AmazonVoice {
  std::string id;             // Id
  std::string name;           // Name
  std::string language_code;  // LanguageCode
  std::optional<std::string> gender;
  std::vector<std::string> supported_engines;  // SupportedEngines
};

struct AmazonVoicePage {
  std::vector<AmazonVoice> voices;  // Voices
  std::optional<std::string> next_token;
};

struct GoogleVoice {
  std::string name;
  std::vector<std::string> language_codes;  // languageCodes
  std::optional<std::string> ssml_gender;   // ssmlGender
};

struct GoogleVoiceCatalog {
  std::vector<GoogleVoice> voices;
};

struct IbmVoice {
  std::string name;
  std::string language;
  std::optional<std::string> gender;
};

struct IbmVoiceCatalog {
  std::vector<IbmVoice> voices;
};

// OpenAI's model list, the answer of its connection test.
struct OpenAiModel {
  std::string id;
};

struct OpenAiModelList {
  std::vector<OpenAiModel> data;  // required
};

// Body readers: one JSON value, only white space around it. An object that
// names none of the record's keys but others (the service's error answer) is
// refused, where "{}" reads as an empty list.
json::ReadResult<std::vector<AzureVoice>> read_azure_voices(std::string_view body);
json::ReadResult<AmazonVoicePage> read_amazon_voice_page(std::string_view body);
json::ReadResult<GoogleVoiceCatalog> read_google_voice_catalog(std::string_view body);
json::ReadResult<IbmVoiceCatalog> read_ibm_voice_catalog(std::string_view body);
json::ReadResult<OpenAiModelList> read_openai_model_list(std::string_view body);

}  // namespace quorlen::provider

namespace quorlen::json {

template <>
struct Decoder<provider::AzureVoice> {
  static ReadResult<provider::AzureVoice> read(const Value& v, const ReadContext& c);
};
template <>
struct Decoder<provider::AmazonVoice> {
  static ReadResult<provider::AmazonVoice> read(const Value& v, const ReadContext& c);
};
template <>
struct Decoder<provider::AmazonVoicePage> {
  static ReadResult<provider::AmazonVoicePage> read(const Value& v, const ReadContext& c);
};
template <>
struct Decoder<provider::GoogleVoice> {
  static ReadResult<provider::GoogleVoice> read(const Value& v, const ReadContext& c);
};
template <>
struct Decoder<provider::GoogleVoiceCatalog> {
  static ReadResult<provider::GoogleVoiceCatalog> read(const Value& v, const ReadContext& c);
};
template <>
struct Decoder<provider::IbmVoice> {
  static ReadResult<provider::IbmVoice> read(const Value& v, const ReadContext& c);
};
template <>
struct Decoder<provider::OpenAiModel> {
  static ReadResult<provider::OpenAiModel> read(const Value& v, const ReadContext& c);
};
template <>
struct Decoder<provider::OpenAiModelList> {
  static ReadResult<provider::OpenAiModelList> read(const Value& v, const ReadContext& c);
};
template <>
struct Decoder<provider::IbmVoiceCatalog> {
  static ReadResult<provider::IbmVoiceCatalog> read(const Value& v, const ReadContext& c);
};

}  // namespace quorlen::json
