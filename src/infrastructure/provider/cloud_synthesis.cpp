/*
 * Speaks one chunk of text through one of five cloud services and leaves the audio in a file. The
 * entry point picks a function by the profile's engine, which builds that service's request and
 * sends it; status, media type and finally the content of the file are then checked. Polly's raw
 * samples and Google's JSON answer take paths of their own, while the rest is streamed straight to
 * the file. One guard object is handed down through these calls and removes a file that a failed
 * call has made.
 */
#include "infrastructure/provider/cloud_synthesis.h"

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
#include "infrastructure/provider/pcm_text.h"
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
      // Polly is asked for bare samples here, which polly_pcm_to_wav then wraps in a header.
      return FormatNames{"riff-24khz-16bit-mono-pcm", "pcm", "wav", "LINEAR16", "audio/wav"};
    case AudioFormat::kMp3:
      return FormatNames{"audio-24khz-160kbitrate-mono-mp3", "mp3", "mp3", "MP3", "audio/mp3"};
    case AudioFormat::kOgg:
      return FormatNames{"ogg-24khz-16bit-mono-opus", "ogg_opus", "opus", "OGG_OPUS",
                         "audio/ogg;codecs=opus"};
    case AudioFormat::kWebm:
      // The empty names mark services that cannot make WebM; format_name answers them with the
      // same error as a format that has no names at all.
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
  // The order matters: pick may only run once names is known to hold a value.
  if (!names || pick(*names).empty()) return fail(validation_error("output_format"));
  return std::string(pick(*names));
}

// The part of voice_id after prefix, or field "voice".
Result<std::string> voice_name(std::string_view voice_id, std::string_view prefix) {
  // For "azure:en-US-JaneNeural" and the prefix "azure:" the result is "en-US-JaneNeural"; an id
  // of another service is refused.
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
    // Until the flag is set the path is left alone, so a file that this call did not make survives
    // its failure.
    if (created_ && !keep_) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  }
  CreatedFile(const CreatedFile&) = delete;
  CreatedFile& operator=(const CreatedFile&) = delete;

  // Lets the writing function set the flag itself at the moment it makes the file, so that a
  // partly written one is covered too. The pointer must not outlive this object.
  bool* created() { return &created_; }
  void mark_created() { created_ = true; }
  // Called by synthesize_with_provider alone, once the whole call has succeeded.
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
  // A missing type is let through because the content is examined afterwards in any case;
  // "text/html" or "application/json" ends here, before anything is written.
  if (type.empty() || type.starts_with("audio/") || type == "application/octet-stream") return {};
  return fail(provider_response_invalid());
}

// What a WAV answer must hold besides mono 16-bit integer PCM, where the request named it.
struct AskedWav {
  // Empty accepts any rate; the caller then compares the rates of the chunks with each other.
  std::optional<std::uint32_t> rate;
};

// The file at path is audio of the format asked: a WAV of mono 16-bit integer
// PCM (at the rate asked), or the other formats by their magic.
Result<void> check_audio_form(const std::filesystem::path& path, AudioFormat format,
                              AskedWav asked = {}) {
  // Bad audio in a file just received is the service's doing, so it is reported as an invalid
  // answer. Other errors, such as a failed read, keep their own code.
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
  // The empty case is tested first, as the fields may only be read when a format was found. The
  // segment code compares nothing but the rate between chunks and relies on this check for tag,
  // bits and channels.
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
  // The status comes before the type, so that a refusal with a JSON or HTML body is reported by
  // its status and not as a wrong media type.
  if (auto mapped = map_provider_status(*response); !mapped) return mapped;
  if (auto typed = check_audio_type(*response); !typed) return typed;
  return stream_response_to_file(*response, path, cancel, file.created());
}

// As send_to_file, then checks that the file is the audio asked for.
Result<void> send_for_audio(ProviderClient& client, const HttpRequest& request,
                            const std::filesystem::path& path, const std::atomic<bool>& cancel,
                            CreatedFile& file, AudioFormat format, AskedWav asked = {}) {
  // The media type is only a claim by the service, so the file is read back once it is complete.
  if (auto streamed = send_to_file(client, request, path, cancel, file); !streamed) {
    return streamed;
  }
  return check_audio_form(path, format, asked);
}

