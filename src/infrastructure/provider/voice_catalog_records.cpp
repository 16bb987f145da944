/*
 * Turns the voice and model lists of five cloud services from JSON text into typed records. Each
 * Decoder keeps a constexpr table of its record's keys and hands it to read_record; the page and
 * catalogue decoders reach the single-voice ones through their vector fields. Callers start from a
 * body: Amazon, Google and IBM go through read_list_answer, which turns an error object away
 * before decoding, while Azure and OpenAI go straight to json::read_text, because the shape they
 * expect already rules such an object out.
 */
#include "infrastructure/provider/voice_catalog_records.h"

#include <algorithm>
#include <initializer_list>

namespace quorlen::json {

using namespace provider;

ReadResult<AzureVoice> Decoder<AzureVoice>::read(const Value& v, const ReadContext& c) {
  // The table ties a member to the service's own spelling of the key, so a C++ member can be
  // renamed without touching the JSON format, but a changed string makes a required field fail on
  // real answers.
  static constexpr std::array kFields{
      field<&AzureVoice::short_name>("ShortName", Need::kRequired),
      field<&AzureVoice::display_name>("DisplayName", Need::kRequired),
      field<&AzureVoice::locale>("Locale", Need::kRequired),
      field<&AzureVoice::gender>("Gender", Need::kOptional),
      field<&AzureVoice::style_list>("StyleList", Need::kDefault)};
  return read_record<AzureVoice>(v, c, "AzureVoice", kFields);
}

ReadResult<AmazonVoice> Decoder<AmazonVoice>::read(const Value& v, const ReadContext& c) {
  static constexpr std::array kFields{
      field<&AmazonVoice::id>("Id", Need::kRequired),
      field<&AmazonVoice::name>("Name", Need::kRequired),
      field<&AmazonVoice::language_code>("LanguageCode", Need::kRequired),
      field<&AmazonVoice::gender>("Gender", Need::kOptional),
      field<&AmazonVoice::supported_engines>("SupportedEngines", Need::kDefault)};
  return read_record<AmazonVoice>(v, c, "AmazonVoice", kFields);
}

ReadResult<AmazonVoicePage> Decoder<AmazonVoicePage>::read(const Value& v, const ReadContext& c) {
  // An absent or null token reads as nullopt, which marks the last page.
  static constexpr std::array kFields{
      field<&AmazonVoicePage::voices>("Voices", Need::kDefault),
      field<&AmazonVoicePage::next_token>("NextToken", Need::kOptional)};
  return read_record<AmazonVoicePage>(v, c, "AmazonVoicePage", kFields);
}

ReadResult<GoogleVoice> Decoder<GoogleVoice>::read(const Value& v, const ReadContext& c) {
  static constexpr std::array kFields{
      field<&GoogleVoice::name>("name", Need::kRequired),
      field<&GoogleVoice::language_codes>("languageCodes", Need::kDefault),
      field<&GoogleVoice::ssml_gender>("ssmlGender", Need::kOptional)};
  return read_record<GoogleVoice>(v, c, "GoogleVoice", kFields);
}

ReadResult<GoogleVoiceCatalog> Decoder<GoogleVoiceCatalog>::read(const Value& v,
                                                                 const ReadContext& c) {
  static constexpr std::array kFields{field<&GoogleVoiceCatalog::voices>("voices", Need::kDefault)};
  // A list answer is an object: "[]" is no empty list.
  return read_record<GoogleVoiceCatalog>(v, c, "GoogleVoiceCatalog", kFields, Forms::kObjectOnly);
}

ReadResult<IbmVoice> Decoder<IbmVoice>::read(const Value& v, const ReadContext& c) {
  // Since language is required, a single voice without it, as in {"voices":[{"name":"a"}]}, makes
  // the whole catalogue unreadable; the voice is not just skipped.
  static constexpr std::array kFields{field<&IbmVoice::name>("name", Need::kRequired),
                                      field<&IbmVoice::language>("language", Need::kRequired),
                                      field<&IbmVoice::gender>("gender", Need::kOptional)};
  return read_record<IbmVoice>(v, c, "IbmVoice", kFields);
}

ReadResult<OpenAiModel> Decoder<OpenAiModel>::read(const Value& v, const ReadContext& c) {
  static constexpr std::array kFields{field<&OpenAiModel::id>("id", Need::kRequired)};
  return read_record<OpenAiModel>(v, c, "OpenAiModel", kFields);
}

ReadResult<OpenAiModelList> Decoder<OpenAiModelList>::read(const Value& v, const ReadContext& c) {
  // No default here, unlike the voice catalogues: "{}" is refused, and so is an error object, as
  // neither names the key.
  static constexpr std::array kFields{field<&OpenAiModelList::data>("data", Need::kRequired)};
  return read_record<OpenAiModelList>(v, c, "OpenAiModelList", kFields, Forms::kObjectOnly);
}

ReadResult<IbmVoiceCatalog> Decoder<IbmVoiceCatalog>::read(const Value& v, const ReadContext& c) {
  static constexpr std::array kFields{field<&IbmVoiceCatalog::voices>("voices", Need::kDefault)};
  // A list answer is an object: "[]" is no empty list.
  return read_record<IbmVoiceCatalog>(v, c, "IbmVoiceCatalog", kFields, Forms::kObjectOnly);
}

}  // namespace quorlen::json

namespace quorlen::provider {
namespace {

// Reads body as T. An object that names none of T's keys but others is the
// service's error answer ({"error":...}, {"code":401,...}, {"__type":...}),
// not an empty list; "{}" stays an empty list.
template <typename T>
json::ReadResult<T> read_list_answer(std::string_view body,
                                     std::initializer_list<std::string_view> keys) {
  // The document must stay alive for the whole read, because root refers into it and context holds
  // its address. The records own their strings, so the result may outlive both document and body.
  auto document = json::Document::parse(body);
  if (!document) return std::unexpected(std::move(document.error()));
  const json::Value& root = document->root();
  // One listed key is enough to pass. With the keys {"voices"},
  // {"code":401,"error":"Unauthorized"} stops here; the decoder would ignore both keys and return
  // an empty catalogue. A root that is no object skips this check and is judged by the decoder.
  if (root.is_object() && !root.empty() &&
      std::none_of(keys.begin(), keys.end(),
                   [&root](std::string_view key) { return root.contains(std::string(key)); })) {
    return std::unexpected(json::ReadError("an error answer, not the list"));
  }
  json::ReadContext context{&*document};
  return json::Decoder<T>::read(root, context);
}

}  // namespace

// Azure answers with a bare array, so an error object fails on its type and needs no key check.
json::ReadResult<std::vector<AzureVoice>> read_azure_voices(std::string_view body) {
  return json::read_text<std::vector<AzureVoice>>(body);
}

// These keys repeat the decoder's table. A key added there belongs here too, or an object holding
// just that key would be refused as an error.
json::ReadResult<AmazonVoicePage> read_amazon_voice_page(std::string_view body) {
  return read_list_answer<AmazonVoicePage>(body, {"Voices", "NextToken"});
}

json::ReadResult<GoogleVoiceCatalog> read_google_voice_catalog(std::string_view body) {
  return read_list_answer<GoogleVoiceCatalog>(body, {"voices"});
}

json::ReadResult<IbmVoiceCatalog> read_ibm_voice_catalog(std::string_view body) {
  return read_list_answer<IbmVoiceCatalog>(body, {"voices"});
}

json::ReadResult<OpenAiModelList> read_openai_model_list(std::string_view body) {
  return json::read_text<OpenAiModelList>(body);
}

}  // namespace quorlen::provider
