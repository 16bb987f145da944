#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"

namespace quorlen::backup {

inline constexpr std::uint64_t kManifestMaxBytes = 4194304;
inline constexpr std::uint64_t kMarkerMaxBytes = 4096;
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kMarkerFile = "pending-restore.json";
inline constexpr std::string_view kStagedPrefix = "restore-stage-";
inline constexpr std::string_view kRollbackPrefix = "restore-rollback-";

struct BackupFile {
  std::string path;  // "/"-separated, relative to the data folder
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits

  bool operator==(const BackupFile&) const = default;
};

struct BackupManifest {
  std::uint8_t format_version = 0;
  std::string app;
  std::string app_version;
  std::int64_t schema_version = 0;
  std::int64_t created_at = 0;  // Unix ms
  std::vector<BackupFile> files;
  bool credentials_included = false;

  bool operator==(const BackupManifest&) const = default;
};

struct RestoreMarker {
  std::string staged_directory;
};

// The indented form of manifest.json (two blanks a level, no final newline).
std::string serialize_backup_manifest(const BackupManifest& manifest);
// {"stagedDirectory":"<name>"}
std::string serialize_restore_marker(std::string_view staged_directory);

// The record in text, or none when it is not one: one JSON value, no nesting
// deeper than 128, the object form (unknown keys skipped, a member given twice
// refused) or the array form in member order.
std::optional<BackupManifest> parse_backup_manifest(std::string_view text);
std::optional<RestoreMarker> parse_restore_marker(std::string_view text);

// manifest.json of folder. Absent or unreadable: "filesystem_operation_failed";
// too large or not a manifest: field "backup_manifest".
Result<BackupManifest> read_backup_manifest(const std::filesystem::path& folder);
// Absent or unreadable: "filesystem_operation_failed"; too large or not a
// marker: field "restore_marker". The staged-name rule is the caller's.
Result<RestoreMarker> read_restore_marker(const std::filesystem::path& marker_file);

// The newest finished backup in the folder backups: of the folders named
// "quorlen-backup-<UTC time>-<8 hex>" (a backup gets that name only once its
// manifest is written) that hold a regular manifest.json and quorlen.sqlite3,
// the one whose name sorts last. None when there is none or backups cannot
// be read.
std::optional<std::filesystem::path> newest_finished_backup(const std::filesystem::path& backups);

// Begins with "restore-stage-" and holds neither "/" nor "\".
bool is_staged_directory_name(std::string_view name);

// The relative path's names joined with "/". A root, a leading ".", a ".." or
// a name that is not UTF-8: field "backup_path".
Result<std::string> manifest_path_string(const std::filesystem::path& relative);

}  // namespace quorlen::backup
