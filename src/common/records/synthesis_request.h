#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/records/tts_enums.h"

namespace quorlen {

// An effect over the characters [start, end) of a request's text, counted in
// code points.
struct TtsTextEffect {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  TtsTextEffectKind kind = TtsTextEffectKind::kSayAs;
  std::optional<std::string> value;
  std::optional<std::string> voice_locale;  // only with kVoice

  bool operator==(const TtsTextEffect&) const = default;
};

// A document to be spoken as a durable job; also what the job's payload keeps.
// Initial values are the defaults of absent fields.
struct SynthesisRequest {
  std::string project_id;
  std::string text;
  std::string voice_id;
  std::string engine_id;
  bool cloud_acknowledged = false;
  std::string locale = "en";
  SelectionMode selection_mode = SelectionMode::kEntireDocument;
  float rate = 0;
  float pitch = 0;
  float volume = 0;
  std::uint32_t word_pause_ms = 0;
  AudioFormat output_format = AudioFormat::kWav;
  std::optional<std::string> style;
  float style_degree = 1.0f;
  Emphasis emphasis = Emphasis::kNone;
  std::optional<std::string> voice_effect;
  std::vector<TtsTextEffect> text_effects;

  bool operator==(const SynthesisRequest&) const = default;
};

// A short sample spoken at once, always as WAV.
struct PreviewRequest {
  std::optional<std::string> project_id;
  std::string text;
  std::string voice_id;
  std::string engine_id;
  bool cloud_acknowledged = false;
  std::string locale;
  float rate = 0;
  float pitch = 0;
  float volume = 0;
  std::uint32_t word_pause_ms = 0;
  std::optional<std::string> style;
  float style_degree = 1.0f;
  Emphasis emphasis = Emphasis::kNone;
  std::optional<std::string> voice_effect;
  std::vector<TtsTextEffect> text_effects;

  bool operator==(const PreviewRequest&) const = default;
};

// Member writers shared by the records that carry these fields.
void serialize_emphasis_field(json::Writer& out, Emphasis emphasis);
void serialize_audio_format_field(json::Writer& out, std::string_view name, AudioFormat format);
// "textEffects":[{"start":..,"end":..,"kind":..,"value":..,"voiceLocale":..},...]
void serialize_text_effects_field(json::Writer& out, std::span<const TtsTextEffect> effects);

// The compact object forms, every member written in declaration order.
void write_synthesis_request(json::Writer& out, const SynthesisRequest& request);
void write_preview_request(json::Writer& out, const PreviewRequest& request);
void write_text_effect(json::Writer& out, const TtsTextEffect& effect);
std::string serialize_synthesis_request(const SynthesisRequest& request);

namespace json {

template <>
struct Decoder<TtsTextEffect> {
  static ReadResult<TtsTextEffect> read(const Value& value, const ReadContext& context);
};

template <>
struct Decoder<SynthesisRequest> {
  static ReadResult<SynthesisRequest> read(const Value& value, const ReadContext& context);
};

template <>
struct Decoder<PreviewRequest> {
  static ReadResult<PreviewRequest> read(const Value& value, const ReadContext& context);
};

}  // namespace json
}  // namespace quorlen
