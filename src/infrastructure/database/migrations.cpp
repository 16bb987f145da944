/*
 * Holds the SQL scripts that build the store's schema and pairs each with its version number in
 * one table. They form a chain: later scripts add columns to tables that earlier ones create, or
 * copy rows out of them, so they work only in ascending order. The scripts are raw string
 * literals, so spaces, blank lines and SQL comments between the delimiters are part of the text
 * and of its digest. Notes for maintainers therefore belong outside the literals.
 */
#include "infrastructure/database/migrations.h"

namespace quorlen::database {

namespace {

constexpr std::string_view kVersion1 = R"sql(PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  project_type TEXT NOT NULL CHECK (project_type IN ('tts_document','stt_live','stt_import')),
  title TEXT NOT NULL CHECK (length(title) BETWEEN 1 AND 200),
  status TEXT NOT NULL CHECK (status IN ('active','archived','trashed')),
  locale TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_projects_status_updated ON projects(status, updated_at DESC);

CREATE TABLE IF NOT EXISTS documents (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL UNIQUE REFERENCES projects(id) ON DELETE CASCADE,
  original_text TEXT NOT NULL,
  normalized_text TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision > 0),
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS tts_blocks (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position >= 0),
  text TEXT NOT NULL,
  engine_id TEXT NOT NULL,
  voice_id TEXT NOT NULL,
  settings_json TEXT NOT NULL,
  UNIQUE(project_id, position)
);

CREATE TABLE IF NOT EXISTS stt_sessions (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  source_kind TEXT NOT NULL CHECK (source_kind IN ('live','import')),
  locale TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('ready','recording','paused','recoverable','completed','failed','cancelled')),
  recovery_manifest_path TEXT,
  raw_recording_enabled INTEGER NOT NULL CHECK (raw_recording_enabled IN (0,1)),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS transcript_segments (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES stt_sessions(id) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position >= 0),
  start_ms INTEGER NOT NULL CHECK (start_ms >= 0),
  end_ms INTEGER NOT NULL CHECK (end_ms >= start_ms),
  original_text TEXT NOT NULL,
  edited_text TEXT NOT NULL,
  confidence REAL CHECK (confidence IS NULL OR (confidence >= 0 AND confidence <= 1)),
  speaker_label TEXT,
  uncertain INTEGER NOT NULL DEFAULT 0 CHECK (uncertain IN (0,1)),
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision > 0),
  UNIQUE(session_id, position)
);
CREATE INDEX IF NOT EXISTS idx_segments_session_position ON transcript_segments(session_id, position);

