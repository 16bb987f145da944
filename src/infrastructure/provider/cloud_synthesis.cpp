#include "infrastructure/provider/cloud_synthesis.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "common/file_helpers.h"
#include "common/json_writer.h"
#include "common/uuid.h"
#include "infrastructure/audio/audio_file.h"
#include "infrastructure/audio/wav.h"
#include "infrastructure/provider/aws_sigv4.h"
#include "infrastructure/provider/google_answer.h"
#include "infrastructure/provider/provider_registry.h"
#include "infrastructure/provider/speech_markup.h"

namespace quorlen {
namespace provider {
namespace {

// The service's name for the format, or none where the service cannot make it.
struct FormatNames {
  std::string_view azure, polly, openai, google, ibm;
};

std::optional<FormatNames> format_names(AudioFormat format) {
  switch (format) {
    case AudioFormat::kWav:
      return FormatNames{"riff-24khz-16bit-mono-pcm", "pcm", "wav", "LINEAR16", "audio/wav"};
    case AudioFormat::kMp3:
      return FormatNames{"audio-24khz-160kbitrate-mono-mp3", "mp3", "mp3", "MP3", "audio/mp3"};
    case AudioFormat::kOgg:
      return FormatNames{"ogg-24khz-16bit-mono-opus", "ogg_opus", "opus", "OGG_OPUS",
                         "audio/ogg;codecs=opus"};
    case AudioFormat::kWebm:
      return FormatNames{"webm-24khz-16bit-mono-opus", "", "", "", "audio/webm;codecs=opus"};
    case AudioFormat::kMp4:
      break;
  }
  return std::nullopt;
}

// The name by pick, or the validation error of field "output_format".
template <typename Pick>
Result<std::string> format_name(AudioFormat format, Pick pick) {
  auto names = format_names(format);
  if (!names || pick(*names).empty()) return fail(validation_error("output_format"));
  return std::string(pick(*names));
}

// The part of voice_id after prefix, or field "voice".
Result<std::string> voice_name(std::string_view voice_id, std::string_view prefix) {
  if (!voice_id.starts_with(prefix)) return fail(validation_error("voice"));
  return std::string(voice_id.substr(prefix.size()));
}

// A 32-bit request value widened exactly (the writer puts null for one that is not finite).
double widen(float value) { return static_cast<double>(value); }

// Removes a file this call made, when the call failed.
class CreatedFile {
 public:
  explicit CreatedFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~CreatedFile() {
    if (created_ && !keep_) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  }
  CreatedFile(const CreatedFile&) = delete;
  CreatedFile& operator=(const CreatedFile&) = delete;

