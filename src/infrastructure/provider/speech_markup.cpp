#include "infrastructure/provider/speech_markup.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "infrastructure/provider/provider_registry.h"
#include "infrastructure/provider/unicode_text.h"

namespace quorlen::provider {
namespace {

constexpr size_t kMaxEffects = 100;
constexpr std::string_view kSsmlNamespace = "http://www.w3.org/2001/10/synthesis";
constexpr std::string_view kMsttsNamespace = "https://www.w3.org/2001/mstts";

struct Span {
  std::string open;
  std::string close;
};

bool valid_locale(std::string_view locale) {
  if (locale.empty() || locale.size() > 35) return false;
  return std::all_of(locale.begin(), locale.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool one_of(const std::optional<std::string>& value, std::initializer_list<std::string_view> set) {
  if (!value) return false;
  return std::find(set.begin(), set.end(), *value) != set.end();
}

Result<Span> span_markup(std::string_view provider, TtsTextEffectKind kind,
                         const std::optional<std::string>& value) {
  using K = TtsTextEffectKind;
  auto bad = [] { return fail(validation_error("text_effect")); };
  if (kind == K::kSayAs) {
    if (!one_of(value, {"digits", "cardinal", "ordinal", "date", "characters", "telephone"})) {
      return bad();
    }
    return Span{"<say-as interpret-as='" + *value + "'>", "</say-as>"};
  }
  if (kind == K::kMute) return Span{"<prosody volume='silent'>", "</prosody>"};
  if (kind == K::kBeep) return Span{"<say-as interpret-as='expletive'>", "</say-as>"};
  if (kind == K::kRate || kind == K::kPitch || kind == K::kVolume) {
    float lo = kind == K::kRate ? 0.5f : kind == K::kPitch ? -1.0f : 0.0f;
    float hi = kind == K::kRate ? 2.0f : 1.0f;
    auto v = parse_effect_number(value, lo, hi);
    if (!v) return fail(v.error());
    float n = kind == K::kPitch ? *v * 50.0f : (*v - 1.0f) * 100.0f;
    return Span{"<prosody " + std::string(enum_text(kind)) + "='" + signed_number(n) + "%'>",
                "</prosody>"};
  }
  if (kind == K::kEmphasis) {
    if (!one_of(value, {"reduced", "moderate", "strong"})) return bad();
    return Span{"<emphasis level='" + *value + "'>", "</emphasis>"};
  }
  if (kind == K::kStyle) {
    if (provider == "ibm" || provider == "azure") {
      if (!value || !is_plain_text(*value, 64)) return bad();
      std::string tag = provider == "ibm" ? "express-as" : "mstts:express-as";
      return Span{"<" + tag + " style='" + escape_xml(*value) + "'>", "</" + tag + ">"};
    }
    if (provider == "amazon" && value == "newscaster") {
      return Span{"<amazon:domain name='news'>", "</amazon:domain>"};
    }
    return bad();
  }
  if (kind == K::kVoiceEffect && provider == "amazon" && value && is_plain_text(*value, 64)) {
    if (*value == "whispered") return Span{"<amazon:effect name='whispered'>", "</amazon:effect>"};
    if (*value == "soft") return Span{"<amazon:effect phonation='soft'>", "</amazon:effect>"};
    if (*value == "drc") return Span{"<amazon:effect name='drc'>", "</amazon:effect>"};
  }
  return bad();
}

std::string two_decimals(float value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(value));
  return buffer;
}

}  // namespace

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<float> parse_effect_number(const std::optional<std::string>& value, float minimum,
                                  float maximum) {
  if (!value) return fail(validation_error("text_effect"));
  float number = 0;
  const char* begin = value->data();
  const char* end = begin + value->size();
  // An optional sign: from_chars takes "-" alone, so a leading "+" is skipped here
  // (but never in front of another sign).
  if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-' && begin[1] != '+') {
    ++begin;
  }
  auto [ptr, ec] = std::from_chars(begin, end, number);
  if (ec != std::errc() || ptr != end || !std::isfinite(number) || number < minimum ||
      number > maximum) {
    return fail(validation_error("text_effect"));
  }
  return number;
}

std::string signed_number(float value) {
  if (value == 0.0f) return "+0";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, end);
  return value > 0 ? "+" + text : text;
}