CREATE TABLE IF NOT EXISTS media_assets (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL,
  media_kind TEXT NOT NULL,
  byte_size INTEGER NOT NULL CHECK (byte_size >= 0),
  sha256 TEXT NOT NULL,
  metadata_json TEXT NOT NULL,
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS engine_profiles (
  id TEXT PRIMARY KEY,
  engine_id TEXT NOT NULL,
  label TEXT NOT NULL,
  region TEXT,
  credential_reference TEXT,
  enabled INTEGER NOT NULL DEFAULT 0 CHECK (enabled IN (0,1)),
  last_tested_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS voice_snapshots (
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL,
  engine_id TEXT NOT NULL,
  voice_id TEXT NOT NULL,
  metadata_json TEXT NOT NULL,
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS pronunciations (
  id TEXT PRIMARY KEY,
  source TEXT NOT NULL CHECK (length(source) BETWEEN 1 AND 500),
  replacement TEXT NOT NULL CHECK (length(replacement) BETWEEN 1 AND 500),
  scope TEXT NOT NULL CHECK (scope IN ('global','project')),
  project_id TEXT REFERENCES projects(id) ON DELETE CASCADE,
  locale TEXT,
  engine_id TEXT,
  case_sensitive INTEGER NOT NULL CHECK (case_sensitive IN (0,1)),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS jobs (
  id TEXT PRIMARY KEY,
  project_id TEXT REFERENCES projects(id) ON DELETE SET NULL,
  label TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('tts_synthesis','stt_transcription','export','backup')),
  status TEXT NOT NULL CHECK (status IN ('queued','running','completed','failed','cancelled')),
  engine_location TEXT NOT NULL CHECK (engine_location IN ('local','cloud')),
  completed_units INTEGER NOT NULL DEFAULT 0 CHECK (completed_units >= 0),
  total_units INTEGER NOT NULL DEFAULT 0 CHECK (total_units >= 0),
  retry_count INTEGER NOT NULL DEFAULT 0 CHECK (retry_count >= 0),
  error_code TEXT,
  retryable INTEGER NOT NULL DEFAULT 0 CHECK (retryable IN (0,1)),
  effective_settings_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_jobs_status_updated ON jobs(status, updated_at DESC);

CREATE TABLE IF NOT EXISTS job_artifacts (
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  artifact_kind TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  byte_size INTEGER NOT NULL CHECK (byte_size >= 0),
  sha256 TEXT,
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS exports (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  job_id TEXT REFERENCES jobs(id) ON DELETE SET NULL,
  format TEXT NOT NULL,
  settings_json TEXT NOT NULL,
  final_path TEXT NOT NULL,
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS history_events (
  id TEXT PRIMARY KEY,
  event_type TEXT NOT NULL,
  entity_id TEXT,
  safe_metadata_json TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_history_created ON history_events(created_at DESC);

)sql";

// Each of the three tables is keyed by job_id, so a job has at most one input, one queue row and
// one hidden mark, and they go when the job is deleted. The closing INSERT gives jobs that already
// exist a place in the queue: rowids 1, 2 and 5 become positions 1, 2 and 5. Gaps do no harm, as
// only the order counts, and positions are not unique. OR IGNORE keeps a queue row that is already
// there. The payload limit counts characters, not bytes; the minimum of 2 just admits "{}".
constexpr std::string_view kVersion2 = R"sql(CREATE TABLE IF NOT EXISTS job_inputs (
  job_id TEXT PRIMARY KEY REFERENCES jobs(id) ON DELETE CASCADE,
  payload_version INTEGER NOT NULL DEFAULT 1 CHECK (payload_version = 1),
  payload_json TEXT NOT NULL CHECK (length(payload_json) BETWEEN 2 AND 4500000),
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS job_queue_order (
  job_id TEXT PRIMARY KEY REFERENCES jobs(id) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position >= 0),
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_job_queue_order_position
  ON job_queue_order(position, updated_at);

CREATE TABLE IF NOT EXISTS hidden_jobs (
  job_id TEXT PRIMARY KEY REFERENCES jobs(id) ON DELETE CASCADE,
  hidden_at INTEGER NOT NULL
);

INSERT OR IGNORE INTO job_queue_order(job_id, position, updated_at)
SELECT id, rowid, updated_at FROM jobs;
)sql";

// ALTER TABLE ADD COLUMN has no IF NOT EXISTS in SQLite, so unlike the first two scripts this one
// fails on a second run with a duplicate column. A NOT NULL column added to a filled table needs a
// default, hence 0 for elapsed_ms; media_asset_id must default to NULL because it has a foreign
// key. A segment with deleted_at set is still a row, so UNIQUE(session_id, position) from version
// 1 keeps counting it: one marked at position 4 still blocks a new segment at 4.
constexpr std::string_view kVersion3 = R"sql(ALTER TABLE stt_sessions ADD COLUMN engine_id TEXT;
ALTER TABLE stt_sessions ADD COLUMN input_device_id TEXT;
ALTER TABLE stt_sessions ADD COLUMN elapsed_ms INTEGER NOT NULL DEFAULT 0 CHECK (elapsed_ms >= 0);
ALTER TABLE stt_sessions ADD COLUMN started_at INTEGER;
ALTER TABLE stt_sessions ADD COLUMN ended_at INTEGER;
ALTER TABLE stt_sessions ADD COLUMN last_error_code TEXT;
ALTER TABLE stt_sessions ADD COLUMN media_asset_id TEXT REFERENCES media_assets(id) ON DELETE SET NULL;

ALTER TABLE transcript_segments ADD COLUMN deleted_at INTEGER;

CREATE INDEX IF NOT EXISTS idx_stt_sessions_project_updated
  ON stt_sessions(project_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_segments_session_time
  ON transcript_segments(session_id, start_ms, end_ms);

CREATE TABLE IF NOT EXISTS transcript_revisions (
  id TEXT PRIMARY KEY,
  segment_id TEXT NOT NULL REFERENCES transcript_segments(id) ON DELETE CASCADE,
  revision INTEGER NOT NULL CHECK (revision > 0),
  edited_text TEXT NOT NULL,
  speaker_label TEXT,
  uncertain INTEGER NOT NULL CHECK (uncertain IN (0,1)),
  created_at INTEGER NOT NULL,
  UNIQUE(segment_id, revision)
);

CREATE TABLE IF NOT EXISTS stt_session_notes (
  session_id TEXT PRIMARY KEY REFERENCES stt_sessions(id) ON DELETE CASCADE,
  notes TEXT NOT NULL CHECK (length(notes) <= 10000),
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS stt_bookmarks (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES stt_sessions(id) ON DELETE CASCADE,
  position_ms INTEGER NOT NULL CHECK (position_ms >= 0),
  label TEXT NOT NULL CHECK (length(label) BETWEEN 1 AND 200),
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_stt_bookmarks_session_position
  ON stt_bookmarks(session_id, position_ms);
)sql";

// The new profile columns allow NULL, which is what existing profiles get. provider_id refers to
// engine_profiles.id, not to its engine_id, and is the primary key: a profile has at most one
// cached voice list, a newer one has to replace it, and deleting the profile removes it. The
// schema does not drop a row once expires_at has passed; the index only makes finding such rows
// cheap.
constexpr std::string_view kVersion4 = R"sql(ALTER TABLE engine_profiles ADD COLUMN endpoint TEXT;
ALTER TABLE engine_profiles ADD COLUMN routing_project TEXT;
ALTER TABLE engine_profiles ADD COLUMN routing_organization TEXT;
ALTER TABLE engine_profiles ADD COLUMN acknowledged_at INTEGER;

CREATE TABLE IF NOT EXISTS provider_voice_cache (
  provider_id TEXT PRIMARY KEY REFERENCES engine_profiles(id) ON DELETE CASCADE,
  voices_json TEXT NOT NULL CHECK (length(voices_json) BETWEEN 2 AND 2000000),
  expires_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_provider_voice_cache_expiry
  ON provider_voice_cache(expires_at);
)sql";

// Existing sessions become 1 requested speaker, 0 detected and 'disabled', values that satisfy the
// new CHECKs. Detected may be 0, but speaker rows are numbered from 1. The key is the pair of
// session and index, so speaker 1 can occur in many sessions but once in each. The limit of 10
// stands in four CHECKs, for both counts, speaker_index and color_index, and these have to agree
// if it ever changes.
constexpr std::string_view kVersion5 =
    R"sql(ALTER TABLE stt_sessions ADD COLUMN requested_speaker_count INTEGER NOT NULL DEFAULT 1 CHECK (requested_speaker_count BETWEEN 1 AND 10);
ALTER TABLE stt_sessions ADD COLUMN detected_speaker_count INTEGER NOT NULL DEFAULT 0 CHECK (detected_speaker_count BETWEEN 0 AND 10);
ALTER TABLE stt_sessions ADD COLUMN diarization_state TEXT NOT NULL DEFAULT 'disabled' CHECK (diarization_state IN ('disabled','pending','running','completed','failed'));
ALTER TABLE stt_sessions ADD COLUMN diarization_error_code TEXT;

CREATE TABLE IF NOT EXISTS stt_speakers (
  session_id TEXT NOT NULL REFERENCES stt_sessions(id) ON DELETE CASCADE,
  speaker_index INTEGER NOT NULL CHECK (speaker_index BETWEEN 1 AND 10),
  display_name TEXT NOT NULL CHECK (length(display_name) BETWEEN 1 AND 100),
  color_index INTEGER NOT NULL CHECK (color_index BETWEEN 1 AND 10),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY(session_id, speaker_index)
);
)sql";

// Where an export's file lies with the links of its folder resolved, as they
// were when it was written; NULL in rows written before.
constexpr std::string_view kVersion6 = R"sql(ALTER TABLE exports ADD COLUMN real_path TEXT;
)sql";

}  // namespace

// A new version needs its script, an entry at the end and a higher count both here and in the
// header. If the count grows without an entry, the code still compiles and the last element is
// version 0 with an empty script. The views point into string literals, which live as long as the
// program. Including the header matters: its extern declaration gives this const object external
// linkage, which a const at namespace scope lacks by default.
const std::array<Migration, 6> MIGRATIONS = {{
    {1, kVersion1},
    {2, kVersion2},
    {3, kVersion3},
    {4, kVersion4},
    {5, kVersion5},
    {6, kVersion6},
}};

}  // namespace quorlen::database
