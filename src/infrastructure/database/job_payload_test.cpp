/*
 * Checks that a job put in by enqueue_synthesis_job comes back equal from load_job_payload, also
 * after the database is reopened, and that a failed enqueue leaves no rows. The remaining tests
 * look at the reader alone: they store handwritten payloads and fix which forms load and which are
 * refused. The fixture supplies the database and the query shortcuts.
 */
#include "infrastructure/database/job_payload.h"

#include <gtest/gtest.h>

#include "infrastructure/database/store_test_fixture.h"

namespace quorlen::database {
namespace {

class JobPayloadTest : public testing::StoreTest {
 protected:
  // The 99 and 42 are there to be noticed: they would show up in the stored job if the enqueue
  // copied them.
  static JobSummary summary(const std::string& id) {
    JobSummary s;
    s.id = id;
    s.project_id = std::nullopt;
    s.label = "Chapter 1";
    s.kind = JobKind::kTtsSynthesis;
    s.status = JobStatus::kQueued;
    s.engine_location = EngineLocation::kCloud;
    s.total_units = 4;
    s.updated_at = 1234;
    s.retry_count = 99;     // not used by the enqueue
    s.queue_position = 42;  // not used by the enqueue
    return s;
  }

  // The text mixes quotes, a backslash, a line break, a tab, a control byte and Chinese
  // characters, which must be escaped or carried as UTF-8 to come back equal. A volume of 0.8 has
  // no exact binary form, so it must be written with enough digits to read back as the same float.
  static SynthesisRequest request() {
    SynthesisRequest r;
    r.project_id = "p1";
    r.text = "He said \"ok\" \\ then\nleft\t\x01 — 你好";
    r.voice_id = "en-US-Ava";
    r.engine_id = "azure";
    r.cloud_acknowledged = true;
    r.rate = 1.25f;
    r.pitch = -0.5f;
    r.volume = 0.8f;
    r.word_pause_ms = 120;
    r.output_format = AudioFormat::kOgg;
    r.style = "cheerful";
    r.text_effects.push_back({0, 2, TtsTextEffectKind::kEmphasis, "strong", std::nullopt});
    return r;
  }

  // Writes the rows by plain SQL, so a test can store payloads that the enqueue would not produce.
  // A failed assertion in here ends this helper, not the calling test.
  void store_payload(const std::string& job_id, const std::string& payload) {
    exec(
        "INSERT INTO jobs(id, label, kind, status, engine_location, effective_settings_json, "
        "created_at, updated_at) VALUES ('" +
        job_id + "', 'x', 'tts_synthesis', 'queued', 'local', '{}', 1, 1)");
    auto guard = lock_database(db());
    ASSERT_TRUE(guard.has_value());
    auto done = (*guard)->execute(
        "INSERT INTO job_inputs(job_id, payload_version, payload_json, created_at) VALUES (?1, "
        "1, ?2, 1)",
        job_id, payload);
    ASSERT_TRUE(done.has_value());
  }
};

TEST_F(JobPayloadTest, EnqueueStoresJobPayloadPositionAndEvent) {
  ASSERT_TRUE(enqueue_synthesis_job(db(), summary("j1"), R"({"chunkCount":1})", request()));
  auto job = get_job_summary(db(), "j1");
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->status, JobStatus::kQueued);
  EXPECT_EQ(job->retry_count, 0);
  EXPECT_EQ(job->queue_position, 0);
  EXPECT_EQ(job->total_units, 4);
  EXPECT_EQ(job->updated_at, 1234);
  EXPECT_EQ(text("SELECT effective_settings_json FROM jobs WHERE id = 'j1'"),
            R"({"chunkCount":1})");
  EXPECT_EQ(count("SELECT created_at FROM jobs WHERE id = 'j1'"), 1234);
  EXPECT_EQ(count("SELECT payload_version FROM job_inputs WHERE job_id = 'j1'"), 1);
  EXPECT_EQ(text("SELECT safe_metadata_json FROM history_events WHERE event_type = "
                 "'job_queued' AND entity_id = 'j1'"),
            R"({"kind":"tts_synthesis","location":"cloud"})");
  auto stored = text("SELECT payload_json FROM job_inputs WHERE job_id = 'j1'");
  ASSERT_TRUE(stored.has_value());
  // Comparing the start of the text fixes the member order of the written form, although the
  // reader takes kind and request in either order.
  EXPECT_TRUE(stored->starts_with(R"({"kind":"tts_synthesis","request":{"projectId":"p1",)"));