Result<std::string> render_ssml(std::string_view provider, std::string_view locale,
                                std::string_view voice_name, std::string_view text,
                                const SynthesisRequest& settings) {
  if (!valid_locale(locale)) return fail(validation_error("voice"));
  if (!is_plain_text(voice_name, 200)) return fail(validation_error("voice"));
  if (settings.text_effects.size() > kMaxEffects) return fail(validation_error("text_effects"));

  std::vector<size_t> order(settings.text_effects.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const auto& x = settings.text_effects[a];
    const auto& y = settings.text_effects[b];
    return std::pair(x.start, x.end) < std::pair(y.start, y.end);
  });

  const std::vector<char32_t> chars = decode_utf8(text);
  auto slice = [&](std::uint64_t from, std::uint64_t to) {
    return escape_xml(encode_utf8(chars, static_cast<size_t>(from), static_cast<size_t>(to)));
  };
  std::string body;
  std::uint64_t cursor = 0;
  for (size_t i = 0; i < order.size();) {
    const TtsTextEffect& first = settings.text_effects[order[i]];
    if (first.start < cursor || first.start >= first.end || first.end > chars.size()) {
      return fail(validation_error("text_effects"));
    }
    body += slice(cursor, first.start);
    std::string inner = slice(first.start, first.end);
    size_t j = i;
    for (; j < order.size(); ++j) {
      const TtsTextEffect& e = settings.text_effects[order[j]];
      if (e.start != first.start || e.end != first.end) break;
      auto span = span_markup(provider, e.kind, e.value);
      if (!span) return fail(span.error());
      inner = span->open + inner + span->close;
    }
    body += inner;
    cursor = first.end;
    i = j;
  }
  body += slice(cursor, chars.size());

  if (settings.emphasis != Emphasis::kNone) {
    body = "<emphasis level='" + std::string(enum_text(settings.emphasis)) + "'>" + body +
           "</emphasis>";
  }
  if (settings.style) {
    const std::string& style = *settings.style;
    if (!is_plain_text(style, 64)) return fail(validation_error("style"));
    if (provider == "ibm") {
      body = "<express-as style='" + escape_xml(style) + "'>" + body + "</express-as>";
    } else if (provider == "azure") {
      body = "<mstts:express-as style='" + escape_xml(style) + "' styledegree='" +
             two_decimals(settings.style_degree) + "'>" + body + "</mstts:express-as>";
    } else if (provider == "amazon" && style == "newscaster") {
      body = "<amazon:domain name='news'>" + body + "</amazon:domain>";
    } else {
      return fail(validation_error("style"));
    }
  }
  if (settings.voice_effect) {
    const std::string& effect = *settings.voice_effect;
    if (provider == "azure" && (effect == "eq_car" || effect == "eq_telecomhp8k")) {
      // Rendered as an attribute of the voice element.
    } else if (provider == "amazon" &&
               (effect == "whispered" || effect == "soft" || effect == "drc")) {
      auto span = span_markup(provider, TtsTextEffectKind::kVoiceEffect, effect);
      if (!span) return fail(span.error());
      body = span->open + body + span->close;
    } else if (provider == "google") {
      // Sent in the request instead.
    } else {
      return fail(validation_error("voice_effect"));
    }
  }
  if (provider != "google") {
    body = "<prosody rate='" + signed_number((settings.rate - 1.0f) * 100.0f) + "%' pitch='" +
           signed_number(settings.pitch * 50.0f) + "%' volume='" +
           signed_number((settings.volume - 1.0f) * 100.0f) + "%'>" + body + "</prosody>";
  }
  if (provider == "azure") {
    std::string effect_attribute;
    if (settings.voice_effect)
      effect_attribute = " effect='" + escape_xml(*settings.voice_effect) + "'";
    return "<speak xmlns='" + std::string(kSsmlNamespace) + "' xmlns:mstts='" +
           std::string(kMsttsNamespace) + "' version='1.0' xml:lang='" + escape_xml(locale) +
           "'><voice name='" + escape_xml(voice_name) + "'" + effect_attribute + ">" + body +
           "</voice></speak>";
  }
  if (provider == "amazon" || provider == "google" || provider == "ibm") {
    return "<speak version='1.0' xml:lang='" + escape_xml(locale) + "'>" + body + "</speak>";
  }
  return fail(validation_error("provider"));
}

}  // namespace quorlen::provider
