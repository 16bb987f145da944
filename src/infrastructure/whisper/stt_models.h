#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "infrastructure/whisper/stt_catalog.h"

namespace quorlen::whisper {

// The folder of the model files, their ".part" files and the marker
// "active-model": data_root/models/stt. Nothing is created.
std::filesystem::path stt_models_dir(const std::filesystem::path& data_root);

// The entry whose id is exactly id (no trimming, case-sensitive), in catalogue
// order; otherwise the validation error of field "stt_model".
Result<SttModel> find_stt_model(const SttCatalog& catalog, std::string_view id);

// True when the model's file (links followed) is a regular file of exactly
// size_bytes. The content is not read; every failure reads as false.
bool is_stt_model_installed(const std::filesystem::path& data_root, const SttModel& model);

// Checks size and SHA-256 of the file at path, reading it through one 1 MiB
// buffer: "whisper_model_not_installed" when its metadata cannot be read,
// "whisper_model_integrity_failed" for something other than a regular file of
// the right size or for another digest, "filesystem_operation_failed" when it
// cannot be opened or read.
Result<void> verify_whisper_model(const std::filesystem::path& path, const SttModel& model);

// Remembers the outcome of verify_whisper_model per file while the file's device, inode,
// size and modification time stay the same, so a listing hashes a model once, not at
// every call. Safe to share between threads; a hash runs outside the lock.
class ModelCheckCache {
 public:
  // verify_whisper_model's answer, from memory when the file is unchanged since it was
  // hashed. Failures to read are never remembered.
  Result<void> verify(const std::filesystem::path& path, const SttModel& model);

 private:
  struct Entry {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::string sha256;  // the digest the file was checked against
    bool intact = false;
  };
  std::mutex mutex_;
  std::map<std::filesystem::path, Entry> entries_;
};

// The id the marker names, trimmed of Unicode white space, when it is one of
// the catalogue's ids; none when the marker is missing, unreadable, not UTF-8
// or names something else.
std::optional<std::string> read_active_stt_model(const SttCatalog& catalog,
                                                 const std::filesystem::path& data_root);

// The entry the marker names when that model is installed (not verified).
std::optional<SttModel> active_stt_model(const SttCatalog& catalog,
                                         const std::filesystem::path& data_root);

// Verifies the model's file (through checks when given), then writes its id as
// the marker (in place, no line end), creating the models folder. Errors of
// find_stt_model and verify_whisper_model pass through; folder and marker
// failures are "filesystem_operation_failed".
Result<void> write_active_stt_model(const SttCatalog& catalog,
                                    const std::filesystem::path& data_root, std::string_view id,
                                    ModelCheckCache* checks = nullptr);

// One item of the model list.
struct SttModelStatus {
  std::string id;
  std::string file_name;
  std::uint64_t byte_size = 0;  // the catalogue's size, not a measured one
  bool installed = false;
  bool active = false;  // the marker names it, it is installed and not damaged
  bool multilingual = false;
  // The marker names it and its file has the right size but fails the size and SHA-256
  // check a transcription makes.
  bool damaged = false;

  bool operator==(const SttModelStatus&) const = default;
};

// The three statuses in catalogue order, from one read of the marker. The marked model's
// file is verified through checks (it may hash the whole file: not on the dispatcher).
std::vector<SttModelStatus> list_stt_model_status(const SttCatalog& catalog,
                                                  const std::filesystem::path& data_root,
                                                  ModelCheckCache& checks);

// Deletes the model's file, then its partial file, each when its metadata can
// be read, then the marker when it names this model. The first failed deletion
// is "filesystem_operation_failed" and stops; earlier deletions stay.
Result<void> remove_stt_model_files(const SttCatalog& catalog,
                                    const std::filesystem::path& data_root, std::string_view id);

// At a start, before any download runs: removes each catalogue model's
// "<file>.whole.part", the whole model a resume was reading when it was cut
// short, which no later step finishes; the ".part" stays to resume from.
// Failures are ignored.
void settle_model_downloads(const SttCatalog& catalog, const std::filesystem::path& data_root);

// The list as a compact JSON array of {id, fileName, byteSize, installed,
// active, multilingual, damaged}.
std::string serialize_stt_model_list(const std::vector<SttModelStatus>& list);

}  // namespace quorlen::whisper