  bool* created() { return &created_; }
  void mark_created() { created_ = true; }
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool created_ = false;
  bool keep_ = false;
};

// An audio answer names an audio type, or bytes, or none: an error page or
// a JSON error never passes for sound.
Result<void> check_audio_type(const ProviderResponse& response) {
  const std::string type = response.media_type().value_or("");
  if (type.empty() || type.starts_with("audio/") || type == "application/octet-stream") return {};
  return fail(provider_response_invalid());
}

// What a WAV answer must hold besides mono 16-bit integer PCM, where the request named it.
struct AskedWav {
  std::optional<std::uint32_t> rate;
};

// The file at path is audio of the format asked: a WAV of mono 16-bit integer
// PCM (at the rate asked), or the other formats by their magic.
Result<void> check_audio_form(const std::filesystem::path& path, AudioFormat format,
                              AskedWav asked = {}) {
  auto as_answer = [](const AppError& error) {
    return error.code == "audio_invalid" ? provider_response_invalid() : error;
  };
  if (format != AudioFormat::kWav) {
    if (auto valid = audio::validate_audio_file(path, format); !valid) {
      return fail(as_answer(valid.error()));
    }
    return {};
  }
  auto pcm = audio::read_wav_pcm_format(path);
  if (!pcm) return fail(as_answer(pcm.error()));
  if (!*pcm || (*pcm)->tag != 1 || (*pcm)->bits != 16 || (*pcm)->channels != 1 ||
      (asked.rate && (*pcm)->rate != *asked.rate)) {
    return fail(provider_response_invalid());
  }
  return {};
}

// Sends request and streams an audio answer into path.
Result<void> send_to_file(ProviderClient& client, const HttpRequest& request,
                          const std::filesystem::path& path, const std::atomic<bool>& cancel,
                          CreatedFile& file) {
  auto response = send_provider_request(client, request, cancel);
  if (!response) return fail(response.error());
  if (auto mapped = map_provider_status(*response); !mapped) return mapped;
  if (auto typed = check_audio_type(*response); !typed) return typed;
  return stream_response_to_file(*response, path, cancel, file.created());
}

// As send_to_file, then checks that the file is the audio asked for.
Result<void> send_for_audio(ProviderClient& client, const HttpRequest& request,
                            const std::filesystem::path& path, const std::atomic<bool>& cancel,
                            CreatedFile& file, AudioFormat format, AskedWav asked = {}) {
  if (auto streamed = send_to_file(client, request, path, cancel, file); !streamed) {
    return streamed;
  }
  return check_audio_form(path, format, asked);
}

// How many leading bytes of a raw PCM answer are looked at for text.
constexpr std::size_t kTextLead = 512;

bool is_blank(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether bytes are printable text throughout: ASCII letters, signs and
// blanks, or whole UTF-8 sequences (one cut by the end of bytes included).
bool is_printable_text(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::uint8_t c = bytes[i];
    if ((c >= 0x20 && c <= 0x7E) || is_blank(c)) {
      ++i;
      continue;
    }
    std::size_t follow = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      follow = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      follow = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      follow = 3;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= follow; ++k) {
      if (i + k >= bytes.size()) return true;
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += follow + 1;
  }
  return true;
}

// Fewer characters than this after a byte-order mark are as likely a few
// quiet samples as a word.
constexpr std::size_t kMinWideText = 4;

// Whether chars read as words: each a blank or a printable character (no
// control, format, private, unassigned or special one), at least kMinWideText
// of them, half or more letters or blanks, at most a quarter half- or
// full-width forms. Quiet PCM read as UTF-16 alternates U+00xx with U+FFxx,
// mostly controls and those forms, so it is no text.
bool reads_as_words(std::span<const char32_t> chars) {
  if (chars.size() < kMinWideText) return false;
  std::size_t wordy = 0;
  std::size_t width_forms = 0;
  for (char32_t c : chars) {
    const bool blank = c < 0x80 && is_blank(static_cast<std::uint8_t>(c));
    if (!blank && (!u_isprint(static_cast<UChar32>(c)) || c >= 0xFFF0)) return false;
    if (blank || u_isalpha(static_cast<UChar32>(c))) ++wordy;
    if (c >= 0xFF00 && c <= 0xFFEF) ++width_forms;
  }
  return wordy * 2 >= chars.size() && width_forms * 4 <= chars.size();
}

// bytes as code units of width bytes each (2 or 4), little or big endian,
// surrogate pairs joined; none for an unpaired surrogate or a unit past
// U+10FFFF. A unit or pair cut by the end of bytes is left off.
std::optional<std::vector<char32_t>> decode_wide(std::span<const std::uint8_t> bytes,
                                                 std::size_t width, bool little) {
  auto unit = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < width; ++k) {
      const std::uint32_t byte = bytes[at + (little ? width - 1 - k : k)];
      value = (value << 8) | byte;
    }
    return value;
  };
  std::vector<char32_t> chars;
  for (std::size_t at = 0; at + width <= bytes.size(); at += width) {
    std::uint32_t c = unit(at);
    if (width == 2 && c >= 0xD800 && c <= 0xDBFF) {
      if (at + 2 * width > bytes.size()) break;
      const std::uint32_t low = unit(at + width);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      at += width;
    } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      return std::nullopt;
    }
    chars.push_back(static_cast<char32_t>(c));
  }
  return chars;
}

// Whether bytes are Latin-1 text: every byte a blank, printable ASCII or
// 0xA0..0xFF, three in four of them ASCII, and words. Quiet PCM has 0x00 or
// 0xFF in every other byte, so a quiet negative stretch reads as "ÿ" and its
// kin throughout, never as mostly ASCII.
bool is_latin1_text(std::span<const std::uint8_t> bytes) {
  std::size_t ascii = 0;
  std::vector<char32_t> chars;
  for (std::uint8_t c : bytes) {
    if (c >= 0x20 && c <= 0x7E) {
      ++ascii;
    } else if (is_blank(c)) {
      ++ascii;
    } else if (c < 0xA0) {
      return false;
    }
    chars.push_back(c);
  }
  return ascii * 4 >= bytes.size() * 3 && reads_as_words(chars);
}

