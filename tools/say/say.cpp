// A stand-in for the system speech tool over espeak-ng.
//
//   say -v ?
//       lists the voices, one a line: "NAME LOCALE # identifier".
//   say -v NAME -r WPM --file-format WAVE -o OUT -f IN
//       speaks the UTF-8 text of IN with voice NAME (empty: the default voice) at WPM
//       words per minute into OUT, 16-bit mono PCM WAV with the 44-byte header.
//
// Exit status 0 on success, 1 for an unknown voice or a failure, 2 for any other
// argument form. Speaking prints nothing and starts no child process, so killing the
// tool ends the writer.

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <fcntl.h>
#include <unicode/uloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The voice's name as listed: "_" and "-" become spaces, blank runs one space,
// no blanks at either end. Listed names never hold the locale word's separators.
std::string listed_name(std::string_view name) {
  std::string out;
  bool pending_space = false;
  for (char c : name) {
    bool blank = c == ' ' || c == '\t' || c == '_' || c == '-';
    if (blank) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

// "lang_REGION" for a language tag: its own region, else the likely one, else 001.
std::string listed_locale(const char* tag) {
  char locale[ULOC_FULLNAME_CAPACITY] = "";
  int32_t parsed = 0;
  UErrorCode status = U_ZERO_ERROR;
  uloc_forLanguageTag(tag, locale, sizeof locale, &parsed, &status);
  char language[ULOC_LANG_CAPACITY] = "";
  char region[ULOC_COUNTRY_CAPACITY] = "";
  if (U_SUCCESS(status)) {
    status = U_ZERO_ERROR;
    uloc_getLanguage(locale, language, sizeof language, &status);
    status = U_ZERO_ERROR;
    uloc_getCountry(locale, region, sizeof region, &status);
    if (U_FAILURE(status)) region[0] = '\0';
  }
  std::string lang = language;
  if (lang.empty()) {
    std::string_view text(tag);
    lang = std::string(text.substr(0, text.find('-')));
  }
  std::string reg = region;
  if (reg.empty()) {
    char likely[ULOC_FULLNAME_CAPACITY] = "";
    status = U_ZERO_ERROR;
    uloc_addLikelySubtags(locale, likely, sizeof likely, &status);
    if (U_SUCCESS(status)) {
      status = U_ZERO_ERROR;
      uloc_getCountry(likely, region, sizeof region, &status);
      if (U_SUCCESS(status)) reg = region;
    }
  }
  if (reg.empty()) reg = "001";
  return lang + "_" + reg;
}

const espeak_VOICE** all_voices() { return espeak_ListVoices(nullptr); }

int list_voices() {
  std::string out;
  for (const espeak_VOICE** v = all_voices(); v != nullptr && *v != nullptr; ++v) {
    const espeak_VOICE& voice = **v;
    if (voice.name == nullptr || voice.languages == nullptr || voice.languages[0] == '\0') continue;
    std::string name = listed_name(voice.name);
    if (name.empty()) continue;
    // languages: a priority byte, then the first tag.
    out += name + " " + listed_locale(voice.languages + 1) + " # " +
           (voice.identifier ? voice.identifier : "") + "\n";
  }
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0
             ? 0
             : kExitFailure;
}

// The identifier of the voice listed as name; none when there is no such voice.
std::optional<std::string> find_voice(std::string_view name) {
  for (const espeak_VOICE** v = all_voices(); v != nullptr && *v != nullptr; ++v) {
    if ((*v)->name != nullptr && (*v)->identifier != nullptr && listed_name((*v)->name) == name) {
      return std::string((*v)->identifier);
    }
  }
  return std::nullopt;
}

bool read_file(const char* path, std::string& text) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      close(fd);
      return false;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  return close(fd) == 0;
}

bool write_all(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void put_u32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

std::vector<uint8_t> wav_header(uint32_t sample_rate, uint32_t data_bytes) {
  std::vector<uint8_t> h(44, 0);
  std::copy_n("RIFF", 4, h.begin());
  put_u32(&h[4], 36 + data_bytes);
  std::copy_n("WAVEfmt ", 8, h.begin() + 8);
  put_u32(&h[16], 16);
  put_u16(&h[20], 1);  // PCM
  put_u16(&h[22], 1);  // mono
  put_u32(&h[24], sample_rate);
  put_u32(&h[28], sample_rate * 2);
  put_u16(&h[32], 2);
  put_u16(&h[34], 16);
  std::copy_n("data", 4, h.begin() + 36);
  put_u32(&h[40], data_bytes);
  return h;
}

struct Output {
  int fd = -1;
  uint64_t data_bytes = 0;
  bool failed = false;
};

int on_samples(short* samples, int count, espeak_EVENT* events) {
  auto* out = static_cast<Output*>(events->user_data);
  if (samples != nullptr && count > 0 && !out->failed) {
    size_t bytes = static_cast<size_t>(count) * sizeof(short);
    if (!write_all(out->fd, samples, bytes)) {
      out->failed = true;
      return 1;  // stops the synthesis
    }
    out->data_bytes += bytes;
  }
  return 0;
}

int speak(std::string_view voice_name, std::string_view rate_text, const char* output_path,
          const char* input_path, int sample_rate) {
  int wpm = 0;
  auto [end, ec] = std::from_chars(rate_text.data(), rate_text.data() + rate_text.size(), wpm);
  if (ec != std::errc() || end != rate_text.data() + rate_text.size() || rate_text.empty()) {
    return kExitUsage;
  }
  std::string identifier = ESPEAKNG_DEFAULT_VOICE;
  if (!voice_name.empty()) {
    auto found = find_voice(voice_name);
    if (!found) return kExitFailure;
    identifier = *found;
  }
  if (espeak_SetVoiceByName(identifier.c_str()) != EE_OK) return kExitFailure;
  wpm = std::max(espeakRATE_MINIMUM, std::min(espeakRATE_MAXIMUM, wpm));
  if (espeak_SetParameter(espeakRATE, wpm, 0) != EE_OK) return kExitFailure;

  std::string text;
  if (!read_file(input_path, text)) return kExitFailure;

  Output out;
  out.fd = open(output_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out.fd < 0) return kExitFailure;
  std::vector<uint8_t> header = wav_header(static_cast<uint32_t>(sample_rate), 0);
  bool ok = write_all(out.fd, header.data(), header.size());
  if (ok) {
    espeak_SetSynthCallback(on_samples);
    ok = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr,
                      &out) == EE_OK &&
         espeak_Synchronize() == EE_OK && !out.failed;
  }
  if (ok && out.data_bytes > UINT32_MAX - 36) ok = false;
  if (ok) {
    header = wav_header(static_cast<uint32_t>(sample_rate), static_cast<uint32_t>(out.data_bytes));
    ok = lseek(out.fd, 0, SEEK_SET) == 0 && write_all(out.fd, header.data(), header.size());
  }
  if (close(out.fd) != 0) ok = false;
  return ok ? 0 : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const bool listing = args.size() == 2 && args[0] == "-v" && args[1] == "?";
  const bool speaking = args.size() == 10 && args[0] == "-v" && args[2] == "-r" &&
                        args[4] == "--file-format" && args[5] == "WAVE" && args[6] == "-o" &&
                        args[8] == "-f";
  if (!listing && !speaking) return kExitUsage;

  int sample_rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
  if (sample_rate <= 0) return kExitFailure;
  if (listing) return list_voices();
  return speak(args[1], args[3], argv[8], argv[10], sample_rate);
}
