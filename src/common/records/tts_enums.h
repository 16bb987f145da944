/*
 * Holds the choices of a speech request and their JSON texts, tied together by position alone:
 * TtsTextEffectKind::kVoice has the value 14 and its kTexts[14] is "voice". Texts are matched by
 * exact case when read, so "OGG" is not kOgg, and the error for an unknown text lists the accepted
 * ones in array order.
 */
#pragma once

#include <array>
#include <string_view>

#include "common/enum_text.h"

namespace quorlen {

// Emphasis over the whole text of a request.
enum class Emphasis { kNone, kReduced, kModerate, kStrong };

// Which part of the document a request's text stands for.
enum class SelectionMode { kSelectedText, kFromCursor, kCurrentParagraph, kEntireDocument };

enum class AudioFormat { kWav, kMp3, kMp4, kOgg, kWebm };

enum class TtsTextEffectKind {
  kSayAs,
  kMute,
  kBeep,
  kRate,
  kPitch,
  kVolume,
  kEmphasis,
  kStyle,
  kVoiceEffect,
  kSoft,
  kBreath,
  kWhisper,
  kDrc,
  kTimbre,
  kVoice,
};

template <>
struct EnumTexts<Emphasis> {
  static constexpr std::string_view kName = "Emphasis";
  static constexpr std::array<std::string_view, 4> kTexts{"none", "reduced", "moderate", "strong"};
};

template <>
struct EnumTexts<SelectionMode> {
  static constexpr std::string_view kName = "SelectionMode";
  static constexpr std::array<std::string_view, 4> kTexts{"selected_text", "from_cursor",
                                                          "current_paragraph", "entire_document"};
};

template <>
struct EnumTexts<AudioFormat> {
  static constexpr std::string_view kName = "AudioFormat";
  static constexpr std::array<std::string_view, 5> kTexts{"wav", "mp3", "mp4", "ogg", "webm"};
};

template <>
struct EnumTexts<TtsTextEffectKind> {
  static constexpr std::string_view kName = "TtsTextEffectKind";
  // The first row holds eight texts, so the second starts with "voice_effect" for kVoiceEffect,
  // value 8. A kind added to the enum needs its text at the same position here and a larger size.
  static constexpr std::array<std::string_view, 15> kTexts{
      "say_as",       "mute", "beep",   "rate",    "pitch", "volume", "emphasis", "style",
      "voice_effect", "soft", "breath", "whisper", "drc",   "timbre", "voice"};
};

}  // namespace quorlen