  // Positions only grow, finished jobs included.
  exec("UPDATE jobs SET status = 'completed' WHERE id = 'j1'");
  ASSERT_TRUE(enqueue_synthesis_job(db(), summary("j2"), "{}", request()));
  // The queue row of the finished j1 still holds position 0, so the maximum plus one gives 1.
  EXPECT_EQ(get_job_summary(db(), "j2")->queue_position, 1);
}

TEST_F(JobPayloadTest, PayloadSurvivesCloseAndReopen) {
  // Sets just three fields, so the trip through storage is also made with everything else at its
  // default.
  SynthesisRequest plain;
  plain.project_id = "p";
  plain.text = "t";
  plain.voice_id = "v";
  ASSERT_TRUE(enqueue_synthesis_job(db(), summary("j1"), "{}", request()));
  ASSERT_TRUE(enqueue_synthesis_job(db(), summary("j2"), "{}", plain));
  reopen();
  auto loaded = load_job_payload(db(), "j1");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().code;
  EXPECT_EQ(loaded->kind, DurableJobKind::kTtsSynthesis);
  EXPECT_EQ(loaded->request, request());
  auto second = load_job_payload(db(), "j2");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->request, plain);
  auto stored = text("SELECT payload_json FROM job_inputs WHERE job_id = 'j2'");
  // Unset options are written out as null and the absent effects as an empty list, rather than
  // being left out.
  EXPECT_NE(stored->find(R"("style":null,"styleDegree":1.0,"emphasis":"none","voiceEffect":null,)"
                         R"("textEffects":[]}})"),
            std::string::npos)
      << *stored;
}

// The event is the last write of the enqueue. When it fails, the job, payload and queue rows have
// already been inserted, so the zero counts show that the transaction took them back.
TEST_F(JobPayloadTest, EnqueueLeavesNothingWhenItsEventFails) {
  break_history();
  auto failed = enqueue_synthesis_job(db(), summary("j1"), "{}", request());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_inputs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_queue_order"), 0);
}

TEST_F(JobPayloadTest, EnqueueRefusesTextThatIsNotUtf8) {
  SynthesisRequest bad = request();
  // In UTF-8 the byte E9 opens a three-byte sequence, and no continuation bytes follow it here.
  bad.text = "caf\xe9";
  auto failed = enqueue_synthesis_job(db(), summary("j1"), "{}", bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), make_error("job_payload_invalid", "error.generic", false));
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 0);
}

TEST_F(JobPayloadTest, LoadsEveryAcceptedFormAndRefusesTheRest) {
  const std::string r = R"({"projectId":"p","text":"t","voiceId":"v","rate":1,"pitch":0,)"
                        R"("volume":1,"outputFormat":"mp3"})";
  struct Case {
    std::string payload;
    bool loads;
  };
  // Member order does not matter, unknown members are skipped, and an array of kind and request
  // reads like the object. A missing or repeated kind, a different kind, an incomplete request and
  // text after the value are refused.
  const Case cases[] = {
      {R"({"kind":"tts_synthesis","request":)" + r + "}", true},
      {R"({"request":)" + r + R"(,"kind":"tts_synthesis"})", true},
      {R"({"extra":[1],"kind":"tts_synthesis","request":)" + r + R"(,"more":null})", true},
      {R"(["tts_synthesis",)" + r + "]", true},
      {R"({"kind":"stt_transcription","request":)" + r + "}", false},
      {R"({"request":)" + r + "}", false},
      {R"({"kind":"tts_synthesis"})", false},
      {R"({"kind":"tts_synthesis","kind":"tts_synthesis","request":)" + r + "}", false},
      {R"({"kind":"tts_synthesis","request":{"projectId":"p","text":"t"}})", false},
      {R"({"kind":"tts_synthesis","request":)" + r + "} []", false},
      {"not json", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // The rows of earlier cases stay in the database, so each payload needs a job id of its own.
    const std::string id = "job" + std::to_string(n++);
    store_payload(id, c.payload);
    auto loaded = load_job_payload(db(), id);
    if (c.loads) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().code;
      EXPECT_EQ(loaded->request.output_format, AudioFormat::kMp3);
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error(), make_error("job_payload_invalid", "error.generic", false));
    }
  }
}

