#include "infrastructure/provider/voice_catalog_records.h"

namespace quorlen::json {

using namespace provider;

ReadResult<AzureVoice> Decoder<AzureVoice>::read(const Value& v, const ReadContext& c) {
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
  return read_record<GoogleVoiceCatalog>(v, c, "GoogleVoiceCatalog", kFields);
}

ReadResult<IbmVoice> Decoder<IbmVoice>::read(const Value& v, const ReadContext& c) {
  static constexpr std::array kFields{field<&IbmVoice::name>("name", Need::kRequired),
                                      field<&IbmVoice::language>("language", Need::kRequired),
                                      field<&IbmVoice::gender>("gender", Need::kOptional)};
  return read_record<IbmVoice>(v, c, "IbmVoice", kFields);
}

ReadResult<IbmVoiceCatalog> Decoder<IbmVoiceCatalog>::read(const Value& v, const ReadContext& c) {
  static constexpr std::array kFields{field<&IbmVoiceCatalog::voices>("voices", Need::kDefault)};
  return read_record<IbmVoiceCatalog>(v, c, "IbmVoiceCatalog", kFields);
}

}  // namespace quorlen::json

namespace quorlen::provider {

json::ReadResult<std::vector<AzureVoice>> read_azure_voices(std::string_view body) {
  return json::read_text<std::vector<AzureVoice>>(body);
}

json::ReadResult<AmazonVoicePage> read_amazon_voice_page(std::string_view body) {
  return json::read_text<AmazonVoicePage>(body);
}

json::ReadResult<GoogleVoiceCatalog> read_google_voice_catalog(std::string_view body) {
  return json::read_text<GoogleVoiceCatalog>(body);
}

json::ReadResult<IbmVoiceCatalog> read_ibm_voice_catalog(std::string_view body) {
  return json::read_text<IbmVoiceCatalog>(body);
}

}  // namespace quorlen::provider
