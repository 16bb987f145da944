/*
 * Turns one segment of text into one audio file through a cloud speech service. Credentials,
 * acknowledgement, voice and text length are settled first, so that a refusal costs no request.
 * The text is then spoken chunk by chunk, in order, into hidden files beside the output, and these
 * are joined or moved into place. A cleanup object follows the chunk files and the output through
 * every later return.
 */
#include "infrastructure/provider/cloud_dispatch.h"

#include <optional>
#include <system_error>
#include <vector>

#include "common/enum_text.h"
#include "common/uuid.h"
#include "infrastructure/audio/wav.h"
#include "infrastructure/provider/cloud_synthesis.h"
#include "infrastructure/provider/credentials.h"
#include "infrastructure/provider/provider_endpoints.h"
#include "infrastructure/provider/provider_http.h"
#include "infrastructure/provider/provider_registry.h"
#include "infrastructure/provider/unicode_text.h"

namespace quorlen::provider {
namespace {

void remove_quietly(const std::filesystem::path& path) {
  // The error is dropped because this runs from a destructor, which has no way to report it. A
  // path that no longer exists is no error for remove.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Removes the chunk files of a segment when it goes, and the output too
// unless the segment succeeded.
class SegmentCleanup {
 public:
  explicit SegmentCleanup(const std::filesystem::path& output) : output_(output) {}
  // Chunk files go in both outcomes: after a join they are leftovers, and after a rename the old
  // name no longer exists. On failure the output goes as well, even one left by an earlier run.
  ~SegmentCleanup() {
    for (const auto& chunk : written_) remove_quietly(chunk);
    if (!succeeded_) remove_quietly(output_);
  }
  SegmentCleanup(const SegmentCleanup&) = delete;
  SegmentCleanup& operator=(const SegmentCleanup&) = delete;

  void written(const std::filesystem::path& chunk) { written_.push_back(chunk); }
  void succeeded() { succeeded_ = true; }

 private:
  // Held by reference, so the path given to the constructor must outlive this object.
  const std::filesystem::path& output_;
  std::vector<std::filesystem::path> written_;
  bool succeeded_ = false;
};

// Puts the validated chunk files in place at output.
Result<void> place_result(const std::vector<std::filesystem::path>& chunks,
                          const std::filesystem::path& output, AudioFormat format) {
  std::error_code error;
  // A missing output is no error here; only a file that cannot be removed stops the segment.
  std::filesystem::remove(output, error);
  if (error) return fail(filesystem_error());
  // More than one chunk means WAV, since the caller refuses to split text for other formats.
  if (chunks.size() > 1) return audio::concatenate_wav_files(chunks, output);
  // The chunk lies in the output's own folder, so a rename is enough. front() needs at least one
  // chunk, which the caller ensures.
  std::filesystem::rename(chunks.front(), output, error);
  if (error) return fail(filesystem_error());
  return audio::validate_audio_file(output, format);
}

}  // namespace

Result<void> synthesize_cloud_segment(database::Database& database, platform::Vault& vault,
                                      const ProviderTransport* transport,
                                      const SynthesisRequest& request,
                                      const std::filesystem::path& output_path,
                                      const std::atomic<bool>& cancel,
                                      const SegmentProgress& progress) {
  auto connection = load_provider_credentials(database, vault, request.engine_id);
  if (!connection) return fail(connection.error());
  const database::EngineProfile& profile = connection->profile;
  const SecretMaterial& material = connection->material;
  if (auto settled = resolve_provider_settings(profile); !settled) return settled;
  // Consent is needed twice, stored in the profile and given with this request; either one alone
  // is refused.
  if (!profile.acknowledged || !request.cloud_acknowledged) {
    return fail(make_error("cloud_acknowledgement_required", "error.cloudAcknowledgement", false));
  }
  const std::string& provider = profile.engine_id;
  if (provider != request.engine_id) return fail(validation_error("engine"));
  if (auto secret = validate_provider_secret(provider, material); !secret) return secret;
  if (auto voice = validate_provider_voice_id(provider, request.voice_id); !voice) return voice;
  auto limit = provider_text_limit(provider);
  if (!limit) return fail(limit.error());

  std::vector<std::string> chunks;
  if (!request.text_effects.empty()) {
    // Effect offsets refer to the whole text, so it cannot be cut.
    if (count_chars(request.text) > *limit) {
      return fail(make_error("text_effect_range_too_large", "error.ttsEffectTooLarge", false));
    }
    chunks.push_back(request.text);
  } else {
    chunks = split_text_chunks(request.text, *limit);
    if (chunks.empty()) return fail(validation_error("text"));
    // Only WAV pieces can be joined afterwards, so text for a compressed format must fit in one
    // chunk.
    if (chunks.size() > 1 && request.output_format != AudioFormat::kWav) {
      return fail(make_error("compressed_format_chunking_unsupported",
                             "error.compressedFormatLongText", false));
    }
  }
  const std::filesystem::path folder = output_path.parent_path();
  // Chunk files are created in this folder. A bare name such as "take.wav" has no parent path and
  // is refused.
  if (folder.empty()) return fail(validation_error("output"));
  auto client = build_provider_client(transport);
  if (!client) return fail(client.error());
  auto endpoints = provider_endpoints(profile);
  if (!endpoints) return fail(endpoints.error());

  // Created only after the checks above: a refusal up to here leaves an existing output untouched,
  // while a failure from here on removes it.
  SegmentCleanup cleanup(output_path);
  std::vector<std::filesystem::path> files;
  files.reserve(chunks.size());
  std::optional<std::uint32_t> first_rate;
  const std::string extension(enum_text(request.output_format));
  for (std::uint32_t i = 0; i < chunks.size(); ++i) {
    // Looked at before each chunk. A cancel that arrives while the last chunk is reported no
    // longer stops the segment.
    if (cancel.load()) return fail(make_error("job_cancelled", "error.generic", false));
    auto uuid = new_uuid_v4();
    if (!uuid) return fail(uuid.error());
    // The fresh UUID keeps chunks apart when several segments share a folder.
    const std::filesystem::path chunk = folder / (".quorlen-cloud-" + *uuid + "." + extension);
    auto spoken = synthesize_with_provider(*client, endpoints->synthesis_url, profile, material,
                                           request, chunks[i], chunk, cancel);
    if (!spoken) return spoken;
    // Registered before the checks that follow, so a chunk that fails them is removed too. A
    // failed synthesis call needs no entry, since it removes the file it made.
    cleanup.written(chunk);
    if (auto valid = audio::validate_audio_file(chunk, request.output_format); !valid) return valid;
    if (request.output_format == AudioFormat::kWav && chunks.size() > 1) {
      // Pieces are joined sample for sample: all at the rate of the first.
      auto pcm = audio::read_wav_pcm_format(chunk);
      if (!pcm) return fail(pcm.error());
      if (!*pcm) return fail(provider_response_invalid());
      // The first chunk sets the rate for the rest: 24000 followed by 8000 is refused, as joined
      // samples can only play at one rate.
      if (!first_rate) first_rate = (*pcm)->rate;
      if ((*pcm)->rate != *first_rate) return fail(provider_response_invalid());
    }
    files.push_back(chunk);
    if (auto reported = progress(i); !reported) return reported;
  }
  if (auto placed = place_result(files, output_path, request.output_format); !placed) return placed;
  // Must stay the last step, because it is what stops the cleanup from deleting the output.
  cleanup.succeeded();
  return {};
}

}  // namespace quorlen::provider