// The job row exists but has no input row. The lookup reads job_inputs alone, and its code tells
// an absent payload from an unreadable one.
TEST_F(JobPayloadTest, MissingPayloadRow) {
  exec(
      "INSERT INTO jobs(id, label, kind, status, engine_location, effective_settings_json, "
      "created_at, updated_at) VALUES ('j1', 'x', 'tts_synthesis', 'queued', 'local', '{}', 1, "
      "1)");
  auto loaded = load_job_payload(db(), "j1");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), make_error("job_payload_missing", "error.generic", false));
}

TEST_F(JobPayloadTest, StoredRequestFieldRules) {
  // Ends with a comma inside the open request object, so each tail goes on with a member and
  // closes both objects.
  const std::string head = R"({"kind":"tts_synthesis","request":{"projectId":"p","text":"t",)"
                           R"("voiceId":"v",)";
  struct Case {
    std::string request_tail;  // the rest of the request object and the payload's end
    bool loads;
  };
  // Null counts as unset for style and voiceEffect, but textEffects and locale refuse it. The word
  // pause takes neither a fraction nor a negative number, and a quoted rate is refused. After the
  // payload, blanks are accepted and other text is not.
  const Case cases[] = {
      {R"("rate":1,"pitch":0,"volume":1}})", true},
      {R"("rate":2,"pitch":0,"volume":1,"someFutureKey":[1,{"a":null}]}})", true},
      {R"("rate":1,"rate":1,"pitch":0,"volume":1}})", false},
      {R"("rate":1,"pitch":0,"volume":1,"wordPauseMs":2.5}})", false},
      {R"("rate":1,"pitch":0,"volume":1,"wordPauseMs":-1}})", false},
      {R"("rate":1,"pitch":0,"volume":1,"style":null,"voiceEffect":null}})", true},
      {R"("rate":1,"pitch":0,"volume":1,"textEffects":null}})", false},
      {R"("rate":1,"pitch":0,"volume":1,"locale":null}})", false},
      {R"("rate":"1","pitch":0,"volume":1}})", false},
      {R"("rate":1,"pitch":0,"volume":1}} x)", false},
      {R"("rate":1,"pitch":0,"volume":1}}  )"
       "\n",
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_tail);
    const std::string id = "rule" + std::to_string(n++);
    store_payload(id, head + c.request_tail);
    auto loaded = load_job_payload(db(), id);
    ASSERT_EQ(loaded.has_value(), c.loads);
    if (!c.loads) {
      EXPECT_EQ(loaded.error(), make_error("job_payload_invalid", "error.generic", false));
    }
  }
  // The defaults of a minimal request, and an integer rate read as a float.
  store_payload("minimal", head + R"("rate":2,"pitch":0,"volume":1}})");
  auto minimal = load_job_payload(db(), "minimal");
  ASSERT_TRUE(minimal.has_value());
  // Starts from the type's own defaults and sets what the payload gives. Pitch is left alone
  // although the payload holds 0, so the comparison also relies on 0 being its default.
  SynthesisRequest expected;
  expected.project_id = "p";
  expected.text = "t";
  expected.voice_id = "v";
  expected.rate = 2.0f;
  expected.volume = 1.0f;
  EXPECT_EQ(minimal->request, expected);
  EXPECT_EQ(minimal->request.locale, "en");
  EXPECT_EQ(minimal->request.style_degree, 1.0f);
  EXPECT_FALSE(minimal->request.style.has_value());
}

}  // namespace
}  // namespace quorlen::database
