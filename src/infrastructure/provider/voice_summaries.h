#pragma once

#include <string_view>
#include <vector>

#include "common/records/voice_summary.h"
#include "infrastructure/provider/voice_catalog_records.h"

namespace quorlen::provider {

// Service records to summaries, in input order. Records that fail their checks
// are left out without a report; these never fail.
std::vector<VoiceSummary> map_azure_voices(std::vector<AzureVoice> voices);
std::vector<VoiceSummary> map_amazon_voices(std::vector<AmazonVoice> voices);
std::vector<VoiceSummary> map_google_voices(std::vector<GoogleVoice> voices);
std::vector<VoiceSummary> map_ibm_voices(std::vector<IbmVoice> voices);

// The 13 built-in OpenAI voices, always in the same order.
std::vector<VoiceSummary> openai_voice_catalog();

// 1 to 35 bytes of ASCII letters, digits and '-'.
bool is_language_tag(std::string_view text);

}  // namespace quorlen::provider
