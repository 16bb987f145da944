// The module the program loads for the diarization library: one exported function.
#include "infrastructure/diarization/speaker_stack.h"

extern "C" __attribute__((visibility("default"))) const quorlen::diarization::SpeakerStackEntries*
quorlen_speaker_stack_entries() {
  static constexpr quorlen::diarization::SpeakerStackEntries kEntries{
      &quorlen::diarization::decode_audio_16k, &quorlen::diarization::diarize_samples};
  return &kEntries;
}