void write_le(std::string& out, std::uint32_t value, int bytes) {
  // Takes the lowest byte first, whatever the byte order of the machine: 16000 is 0x3E80 and
  // becomes 80 3E 00 00 in four bytes. The count must not exceed 4, since a shift by 32 or more is
  // undefined for this type.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Wraps the PCM answer of request into a WAV file at output.
Result<void> polly_pcm_to_wav(ProviderClient& client, const HttpRequest& request,
                              const std::filesystem::path& output, const std::atomic<bool>& cancel,
                              CreatedFile& out_file) {
  auto uuid = new_uuid_v4();
  if (!uuid) return fail(uuid.error());
  const std::filesystem::path pcm_path = replace_path_extension(output, *uuid + ".pcm");
  // keep() is not called on this guard, so the raw samples are removed after a success as well.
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
  // An answer shorter than kTextLead is read only as far as it goes.
  const auto leading = static_cast<std::size_t>(std::min<std::uintmax_t>(size, lead.size()));
  if (auto read = audio::read_at(source->get(), lead.data(), leading, 0); !read) return read;
  // Raw samples have no magic number to test. An error page sent without a media type would
  // otherwise be wrapped and play as noise.
  if (begins_as_text(std::span<const std::uint8_t>(lead.data(), leading))) {
    return fail(provider_response_invalid());
  }
  // The RIFF size field has 32 bits and holds the data size plus 36, so 4294967259 bytes is the
  // most that fits. The test must come before the size is narrowed for the header.
  if (size + 36 > std::numeric_limits<std::uint32_t>::max()) {
    return fail(make_error("audio_too_large", "error.generic", false));
  }
  auto target = audio::create_new_file(output);
  if (!target) return fail(target.error());
  // Set only after the creation succeeded; marking earlier would delete a file that was already
  // there.
  out_file.mark_created();
  // The size is known by now, so the header can be written first and needs no correction later.
  const std::string header = polly_wav_header(static_cast<std::uint32_t>(size));
  if (auto written = audio::write_all(target->get(), header.data(), header.size()); !written) {
    return written;
  }
  if (auto copied = audio::copy_file_data(source->get(), target->get()); !copied) {
    return fail(filesystem_error(copied.error().value()));
  }
  // The file is closed before it is checked, since the validation opens it again by its path.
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
  // For WAV this name asks for 24 kHz, and the check after the download refuses any other rate.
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
  // These names refer into voice, which must stay alive until the body is written.
  const auto& [engine, voice_id] = *voice;
  auto markup = render_ssml("amazon", request.locale, voice_id, text, request);
  if (!markup) return fail(markup.error());
  auto format = format_name(request.output_format, [](const FormatNames& n) { return n.polly; });
  if (!format) return fail(format.error());
  json::Writer body;
  // The SampleRate must agree with the rate in polly_wav_header. Raw samples do not state their
  // rate, so a mismatch would go unnoticed and play at the wrong speed.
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
  // Signing comes last because the signature covers the URL, the body and the time; a later change
  // to the URL or the body would make it invalid.
  auto http = sign_aws_request("POST", url, body.str(), material, *region, std::time(nullptr));
  if (!http) return fail(http.error());
  // Only WAV needs the detour through raw samples; MP3 and Ogg arrive as finished files.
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
  // The text goes out plain, without markup, so speed is the only speech setting that reaches this
  // service. The voice id carries both names: the first part is sent as the model and the second
  // as the voice.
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
  // The key is left out entirely when no effect is chosen.
  if (request.voice_effect) {
    body.key("effectsProfileId").begin_array().value(*request.voice_effect).end_array();
  }
  // Pitch is scaled by 20, so 0.5 becomes 10. Volume is a linear factor turned into decibels: 1.0
  // gives 0 and 0.5 about -6. Zero has no finite logarithm and would be written as null, hence the
  // fixed -96.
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

  // The shared helper does not fit here because it insists on an audio type, while this service
  // wraps the sound in JSON.
  auto response = send_provider_request(client, http, cancel);
  if (!response) return fail(response.error());
  if (auto mapped = map_provider_status(*response); !mapped) return mapped;
  // The answer is JSON (or says nothing of its type).
  if (const std::string type = response->media_type().value_or("");
      !type.empty() && type != "application/json") {
    return fail(provider_response_invalid());
  }
  // The creation flag goes along, so that output left by an answer that breaks off is removed by
  // the guard.
  auto written =
      write_google_audio(*response, response->max_audio_bytes(), cancel, output, file.created());
  if (!written) return written;
  // No rate was named in the request, so none is demanded; chunks are compared with each other
  // later.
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
  // The voice travels in the query and not in the body, so it must be encoded; the format is
  // chosen by the Accept header.
  http.url = std::string(url) + "?voice=" + form_urlencode(*name);
  http.headers.push_back(basic_auth_apikey(material.credential));
  http.header("Accept", *format);
  http.header("Content-Type", "application/json");
  http.body = body.take();
  return send_for_audio(client, http, output, cancel, file, request.output_format);
}

}  // namespace

// Gives a header of 44 bytes: 12 for RIFF, 24 for the format block and 8 for the data block. The
// caller must make sure that data_size plus 36 fits in 32 bits.
std::string polly_wav_header(std::uint32_t data_size) {
  std::string h;
  h.reserve(44);
  h += "RIFF";
  // This size leaves out the first 8 bytes of the file, so 44 - 8 = 36 is added: 320 bytes of
  // samples give 356.
  write_le(h, data_size + 36, 4);
  h += "WAVEfmt ";
  // The length of the six format fields that follow: 2 + 2 + 4 + 4 + 2 + 2.
  write_le(h, 16, 4);
  write_le(h, 1, 2);      // PCM
  write_le(h, 1, 2);      // one channel
  write_le(h, 16000, 4);  // samples per second
  // Follows from the other fields, 16000 samples of 2 bytes each, and must change along with them.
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
  // Declared before the service call, so that its destructor covers every outcome below.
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
    // The profile names no known service, so nothing was sent and there is no file to remove.
    result = fail(validation_error("provider"));
  }
  // The segment code registers a chunk only after success, so a file from a failed call has to go
  // here or it would stay behind.
  if (result) file.keep();
  return result;
}

}  // namespace provider
}  // namespace quorlen
