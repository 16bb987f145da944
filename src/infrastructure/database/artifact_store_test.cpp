/*
 * Checks the artifact store's queries against a real SQLite schema, reading results back through
 * the store's functions or with plain SQL. The fixture's helpers write job and artifact rows
 * directly, so a test can set up states such as a cancelled job that still has an artifact. Rows
 * build on each other: project p1 first, then a job in it, then the job's artifacts.
 */
#include "infrastructure/database/artifact_store.h"

#include <gtest/gtest.h>

#include "infrastructure/database/store_test_fixture.h"

namespace quorlen::database {
namespace {

class ArtifactStoreTest : public testing::StoreTest {
 protected:
  // The arguments are pasted into the SQL text, so they must hold no single quote.
  void add_job(const std::string& id, const std::string& status) {
    exec(
        "INSERT INTO jobs(id, project_id, label, kind, status, engine_location, "
        "effective_settings_json, created_at, updated_at) VALUES ('" +
        id + "', 'p1', 'L', 'tts_synthesis', '" + status + "', 'local', '{}', 1, 1)");
  }
  void add_artifact(const std::string& id, const std::string& job_id,
                    const std::string& kind = "audio") {
    exec(
        "INSERT INTO job_artifacts(id, job_id, artifact_kind, relative_path, byte_size, sha256, "
        "created_at) VALUES ('" +
        id + "', '" + job_id + "', '" + kind + "', 'projects/p1/generated/" + job_id +
        ".wav', 44, 'ab', 7)");
  }
};

TEST_F(ArtifactStoreTest, FindsOnlyAudioOfCompletedJobs) {
  insert_project("p1");
  add_job("done", "completed");
  add_job("cancelled", "cancelled");
  // Each refused id fails for its own reason: a2 has a cancelled job, a3 is a waveform of a
  // completed job, and "nope" has no row.
  add_artifact("a1", "done");
  add_artifact("a2", "cancelled");
  add_artifact("a3", "done", "waveform");

  auto found = get_audio_artifact(db(), "a1");
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (AudioArtifact{"a1", "done", std::string("p1"),
                                   "projects/p1/generated/done.wav", 44, 7}));
  for (const char* missing : {"a2", "a3", "nope"}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(get_audio_artifact(db(), missing).error(), validation_error("artifact"));
  }
}

TEST_F(ArtifactStoreTest, ArtifactOfAJobWithoutProjectHasNoProjectId) {
  insert_project("p1");
  add_job("done", "completed");
  add_artifact("a1", "done");
  // The job and its artifact must outlive their project for the lookup below to succeed.
  exec("DELETE FROM projects");
  auto found = get_audio_artifact(db(), "a1");
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->project_id.has_value());
}

TEST_F(ArtifactStoreTest, ExportRecordAcceptsOnlyTheFiveFormatNames) {
  insert_project("p1");
  add_job("done", "completed");
  for (const char* format : {"wav", "mp3", "mp4", "ogg", "webm"}) {
    SCOPED_TRACE(format);
    EXPECT_TRUE(
        insert_export_record(db(), "p1", "done", "/tmp/out", "/tmp/out", format).has_value());
  }
  // "WAV" shows that the match is case-sensitive.
  for (const char* format : {"WAV", "m4a", ""}) {
    SCOPED_TRACE(format);
    EXPECT_EQ(insert_export_record(db(), "p1", "done", "/tmp/out", "/tmp/out", format).error(),
              validation_error("export_format"));
  }
  // Counted after the refusals: five accepted formats give five rows, and the three refused ones
  // add none. DISTINCT also proves that exports of the same job and path get separate ids.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT id) FROM exports"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exports WHERE settings_json = '{}' AND "
                  "final_path = '/tmp/out' AND job_id = 'done'"),
            5);
}

TEST_F(ArtifactStoreTest, VoiceSnapshotMetadataIsSortedWithNullsAndEmptyLists) {
  VoiceSummary voice;
  voice.id = "v1";
  voice.display_name = "Ava \"A\"";
  voice.language = "en-US";
  voice.engine_id = "azure";
  voice.location = "cloud";
  voice.styles = {"cheerful", "sad"};
  voice.supports_emphasis = true;
  ASSERT_TRUE(insert_voice_snapshot(db(), "job-1", voice).has_value());
  // The text is compared whole, so key order and spacing count. The unset gender and quality
  // become null, while location and supports_emphasis, though set above, are left out.
  EXPECT_EQ(text("SELECT metadata_json FROM voice_snapshots"),
            R"({"displayName":"Ava \"A\"","effects":[],"gender":null,"language":"en-US",)"
            R"("languages":[],"quality":null,"styles":["cheerful","sad"]})");
  EXPECT_EQ(text("SELECT job_id || ' ' || engine_id || ' ' || voice_id FROM voice_snapshots"),
            "job-1 azure v1");
}

}  // namespace
}  // namespace quorlen::database
