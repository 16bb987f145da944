#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/app_error.h"
#include "infrastructure/whisper/stt_catalog.h"
#include "platform/net/network_seam.h"

namespace quorlen::whisper {

class ModelCheckCache;

// The payload of the event "stt-model-download".
struct ModelDownloadProgress {
  std::string model_id;                // as the request gave it
  std::uint64_t downloaded_bytes = 0;  // held by the partial file so far
  std::uint64_t total_bytes = 0;       // the catalogue's size, never the server's
};

// {"modelId","downloadedBytes","totalBytes"} in that order.
std::string serialize_model_download_progress(const ModelDownloadProgress& progress);

// What one download works with. The catalogue must outlive the call.
struct ModelDownload {
  const SttCatalog& catalog;
  std::filesystem::path data_root;
  // Tests only: sends the requests to loopback fakes.
  const platform::NetworkSeam* seam = nullptr;
  // Called on the downloading thread with each progress report.
  std::function<void(const ModelDownloadProgress&)> report;
  // Where the new file's check is remembered when it becomes the active model; may be null.
  ModelCheckCache* checks = nullptr;
};

// Whether a redirect to target is followed when requested addresses of its
// chain have been asked for so far (the first counts): only https targets
// whose host is kModelHost, kModelContentDomain or a subdomain of it, with no
// user name or password, read alike by our parser and libcurl's and not to
// port 0 (read_request_url), and at most five redirects in a chain.
bool model_redirect_policy(std::string_view target, int requested);

// Downloads a catalogue model into the models folder and verifies it, for the
// whole of its run on the calling thread (network waits, hashing, file
// writes): resumes a partial file with a range request, reports progress
// after the start and after every chunk, renames the verified file into place
// and selects it when no installed model is active. A 206 must name the
// range from the part's end to the model's size, and an answer's length
// (announced, every Content-Length value alike, or received) must be what
// the model lacks, else
// "whisper_download_invalid" with the part as it was. A resume answered 200
// (the whole model) is read into a file beside the part, which it replaces
// only once its size and SHA-256 are checked; until then the part stays. A
// redirect not followed (a user name or password in its address, port 0 or
// a bare line break in its Location included) is "network_redirected"; 407 and 511
// "network_sign_in_required", 304, 421 and an interim 101 "network_answer_unusable". A final file
// already present is only verified. cancel, once set, ends the download at its next chunk or within
// about a second while it waits, with "whisper_download_cancelled" and the partial file kept.
Result<void> download_whisper_model(const ModelDownload& download, std::string_view model_id,
                                    const std::atomic<bool>& cancel);

}  // namespace quorlen::whisper