// Whether bytes after a byte-order mark of UTF-16 or UTF-32 read as words.
bool is_marked_wide_text(std::span<const std::uint8_t> bytes) {
  auto starts = [&](std::initializer_list<std::uint8_t> mark) {
    return bytes.size() >= mark.size() && std::equal(mark.begin(), mark.end(), bytes.begin());
  };
  struct Form {
    std::size_t width;
    bool little;
  };
  std::optional<Form> form;
  // UTF-32's little-endian mark begins as UTF-16's does.
  if (starts({0xFF, 0xFE, 0x00, 0x00})) {
    form = Form{4, true};
  } else if (starts({0x00, 0x00, 0xFE, 0xFF})) {
    form = Form{4, false};
  } else if (starts({0xFF, 0xFE})) {
    form = Form{2, true};
  } else if (starts({0xFE, 0xFF})) {
    form = Form{2, false};
  }
  if (!form) return false;
  auto chars = decode_wide(bytes.subspan(form->width), form->width, form->little);
  return chars && reads_as_words(*chars);
}

// Whether bytes begin as a page, a JSON document or a plain text would,
// after any blanks: markup ("<" and a letter, "!", "?" or "/"), an object
// ("{" and a quote, a blank or "}"), an array ("[" and, after blanks, a
// value's opening or "]"), a byte-order mark (of UTF-16 only when markup or
// a document follows it), printable text with no binary byte at all, words
// after a UTF-16 or UTF-32 mark, or Latin-1 text. Sound seldom starts this
// way (silence alone is binary), so real PCM is not mistaken for one.
bool begins_as_text_document(std::span<const std::uint8_t> bytes) {
  auto is_letter = [](std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto opens = [&](std::span<const std::uint8_t> at) {
    if (at.size() < 2) return false;
    const std::uint8_t first = at[0];
    const std::uint8_t second = at[1];
    if (first == '<') return is_letter(second) || second == '!' || second == '?' || second == '/';
    if (first == '{') return second == '"' || second == '}' || is_blank(second);
    if (first == '[') {
      std::size_t i = 1;
      while (i < at.size() && is_blank(at[i])) ++i;
      if (i == at.size()) return false;
      const std::uint8_t c = at[i];
      return c == '{' || c == '[' || c == '"' || c == ']' || c == '-' || (c >= '0' && c <= '9');
    }
    return false;
  };
  auto opens_wide = [](std::uint8_t c) { return c == '<' || c == '{' || c == '['; };
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) return true;
  if (bytes.size() >= 4 && bytes[0] == 0xFF && bytes[1] == 0xFE && bytes[3] == 0 &&
      opens_wide(bytes[2])) {
    return true;
  }
  if (bytes.size() >= 4 && bytes[0] == 0xFE && bytes[1] == 0xFF && bytes[2] == 0 &&
      opens_wide(bytes[3])) {
    return true;
  }
  std::size_t start = 0;
  while (start < bytes.size() && is_blank(bytes[start])) ++start;
  return opens(bytes.subspan(start)) || is_printable_text(bytes) || is_marked_wide_text(bytes) ||
         is_latin1_text(bytes);
}

void write_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Wraps the PCM answer of request into a WAV file at output.
Result<void> polly_pcm_to_wav(ProviderClient& client, const HttpRequest& request,
                              const std::filesystem::path& output, const std::atomic<bool>& cancel,
                              CreatedFile& out_file) {
  auto uuid = new_uuid_v4();
  if (!uuid) return fail(uuid.error());
  const std::filesystem::path pcm_path = replace_path_extension(output, *uuid + ".pcm");
  CreatedFile pcm_file(pcm_path);  // removed whatever happens
  if (auto streamed = send_to_file(client, request, pcm_path, cancel, pcm_file); !streamed) {
    return streamed;
  }
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(pcm_path, error);
  if (error) return fail(filesystem_error());
  // Raw PCM holds whole 16-bit samples, at least one, and is no page.
  if (size == 0 || size % 2 != 0) return fail(provider_response_invalid());
  auto source = audio::open_for_reading(pcm_path);
  if (!source) return fail(source.error());
  std::array<std::uint8_t, kTextLead> lead{};
  const auto leading = static_cast<std::size_t>(std::min<std::uintmax_t>(size, lead.size()));
  if (auto read = audio::read_at(source->get(), lead.data(), leading, 0); !read) return read;
  if (begins_as_text_document(std::span<const std::uint8_t>(lead.data(), leading))) {
    return fail(provider_response_invalid());
  }
  if (size + 36 > std::numeric_limits<std::uint32_t>::max()) {
    return fail(make_error("audio_too_large", "error.generic", false));
  }
  auto target = audio::create_new_file(output);
  if (!target) return fail(target.error());
  out_file.mark_created();
  const std::string header = polly_wav_header(static_cast<std::uint32_t>(size));
  if (auto written = audio::write_all(target->get(), header.data(), header.size()); !written) {
    return written;
  }
  if (auto copied = audio::copy_file_data(source->get(), target->get()); !copied) {
    return fail(filesystem_error(copied.error().value()));
  }
  if (auto synced = audio::sync_and_close(*target); !synced) return synced;
  return audio::validate_wav_file(output);
}

