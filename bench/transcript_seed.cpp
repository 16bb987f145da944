/*
 * Fills an open store with the project, session and segment rows that a transcript benchmark
 * reads. The database lock is held for the whole call, and one prepared insert is bound and run
 * again for each segment. The first failed check ends the process.
 */
#include "transcript_seed.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorlen::bench {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "seeding the store: %s failed\n", what);
    std::exit(1);
  }
}

}  // namespace

void seed_transcript(database::Database& db, int segments) {
  auto guard = database::lock_database(db);
  check(guard.has_value(), "lock");
  database::Connection& conn = **guard;
  check(conn.execute_batch(
                "INSERT INTO projects(id, project_type, title, status, locale, created_at, "
                "updated_at) VALUES ('p1', 'stt_import', 'Bench', 'active', 'en', 1, 1);"
                "INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, "
                "raw_recording_enabled, created_at, updated_at) VALUES ('s1', 'p1', 'import', "
                "'en', 'completed', 0, 1, 1);")
            .has_value(),
        "seed session");
  // One commit covers all the segments, which spares a commit for each row.
  auto tx = database::begin_transaction(conn);
  check(tx.has_value(), "begin");
  auto stmt = conn.prepare(
      "INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, "
      "original_text, edited_text, confidence, speaker_label) "
      "VALUES (?1, 's1', ?2, ?3, ?4, ?5, ?5, 0.875, 'Speaker 1')");
  check(stmt.has_value(), "prepare insert");
  for (int i = 0; i < segments; ++i) {
    // For i = 7 the prefix is 10 characters long, so the padding starts at 'k' and cycles through
    // the alphabet up to 80.
    std::string text = "segment " + std::to_string(i) + " ";
    while (text.size() < 80) text += static_cast<char>('a' + text.size() % 26);
    // SQLite refuses new bindings on a stepped statement until it is reset.
    stmt->reset();
    // Segment 2 runs from 2000 to 2900 ms; widening i before the multiplication keeps a large i
    // from overflowing int.
    stmt->bind(1, "seg-" + std::to_string(i))
        .bind(2, std::int64_t{i})
        .bind(3, std::int64_t{i} * 1000)
        .bind(4, std::int64_t{i} * 1000 + 900)
        .bind(5, text);
    check(stmt->run().has_value(), "insert");
  }
  check(tx->commit().has_value(), "commit");
}

}  // namespace quorlen::bench
