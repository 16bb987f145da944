/*
 * Gives transcript tests a database with one project and short ways to fill it with sessions,
 * segments and an installed model. Rows are inserted with SQL text rather than through the
 * program's own functions, so a test can start from any state, revision or deletion mark it needs.
 * Times are small fixed numbers, which makes a later change by the real clock easy to tell.
 * Sessions must be added before the segments that name them.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "infrastructure/whisper/stt_models.h"
#include "infrastructure/whisper/testing/model_files.h"
#include "ipc/testing/state_fixture.h"

namespace quorlen::ipc::testing {

// A live session as the store may hold one.
struct LiveSeed {
  std::string state = "paused";
  std::optional<std::string> engine = std::string("macos-native-stt");
  std::optional<std::string> device = std::string("system-default");
  bool raw_recording = false;
  int speakers = 1;
  std::optional<std::string> last_error = std::nullopt;
  std::string project = "p1";
};

// A state with a project "p1" and helpers that seed sessions and segments
// with raw SQL.
class TranscriptTest : public StateTest {
 protected:
  TranscriptTest() { add_project("p1"); }

  // Builds an SQL literal: no value gives NULL without quotes, and a quote inside the text is
  // doubled, so it's becomes 'it''s'.
  static std::string sql_text(const std::optional<std::string>& text) {
    if (!text) return "NULL";
    std::string quoted = "'";
    for (char c : *text) {
      quoted += c;
      if (c == '\'') quoted += '\'';
    }
    return quoted + "'";
  }

  // An import session in state, updated at updated_at.
  void add_session(const std::string& id, const std::string& state = "completed",
                   std::int64_t updated_at = 100, const std::string& project = "p1") {
    exec(
        "INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, "
        "raw_recording_enabled, created_at, updated_at, started_at) VALUES ('" +
        id + "', '" + project + "', 'import', 'en-US', '" + state + "', 0, 50, " +
        std::to_string(updated_at) + ", 50)");
  }

  // Makes "base-en-q5" the installed, active model, its file holding bytes
  // (the catalogue's entry fitted to them).
  void install_model(const std::string& bytes = "base") {
    // The catalogue is replaced before the file is written, because both the path and the active
    // model are looked up in it. The first of the three entries is the one that gets a file.
    state().stt_models = whisper::testing::catalog_for({bytes, "small", "medium"});
    whisper::testing::write_bytes(whisper::testing::model_path(data_root(), state().stt_models[0]),
                                  bytes);
    // A failed ASSERT leaves this helper but not the calling test, which goes on unless it checks
    // for fatal failures.
    ASSERT_TRUE(whisper::write_active_stt_model(state().stt_models, data_root(), "base-en-q5"));
  }

  // The diarization state follows from the speaker count: 1 gives disabled, 2 or more gives
  // pending. Timestamps are fixed at 50 for creation and start and 100 for the update.
  void add_live_session(const std::string& id, const LiveSeed& seed = {}) {
    exec(
        "INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, engine_id, "
        "input_device_id, raw_recording_enabled, last_error_code, requested_speaker_count, "
        "diarization_state, created_at, updated_at, started_at) VALUES ('" +
        id + "', '" + seed.project + "', 'live', 'en-US', '" + seed.state + "', " +
        sql_text(seed.engine) + ", " + sql_text(seed.device) + ", " +
        (seed.raw_recording ? "1" : "0") + ", " + sql_text(seed.last_error) + ", " +
        std::to_string(seed.speakers) + ", '" + (seed.speakers > 1 ? "pending" : "disabled") +
        "', 50, 100, 50)");
  }

  // One transcript row, made for designated initializers: a test names the fields it cares about
  // and the rest keep their defaults.
  struct Seg {
    std::string id;
    std::int64_t position = 0;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::string text;
    std::optional<std::string> label = std::nullopt;
    bool deleted = false;
    std::int64_t revision = 1;
    std::optional<std::string> original = std::nullopt;  // defaults to text
    std::optional<double> confidence = 0.5;
  };

  // The deletion time 7 is arbitrary; queries that look for live segments ask whether deleted_at
  // is NULL. Without an original, both text columns get the same words.
  void add_segment(const std::string& session, const Seg& s) {
    exec(
        "INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, "
        "original_text, edited_text, confidence, speaker_label, uncertain, revision, deleted_at) "
        "VALUES ('" +
        s.id + "', '" + session + "', " + std::to_string(s.position) + ", " +
        std::to_string(s.start_ms) + ", " + std::to_string(s.end_ms) + ", " +
        sql_text(s.original.value_or(s.text)) + ", " + sql_text(s.text) + ", " +
        (s.confidence ? std::to_string(*s.confidence) : std::string("NULL")) + ", " +
        sql_text(s.label) + ", 0, " + std::to_string(s.revision) + ", " +
        (s.deleted ? "7" : "NULL") + ")");
  }
};

}  // namespace quorlen::ipc::testing