Result<void> synthesize_azure(ProviderClient& client, std::string_view url,
                              const SecretMaterial& material, const SynthesisRequest& request,
                              std::string_view text, const std::filesystem::path& output,
                              const std::atomic<bool>& cancel, CreatedFile& file) {
  auto name = voice_name(request.voice_id, "azure:");
  if (!name) return fail(name.error());
  auto markup = render_ssml("azure", request.locale, *name, text, request);
  if (!markup) return fail(markup.error());
  auto format = format_name(request.output_format, [](const FormatNames& n) { return n.azure; });
  if (!format) return fail(format.error());
  HttpRequest http;
  http.method = "POST";
  http.url = std::string(url);
  apply_azure_auth(http, material);
  http.header("Content-Type", "application/ssml+xml");
  http.header("X-Microsoft-OutputFormat", *format);
  http.body = std::move(*markup);
  // The WAV asked for is 24 kHz.
  return send_for_audio(client, http, output, cancel, file, request.output_format, AskedWav{24000});
}

Result<void> synthesize_polly(ProviderClient& client, std::string_view url,
                              const database::EngineProfile& profile,
                              const SecretMaterial& material, const SynthesisRequest& request,
                              std::string_view text, const std::filesystem::path& output,
                              const std::atomic<bool>& cancel, CreatedFile& file) {
  auto voice = parse_amazon_voice_id(request.voice_id);
  if (!voice) return fail(voice.error());
  const auto& [engine, voice_id] = *voice;
  auto markup = render_ssml("amazon", request.locale, voice_id, text, request);
  if (!markup) return fail(markup.error());
  auto format = format_name(request.output_format, [](const FormatNames& n) { return n.polly; });
  if (!format) return fail(format.error());
  json::Writer body;
  body.begin_object()
      .member("Engine", engine)
      .member("OutputFormat", *format)
      .member("SampleRate", "16000")
      .member("Text", *markup)
      .member("TextType", "ssml")
      .member("VoiceId", voice_id)
      .end_object();
  auto region = validate_region(profile.region);
  if (!region) return fail(region.error());
  auto http = sign_aws_request("POST", url, body.str(), material, *region, std::time(nullptr));
  if (!http) return fail(http.error());
  if (request.output_format == AudioFormat::kWav) {
    return polly_pcm_to_wav(client, *http, output, cancel, file);
  }
  return send_for_audio(client, *http, output, cancel, file, request.output_format);
}

Result<void> synthesize_openai(ProviderClient& client, std::string_view url,
                               const database::EngineProfile& profile,
                               const SecretMaterial& material, const SynthesisRequest& request,
                               std::string_view text, const std::filesystem::path& output,
                               const std::atomic<bool>& cancel, CreatedFile& file) {
  auto voice = parse_openai_voice_id(request.voice_id);
  if (!voice) return fail(voice.error());
  auto format = format_name(request.output_format, [](const FormatNames& n) { return n.openai; });
  if (!format) return fail(format.error());
  json::Writer body;
  body.begin_object()
      .member("input", text)
      .member("model", voice->first)
      .member("response_format", *format)
      .member("speed", widen(request.rate))
      .member("voice", voice->second)
      .end_object();
  HttpRequest http;
  http.method = "POST";
  http.url = std::string(url);
  apply_openai_auth(http, profile, material);
  http.header("Content-Type", "application/json");
  http.body = body.take();
  return send_for_audio(client, http, output, cancel, file, request.output_format);
}

