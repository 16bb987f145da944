/*
 * Maps the decoded records of each service to the common VoiceSummary, and supplies OpenAI's fixed
 * list. Each mapper follows the same path: skip a record whose name or language fails its check,
 * start from cloud_voice, build an id of the form "provider:name", then derive quality, styles,
 * effects and the supports_* flags by that service's rules. Faulty optional texts do not cost a
 * voice its place: a bad gender is dropped, and a bad display name gives way to the service's own
 * identifier.
 */
#include "infrastructure/provider/voice_summaries.h"

#include <algorithm>

#include "infrastructure/provider/provider_registry.h"

namespace quorlen::provider {
namespace {

// The text is kept as the service wrote it or dropped whole, never shortened: a gender of 51
// characters becomes nullopt.
std::optional<std::string> checked_gender(std::optional<std::string> gender) {
  if (gender && is_plain_text(*gender, 50)) return gender;
  return std::nullopt;
}

// Callers pass an identifier they have already checked as fallback, so the result is fit to show
// either way.
std::string voice_display_name(std::string preferred, const std::string& fallback) {
  return is_plain_text(preferred, 200) ? std::move(preferred) : fallback;
}

VoiceSummary cloud_voice(std::string engine_id) {
  VoiceSummary v;
  v.engine_id = std::move(engine_id);
  v.location = "cloud";
  return v;
}

}  // namespace

// Checks characters and length, not the structure of a tag: "en-US" passes, "en_US" fails on the
// underscore.
bool is_language_tag(std::string_view text) {
  if (text.empty() || text.size() > 35) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::vector<VoiceSummary> map_azure_voices(std::vector<AzureVoice> voices) {
  std::vector<VoiceSummary> out;
  for (auto& a : voices) {
    if (!is_plain_text(a.short_name, 200) || !is_language_tag(a.locale)) continue;
    VoiceSummary v = cloud_voice("azure");
    v.id = "azure:" + a.short_name;
    v.display_name = voice_display_name(std::move(a.display_name), a.short_name);
    v.language = a.locale;
    v.languages = {a.locale};
    v.gender = checked_gender(std::move(a.gender));
    // The count has to be read before style_list is moved away below. Two styles give "Neural · 2
    // styles".
    v.quality = a.style_list.empty()
                    ? std::string("Neural")
                    : "Neural \u00B7 " + std::to_string(a.style_list.size()) + " styles";
    v.styles = std::move(a.style_list);
    v.effects = {"eq_car", "eq_telecomhp8k"};
    // Emphasis hangs on exact voice names, so short_name is copied above, not moved.
    v.supports_emphasis = a.short_name == "en-US-GuyNeural" || a.short_name == "en-US-JaneNeural" ||
                          a.short_name == "en-US-DavisNeural";
    v.supports_say_as = true;
    v.supports_text_effects = true;
    out.push_back(std::move(v));
  }
  return out;
}

// Gives one summary per recognised engine, since the engine is part of the id and decides the
// features: Joanna with neural and standard becomes amazon:neural:Joanna and
// amazon:standard:Joanna.
std::vector<VoiceSummary> map_amazon_voices(std::vector<AmazonVoice> voices) {
  std::vector<VoiceSummary> out;
  for (auto& a : voices) {
    if (!is_plain_text(a.id, 100) || !is_language_tag(a.language_code)) continue;
    // Counts positions, not matches: in {"x","y","z","w","neural"} the fifth entry is never looked
    // at, and the voice yields no summary.
    const size_t considered = std::min<size_t>(a.supported_engines.size(), 4);
    for (size_t i = 0; i < considered; ++i) {
      const std::string& engine = a.supported_engines[i];
      const bool standard = engine == "standard";
      if (!standard && engine != "neural" && engine != "long-form" && engine != "generative") {
        continue;
      }
      VoiceSummary v = cloud_voice("amazon");
      v.id = "amazon:" + engine + ":" + a.id;
      // Fields of the voice are copied, not moved, because the next engine's summary needs them
      // again.
      v.display_name = voice_display_name(a.name, a.id);
      v.language = a.language_code;
      v.languages = {a.language_code};
      v.gender = checked_gender(a.gender);
      v.quality = engine;
      if (standard) {
        v.effects = {"drc", "soft", "whispered"};
      } else if (engine == "neural" || engine == "long-form") {
        // A generative voice matches neither branch and keeps its effects empty.
        v.effects = {"drc"};
      }
      v.supports_emphasis = standard;
      v.supports_say_as = true;
      v.supports_text_effects = standard;
      out.push_back(std::move(v));
    }
  }
  return out;
}

std::vector<VoiceSummary> map_google_voices(std::vector<GoogleVoice> voices) {
  std::vector<VoiceSummary> out;
  for (auto& g : voices) {
    if (!is_plain_text(g.name, 200)) continue;
    std::vector<std::string> codes;
    for (auto& code : g.language_codes) {
      // Rejected codes do not use up the 20 places, as codes holds accepted ones.
      if (codes.size() == 20) break;
      if (is_language_tag(code)) codes.push_back(std::move(code));
    }
    // front() below needs at least one code, so a voice without a valid one is left out.
    if (codes.empty()) continue;
    VoiceSummary v = cloud_voice("google");
    v.id = "google:" + g.name;
    v.display_name = g.name;
    // Must come before codes is moved into languages.
    v.language = codes.front();
    v.languages = std::move(codes);
    v.gender = checked_gender(std::move(g.ssml_gender));
    const std::string& n = g.name;
    // The first match wins and case counts: "en-US-Chirp-Studio-A" is Chirp, while
    // "en-US-wavenet-b" matches nothing and falls to Standard.
    if (n.find("Wavenet") != std::string::npos) {
      v.quality = "WaveNet";
    } else if (n.find("Chirp") != std::string::npos) {
      v.quality = "Chirp neural";
    } else if (n.find("Studio") != std::string::npos) {
      v.quality = "Studio neural";
    } else if (n.find("Neural") != std::string::npos) {
      v.quality = "Neural";
    } else {
      v.quality = "Standard";
    }
    v.effects = {"headphone-class-device", "handset-class-device", "large-automotive-class-device",
                 "telephony-class-application"};
    v.supports_emphasis = true;
    v.supports_say_as = true;
    v.supports_text_effects = true;
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<VoiceSummary> map_ibm_voices(std::vector<IbmVoice> voices) {
  std::vector<VoiceSummary> out;
  for (auto& b : voices) {
    if (!is_plain_text(b.name, 200) || !is_language_tag(b.language)) continue;
    // The word must end the name; elsewhere in it, it has no effect.
    const bool expressive = b.name.size() >= 10 && b.name.ends_with("Expressive");
    VoiceSummary v = cloud_voice("ibm");
    v.id = "ibm:" + b.name;
    v.display_name = b.name;
    v.language = b.language;
    v.languages = {b.language};
    v.gender = checked_gender(std::move(b.gender));
    // Natural takes precedence in the label alone: "en-US_NaturalExpressive" has quality Natural
    // but still gets the expressive styles and emphasis.
    if (b.name.find("Natural") != std::string::npos) {
      v.quality = "Natural";
    } else {
      v.quality = expressive ? "Expressive neural" : "Enhanced neural";
    }
    if (expressive) v.styles = {"cheerful", "empathetic", "neutral", "uncertain"};
    v.supports_emphasis = expressive;
    v.supports_say_as = true;
    v.supports_text_effects = false;
    out.push_back(std::move(v));
  }
  return out;
}

// Gender, styles, effects and the supports_* flags stay at the defaults of VoiceSummary.
std::vector<VoiceSummary> openai_voice_catalog() {
  static constexpr std::string_view kVoices[] = {"alloy", "ash",   "ballad", "coral", "echo",
                                                 "fable", "nova",  "onyx",   "sage",  "shimmer",
                                                 "verse", "marin", "cedar"};
  std::vector<VoiceSummary> out;
  for (auto name : kVoices) {
    VoiceSummary v = cloud_voice("openai");
    v.id = "openai:gpt-4o-mini-tts:" + std::string(name);
    v.display_name = std::string(name);
    // Raises the first letter by ASCII arithmetic, independent of the C locale: 'a' (97) less 32
    // is 'A' (65). The id keeps the lower-case name.
    if (v.display_name[0] >= 'a' && v.display_name[0] <= 'z') v.display_name[0] -= 'a' - 'A';
    v.language = "multilingual";
    v.languages = {"multilingual"};
    v.quality = "gpt-4o-mini-tts";
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace quorlen::provider
