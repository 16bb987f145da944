/*
 * Manages the model files on disk and the marker that names the chosen one. Nothing about the
 * choice is held in memory: each query reads the marker and file metadata again, and the catalogue
 * decides which ids and sizes count. Presence and size are the cheap test; the full digest is
 * computed when a model is selected and when the marked model is listed. ModelCheckCache stands in
 * front of that hash so that repeated listings of an unchanged file do not read it again.
 * Selecting verifies before it touches the marker, and removing deletes the marker last.
 */
#include "infrastructure/whisper/stt_models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/hashing.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "infrastructure/audio/audio_file.h"
#include "infrastructure/provider/unicode_text.h"
#include "infrastructure/whisper/file_io.h"

namespace quorlen::whisper {
namespace fs = std::filesystem;
namespace {

constexpr char kMarkerName[] = "active-model";
constexpr std::size_t kHashBuffer = 1048576;

// Not retryable, since the same call gives the same answer until the file is there.
AppError not_installed() {
  return make_error("whisper_model_not_installed", "error.nativeUnavailable", false);
}
AppError integrity_failed() {
  return make_error("whisper_model_integrity_failed", "error.nativeUnavailable", false);
}

fs::path marker_path(const fs::path& data_root) { return stt_models_dir(data_root) / kMarkerName; }

// Deletes path when its metadata (links followed) can be read; a folder is
// not deleted and fails.
Result<void> delete_if_present(const fs::path& path) {
  // A file that is not there counts as already deleted, which lets a removal be repeated without
  // an error.
  if (!stat_following(path)) return {};
  if (::unlink(path.c_str()) != 0) return fail(filesystem_error());
  return {};
}

}  // namespace

fs::path stt_models_dir(const fs::path& data_root) { return data_root / "models" / "stt"; }

Result<SttModel> find_stt_model(const SttCatalog& catalog, std::string_view id) {
  for (const SttModel& model : catalog) {
    if (model.id == id) return model;
  }
  return fail(validation_error("stt_model"));
}

bool is_stt_model_installed(const fs::path& data_root, const SttModel& model) {
  auto info = stat_following(stt_models_dir(data_root) / model.file_name);
  return info && S_ISREG(info->st_mode) &&
         static_cast<std::uint64_t>(info->st_size) == model.size_bytes;
}

Result<void> verify_whisper_model(const fs::path& path, const SttModel& model) {
  auto info = stat_following(path);
  if (!info) return fail(not_installed());
  // Settles a wrong size before any content is read, so a file cut short is refused without
  // hashing hundreds of megabytes.
  if (!S_ISREG(info->st_mode) || static_cast<std::uint64_t>(info->st_size) != model.size_bytes) {
    return fail(integrity_failed());
  }
  auto file = audio::open_for_reading(path);
  if (!file) return fail(file.error());
  Sha256 digest;
  std::vector<std::uint8_t> buffer(kHashBuffer);
  for (;;) {
    auto got = read_some(file->get(), buffer);
    if (!got) return fail(filesystem_error());
    if (*got == 0) break;
    // Only the first *got bytes belong to this read; the rest of the buffer may still hold bytes
    // of the previous one.
    digest.update(std::span<const std::uint8_t>(buffer.data(), *got));
  }
  // A text comparison, so it relies on both sides being lower-case hexadecimal.
  if (to_hex(digest.finish()) != model.sha256) return fail(integrity_failed());
  return {};
}

// Takes the file's metadata before and after the hash and stores the verdict only if both agree.
// Both outcomes, intact and damaged, are remembered, so a damaged model is not hashed at every
// listing either.
Result<void> ModelCheckCache::verify(const fs::path& path, const SttModel& model) {
  auto before = stat_following(path);
  if (!before) return fail(not_installed());
  // Describes the state of the file a verdict belongs to. The time is joined into one number of
  // nanoseconds: 5 s and 20 ns give 5000000020. The expected digest is part of it, so a verdict is
  // not reused for the same file under another digest.
  auto key = [&](const struct stat& info) {
    return Entry{info.st_dev,
                 info.st_ino,
                 info.st_size,
                 static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                 model.sha256,
                 false};
  };
  // Leaves out intact, which is the stored verdict and not part of the file's identity.
  auto same = [](const Entry& a, const Entry& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified_ns == b.modified_ns && a.sha256 == b.sha256;
  };
  Entry entry = key(*before);
  {
    // Held for the lookup alone. Two threads that both miss may hash the same file at once; each
    // gets its own result and the later one is stored.
    std::lock_guard lock(mutex_);
    auto found = entries_.find(path);
    if (found != entries_.end() && same(found->second, entry)) {
      if (found->second.intact) return {};
      return fail(integrity_failed());
    }
  }
  auto verified = verify_whisper_model(path, model);
  // A missing or unreadable file says nothing about its content, so these errors pass through
  // without being stored.
  if (!verified && verified.error().code != "whisper_model_integrity_failed") return verified;
  // A file that changed while it was read is checked again next time.
  auto after = stat_following(path);
  if (!after || !same(key(*after), entry)) return verified;
  entry.intact = verified.has_value();
  std::lock_guard lock(mutex_);
  entries_[path] = std::move(entry);
  return verified;
}

std::optional<std::string> read_active_stt_model(const SttCatalog& catalog,
                                                 const fs::path& data_root) {
  auto text = read_whole_file(marker_path(data_root));
  if (!text || !json::is_valid_utf8(*text)) return std::nullopt;
  std::string_view id = provider::trim_white_space(*text);
  for (const SttModel& model : catalog) {
    // Returns the catalogue's own id and not the marker's text, so surrounding white space never
    // reaches a caller.
    if (model.id == id) return model.id;
  }
  return std::nullopt;
}

std::optional<SttModel> active_stt_model(const SttCatalog& catalog, const fs::path& data_root) {
  auto id = read_active_stt_model(catalog, data_root);
  if (!id) return std::nullopt;
  auto model = find_stt_model(catalog, *id);
  // The id has just come from this catalogue, so it is the size check that decides here.
  if (!model || !is_stt_model_installed(data_root, *model)) return std::nullopt;
  return *model;
}

Result<void> write_active_stt_model(const SttCatalog& catalog, const fs::path& data_root,
                                    std::string_view id, ModelCheckCache* checks) {
  auto model = find_stt_model(catalog, id);
  if (!model) return fail(model.error());
  const fs::path folder = stt_models_dir(data_root);
  const fs::path file = folder / model->file_name;
  // Has to come before the marker is opened: O_TRUNC empties it at once, and a refused model must
  // leave the previous choice in place.
  if (auto verified = checks ? checks->verify(file, *model) : verify_whisper_model(file, *model);
      !verified) {
    return verified;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(filesystem_error());
  // In place, not through a temporary file: the marker is one short write.
  audio::UniqueFd marker(
      ::open(marker_path(data_root).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (marker.get() < 0) return fail(filesystem_error());
  if (auto written = audio::write_all(marker.get(), model->id.data(), model->id.size()); !written) {
    return written;
  }
  // Closed explicitly because a file system may report a failed write only at this point.
  if (!marker.close()) return fail(filesystem_error());
  return {};
}

std::vector<SttModelStatus> list_stt_model_status(const SttCatalog& catalog,
                                                  const fs::path& data_root,
                                                  ModelCheckCache& checks) {
  const auto marked = read_active_stt_model(catalog, data_root);
  std::vector<SttModelStatus> list;
  list.reserve(catalog.size());
  for (const SttModel& model : catalog) {
    const bool installed = is_stt_model_installed(data_root, model);
    // An empty marked equals no id, so without a valid marker no model is active and nothing is
    // hashed.
    const bool marked_installed = installed && marked == model.id;
    // Only the model a transcription would load is hashed; the others are checked when chosen.
    const bool damaged =
        marked_installed && !checks.verify(stt_models_dir(data_root) / model.file_name, model);
    // A failed check of either kind, another digest or a file that cannot be read, shows as
    // damaged and therefore not active.
    list.push_back(SttModelStatus{model.id, model.file_name, model.size_bytes, installed,
                                  marked_installed && !damaged, model.multilingual, damaged});
  }
  return list;
}

Result<void> remove_stt_model_files(const SttCatalog& catalog, const fs::path& data_root,
                                    std::string_view id) {
  auto model = find_stt_model(catalog, id);
  if (!model) return fail(model.error());
  const fs::path folder = stt_models_dir(data_root);
  if (auto removed = delete_if_present(folder / model->file_name); !removed) return removed;
  // Added to the full file name, as in "ggml-small-q5_1.bin.part".
  for (const char* unfinished : {".part", ".whole.part"}) {
    if (auto removed = delete_if_present(folder / (model->file_name + unfinished)); !removed) {
      return removed;
    }
  }
  // Compares the trimmed id, so a marker with a line end still counts, and another model's marker
  // is left alone.
  if (read_active_stt_model(catalog, data_root) == model->id) {
    if (auto removed = delete_if_present(marker_path(data_root)); !removed) return removed;
  }
  return {};
}

void settle_model_downloads(const SttCatalog& catalog, const fs::path& data_root) {
  const fs::path folder = stt_models_dir(data_root);
  for (const SttModel& model : catalog) {
    const fs::path whole = folder / (model.file_name + ".whole.part");
    struct stat info {};
    // lstat describes a link itself, so a link whose target is gone is still found and removed.
    // Folders are skipped, as unlink is not meant for them.
    if (::lstat(whole.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    ::unlink(whole.c_str());  // a link goes, never what it points at
  }
}

std::string serialize_stt_model_list(const std::vector<SttModelStatus>& list) {
  json::Writer w;
  w.begin_array();
  for (const SttModelStatus& s : list) {
    w.begin_object()
        .member("id", s.id)
        .member("fileName", s.file_name)
        .member("byteSize", s.byte_size)
        .member("installed", s.installed)
        .member("active", s.active)
        .member("multilingual", s.multilingual)
        .member("damaged", s.damaged)
        .end_object();
  }
  w.end_array();
  return w.take();
}

}  // namespace quorlen::whisper