Result<void> synthesize_google(ProviderClient& client, std::string_view url,
                               const SecretMaterial& material, const SynthesisRequest& request,
                               std::string_view text, const std::filesystem::path& output,
                               const std::atomic<bool>& cancel, CreatedFile& file) {
  auto name = voice_name(request.voice_id, "google:");
  if (!name) return fail(name.error());
  auto markup = render_ssml("google", request.locale, *name, text, request);
  if (!markup) return fail(markup.error());
  auto format = format_name(request.output_format, [](const FormatNames& n) { return n.google; });
  if (!format) return fail(format.error());
  const double volume = widen(request.volume);
  json::Writer body;
  body.begin_object().key("audioConfig").begin_object().member("audioEncoding", *format);
  if (request.voice_effect) {
    body.key("effectsProfileId").begin_array().value(*request.voice_effect).end_array();
  }
  body.member("pitch", widen(request.pitch) * 20.0)
      .member("speakingRate", widen(request.rate))
      .member("volumeGainDb", volume <= 0 ? -96.0 : 20.0 * std::log10(volume))
      .end_object();
  body.key("input").begin_object().member("ssml", *markup).end_object();
  body.key("voice")
      .begin_object()
      .member("languageCode", request.locale)
      .member("name", *name)
      .end_object()
      .end_object();
  HttpRequest http;
  http.method = "POST";
  http.url = std::string(url);
  apply_google_auth(http, material);
  http.header("Content-Type", "application/json");
  http.body = body.take();

  auto response = send_provider_request(client, http, cancel);
  if (!response) return fail(response.error());
  if (auto mapped = map_provider_status(*response); !mapped) return mapped;
  // The answer is JSON (or says nothing of its type).
  if (const std::string type = response->media_type().value_or("");
      !type.empty() && type != "application/json") {
    return fail(provider_response_invalid());
  }
  auto written =
      write_google_audio(*response, response->max_audio_bytes(), cancel, output, file.created());
  if (!written) return written;
  return check_audio_form(output, request.output_format);
}

Result<void> synthesize_ibm(ProviderClient& client, std::string_view url,
                            const SecretMaterial& material, const SynthesisRequest& request,
                            std::string_view text, const std::filesystem::path& output,
                            const std::atomic<bool>& cancel, CreatedFile& file) {
  auto name = voice_name(request.voice_id, "ibm:");
  if (!name) return fail(name.error());
  auto markup = render_ssml("ibm", request.locale, *name, text, request);
  if (!markup) return fail(markup.error());
  auto format = format_name(request.output_format, [](const FormatNames& n) { return n.ibm; });
  if (!format) return fail(format.error());
  json::Writer body;
  body.begin_object().member("text", *markup).end_object();
  HttpRequest http;
  http.method = "POST";
  http.url = std::string(url) + "?voice=" + form_urlencode(*name);
  http.headers.push_back(basic_auth_apikey(material.credential));
  http.header("Accept", *format);
  http.header("Content-Type", "application/json");
  http.body = body.take();
  return send_for_audio(client, http, output, cancel, file, request.output_format);
}

}  // namespace

std::string polly_wav_header(std::uint32_t data_size) {
  std::string h;
  h.reserve(44);
  h += "RIFF";
  write_le(h, data_size + 36, 4);
  h += "WAVEfmt ";
  write_le(h, 16, 4);
  write_le(h, 1, 2);      // PCM
  write_le(h, 1, 2);      // one channel
  write_le(h, 16000, 4);  // samples per second
  write_le(h, 32000, 4);  // bytes per second
  write_le(h, 2, 2);      // block align
  write_le(h, 16, 2);     // bits per sample
  h += "data";
  write_le(h, data_size, 4);
  return h;
}

Result<void> synthesize_with_provider(ProviderClient& client, std::string_view synthesis_url,
                                      const database::EngineProfile& profile,
                                      const SecretMaterial& material,
                                      const SynthesisRequest& request, std::string_view chunk_text,
                                      const std::filesystem::path& output_path,
                                      const std::atomic<bool>& cancel) {
  CreatedFile file(output_path);
  const std::string& provider = profile.engine_id;
  Result<void> result;
  if (provider == "azure") {
    result = synthesize_azure(client, synthesis_url, material, request, chunk_text, output_path,
                              cancel, file);
  } else if (provider == "amazon") {
    result = synthesize_polly(client, synthesis_url, profile, material, request, chunk_text,
                              output_path, cancel, file);
  } else if (provider == "openai") {
    result = synthesize_openai(client, synthesis_url, profile, material, request, chunk_text,
                               output_path, cancel, file);
  } else if (provider == "google") {
    result = synthesize_google(client, synthesis_url, material, request, chunk_text, output_path,
                               cancel, file);
  } else if (provider == "ibm") {
    result = synthesize_ibm(client, synthesis_url, material, request, chunk_text, output_path,
                            cancel, file);
  } else {
    result = fail(validation_error("provider"));
  }
  if (result) file.keep();
  return result;
}

}  // namespace provider
}  // namespace quorlen
