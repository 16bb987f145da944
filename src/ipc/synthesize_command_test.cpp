/*
 * Exercises synthesize over a real store in a temporary folder, with a fake speech tool, a
 * loopback provider, an in-memory keychain and a clock the tests set. A test shapes a request with
 * one of the builders, passes it through run, then compares the stored rows, the emitted events
 * and the worker flag with the expected outcome. Azure cases need connect_azure first, which
 * stores the profile and the voice list that the checks read. Queued work does not run until
 * run_queued is called, so rows can be inspected while a job is still queued.
 */
#include "ipc/synthesize_command.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/testing/manual_app_handle.h"
#include "infrastructure/database/engine_profile_store.h"
#include "ipc/pronunciation_commands.h"
#include "ipc/testing/speech_fixture.h"

namespace quorlen::ipc {
namespace {

using Kind = TtsTextEffectKind;
using testing::field_of;

// Sets no engine, so the checks have to fill it in. The voice is the Alex of the fake tool's
// listing. Tests change single fields of this request to isolate one rule.
SynthesisRequest minimal_request(std::string text = "Hello there.") {
  SynthesisRequest r;
  r.project_id = "p1";
  r.text = std::move(text);
  r.voice_id = "macos-native-tts:Alex";
  r.rate = 1.0f;
  r.pitch = 0.0f;
  r.volume = 1.0f;
  return r;
}

// emphasis is the one capability that varies, because it decides whether a span's emphasis is
// stored with the prefix local: for a voice that has none of its own. The single style and effect
// are the ones full_request asks for.
VoiceSummary azure_voice(std::string name, bool emphasis) {
  VoiceSummary voice;
  voice.id = "azure:" + name;
  voice.display_name = name;
  voice.language = "en-US";
  voice.gender = "Male";
  voice.engine_id = "azure";
  voice.location = "cloud";
  voice.quality = "Neural";
  voice.languages = {"en-US"};
  voice.styles = {"cheerful"};
  voice.effects = {"eq_car"};
  voice.supports_emphasis = emphasis;
  voice.supports_say_as = true;
  voice.supports_text_effects = true;
  return voice;
}

// Every field away from its default, on a connected cloud engine whose voice
// list is cached.
SynthesisRequest full_request() {
  SynthesisRequest r;
  r.project_id = "p1";
  // "hello" occupies the range from 8 up to but not including 13, which both effects below select.
  // QL stands before it, so a rule that changes the length of QL must also move the effects.
  r.text = "QL says hello.";
  r.voice_id = "azure:en-US-GuyNeural";
  r.engine_id = "azure";
  r.cloud_acknowledged = true;
  r.locale = "en-US";
  r.selection_mode = SelectionMode::kSelectedText;
  r.rate = 1.1f;
  r.pitch = 0.25f;
  r.volume = 0.75f;
  r.word_pause_ms = 0;
  r.output_format = AudioFormat::kWav;
  r.style = "cheerful";
  r.style_degree = 1.5f;
  r.emphasis = Emphasis::kModerate;
  r.voice_effect = "eq_car";
  // "hello" is spoken by a voice without emphasis of its own.
  r.text_effects = {{8, 13, Kind::kVoice, "azure:en-US-AriaNeural", "en-US"},
                    {8, 13, Kind::kEmphasis, "strong", std::nullopt}};
  return r;
}

// Adds an active project and an app handle to the speech fixture, plus readers for the stored job.
// The handle is built on the fixture's own AppState, so what a command changes there can be
// checked through state().
class SynthesizeTest : public testing::SpeechTest {
 protected:
  SynthesizeTest() {
    add_project("p1");
    // The title differs from the Seed that add_project writes, so a job label of Story proves that
    // the label was taken from the project row.
    exec("UPDATE projects SET title = 'Story' WHERE id = 'p1'");
  }

  // Makes azure usable without a provider request: a profile with a credential, and a cached list
  // of two voices stamped past the test clock. GuyNeural has emphasis and AriaNeural lacks it, so
  // a span spoken by Aria within a Guy request reaches the local emphasis path. With acknowledged
  // false the profile's acknowledged_at stays NULL.
  void connect_azure(bool acknowledged = true) {
    connect("azure", acknowledged);
    ASSERT_TRUE(database::store_voice_cache(
        state().database_handle, "azure",
        std::vector<VoiceSummary>{azure_voice("en-US-GuyNeural", true),
                                  azure_voice("en-US-AriaNeural", false)},
        now_ + 1'000'000));
  }

  Result<std::string> run(const SynthesisRequest& request) {
    return synthesize(app_, state(), request);
  }
  // A missing row or a NULL becomes an empty string, so a failed lookup shows up as a plain
  // mismatch against the expected JSON.
  std::string payload(const std::string& job) {
    return text("SELECT payload_json FROM job_inputs WHERE job_id = '" + job + "'").value_or("");
  }
  std::string settings(const std::string& job) {
    return text("SELECT effective_settings_json FROM jobs WHERE id = '" + job + "'").value_or("");
  }
  // Parses the emitted bodies in the order the handle holds them and fails on a name other than
  // job-progress, so tests can index the result by order of emission.
  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    for (const auto& [name, body] : app_->events()) {
      EXPECT_EQ(name, "job-progress");
      out.push_back(nlohmann::json::parse(body));
    }
    return out;
  }

  // Initialized after the base constructor has made the state, which shared_state() needs.
  std::shared_ptr<app::testing::ManualAppHandle> app_ =
      std::make_shared<app::testing::ManualAppHandle>(shared_state());
};

// Pins the stored JSON byte for byte, defaults included, so a renamed key, a changed default or
// another number format fails here.
TEST_F(SynthesizeTest, MinimalRequestIsQueuedForTheSystemVoice) {
  auto job = run(minimal_request());
  ASSERT_TRUE(job.has_value()) << job.error().code;
  EXPECT_EQ(serialize_job_id(*job), R"({"jobId":")" + *job + R"("})");
  // The request left the engine unset, yet the payload names macos-native-tts: what is stored is
  // the checked request, not the one sent.
  EXPECT_EQ(payload(*job),
            R"({"kind":"tts_synthesis","request":{"projectId":"p1","text":"Hello there.",)"
            R"("voiceId":"macos-native-tts:Alex","engineId":"macos-native-tts",)"
            R"("cloudAcknowledged":false,"locale":"en","selectionMode":"entire_document",)"
            R"("rate":1.0,"pitch":0.0,"volume":1.0,"wordPauseMs":0,"outputFormat":"wav",)"
            R"("style":null,"styleDegree":1.0,"emphasis":"none","voiceEffect":null,)"
            R"("textEffects":[]}})");
  // The settings summarise instead of copying: counts replace the text and the effect list. Keys
  // are sorted, so chunkCount leads and volume ends.
  EXPECT_EQ(settings(*job),
            R"({"chunkCount":1,"emphasis":"none","engineId":"macos-native-tts","format":"wav",)"
            R"("locale":"en","location":"local","pitch":0.0,"rate":1.0,)"
            R"("selectionMode":"entire_document","style":null,"styleDegree":1.0,)"
            R"("textEffectCount":0,"voiceEffect":null,"voiceId":"macos-native-tts:Alex",)"
            R"("volume":1.0})");
  // count reads any single integer, here a timestamp that must equal the fixture clock.
  EXPECT_EQ(count("SELECT created_at FROM jobs"), now_);
  EXPECT_EQ(text("SELECT label FROM jobs"), "Story");
  EXPECT_EQ(text("SELECT engine_id || ' ' || voice_id FROM voice_snapshots WHERE job_id = '" +
                 *job + "'"),
            "macos-native-tts macos-native-tts:Alex");

  const auto progress = events();
  // One event goes out for the job. The worker flag is set by then, but the queued work has not
  // been run, so the status is still queued.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["id"], *job);
  EXPECT_EQ(progress[0]["status"], "queued");
  EXPECT_EQ(progress[0]["totalUnits"], 1);
  EXPECT_EQ(progress[0]["engineLocation"], "local");
  EXPECT_TRUE(state().job_worker_started.load());
}

TEST_F(SynthesizeTest, FullRequestIsStoredAsTheChecksLeaveIt) {
  connect_azure();
  // 2 characters become 7, so the span from 8 to 13 must be stored as 13 to 18.
  AddPronunciationRequest rule{"QL",         "Quorlen",    "global", std::nullopt,
                               std::nullopt, std::nullopt, false};
  ASSERT_TRUE(add_pronunciation(state(), rule).has_value());

  auto job = run(full_request());
  ASSERT_TRUE(job.has_value()) << job.error().code << " " << field_of(job.error());
  // The rule moved the spans by five characters; the span's voice lacks
  // emphasis, so the worker renders it.
  EXPECT_EQ(payload(*job),
            R"({"kind":"tts_synthesis","request":{"projectId":"p1","text":"Quorlen says hello.",)"
            R"("voiceId":"azure:en-US-GuyNeural","engineId":"azure","cloudAcknowledged":true,)"
            R"("locale":"en-US","selectionMode":"selected_text","rate":1.1,"pitch":0.25,)"
            R"("volume":0.75,"wordPauseMs":0,"outputFormat":"wav","style":"cheerful",)"
            R"("styleDegree":1.5,"emphasis":"moderate","voiceEffect":"eq_car","textEffects":[)"
            R"({"start":13,"end":18,"kind":"voice","value":"azure:en-US-AriaNeural",)"
            R"("voiceLocale":"en-US"},{"start":13,"end":18,"kind":"emphasis",)"
            R"("value":"local:strong","voiceLocale":null}]}})");
  // 1.1f prints as 1.1 in the payload but here as 1.100000023841858, the 32-bit value widened to a
  // double. The span cuts the 19-character text into three stretches, 0 to 13, 13 to 18 and 18 to
  // 19, which agrees with chunkCount 3. textEffectCount is 2 because both effects on that one
  // range count.
  EXPECT_EQ(settings(*job),
            R"({"chunkCount":3,"emphasis":"moderate","engineId":"azure","format":"wav",)"
            R"("locale":"en-US","location":"cloud","pitch":0.25,"rate":1.100000023841858,)"
            R"("selectionMode":"selected_text","style":"cheerful","styleDegree":1.5,)"
            R"("textEffectCount":2,"voiceEffect":"eq_car","voiceId":"azure:en-US-GuyNeural",)"
            R"("volume":0.75})");
  const auto progress = events();
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["engineLocation"], "cloud");
  // The cached voices are enough for the checks, so neither the provider nor the speech tool is
  // contacted while the job is being queued.
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_EQ(say_.runs().size(), 0u);
}

// Sends one refused request after another to the same store, then checks once at the end that none
// of them left a job, a snapshot, a history entry, an event, a provider request or a started
// worker.
TEST_F(SynthesizeTest, RefusedRequestsWriteNothing) {
  connect_azure();
  add_project("archived", "archived");
  add_project("trashed", "trashed");
  struct Case {
    const char* name;
    std::function<void(SynthesisRequest&)> change;
    const char* code;
    const char* field;
    bool voices_read;  // the speech tool was asked for its voices
  };
  // Moves a request to a connected and acknowledged azure voice, so that what a case changes
  // afterwards is the sole reason for its refusal.
  auto cloud = [](SynthesisRequest& r) {
    r.engine_id = "azure";
    r.voice_id = "azure:en-US-AriaNeural";
    r.cloud_acknowledged = true;
  };
  // voices_read also pins the order of the checks. A bad project, a bad locale or an empty voice
  // is refused before the speech tool is asked, while blank text on the system voice is refused
  // after it. A malformed project id gives the field identifier; a well-formed id without an
  // active project gives the field project.
  const Case cases[] = {
      {"archived project", [](auto& r) { r.project_id = "archived"; }, "validation_failed",
       "project", false},
      {"trashed project", [](auto& r) { r.project_id = "trashed"; }, "validation_failed", "project",
       false},
      {"missing project", [](auto& r) { r.project_id = "gone"; }, "validation_failed", "project",
       false},
      {"project id", [](auto& r) { r.project_id = "p 1"; }, "validation_failed", "identifier",
       false},
      {"locale", [](auto& r) { r.locale = "en_US"; }, "validation_failed", "locale", false},
      {"empty voice", [](auto& r) { r.voice_id.clear(); }, "validation_failed", "synthesis", false},
      {"blank text", [](auto& r) { r.text = " \n\t "; }, "validation_failed", "text", true},
      {"blank cloud text",
       [&](auto& r) {
         cloud(r);
         r.text = "   ";
       },
       "validation_failed", "text", false},
      {"pitch on the system voice", [](auto& r) { r.pitch = 0.1f; }, "validation_failed",
       "unsupported_tts_control", true},
      {"mp3 on the system voice", [](auto& r) { r.output_format = AudioFormat::kMp3; },
       "validation_failed", "unsupported_tts_feature", true},
      {"mp4 on azure",
       [&](auto& r) {
         cloud(r);
         r.output_format = AudioFormat::kMp4;
       },
       "validation_failed", "unsupported_tts_feature", false},
      {"unknown system voice", [](auto& r) { r.voice_id = "macos-native-tts:alex"; },
       "voice_not_installed", "", true},
      {"engine in capitals", [](auto& r) { r.engine_id = "Azure"; }, "validation_failed", "engine",
       false},
      {"not acknowledged",
       [&](auto& r) {
         cloud(r);
         // The profile is acknowledged here, so this shows that the request has to carry the flag
         // as well.
         r.cloud_acknowledged = false;
       },
       "cloud_acknowledgement_required", "", false},
      {"not acknowledged and no such voice",
       [&](auto& r) {
         cloud(r);
         r.cloud_acknowledged = false;
         // Two rules are broken at once and the missing voice is answered, so the voice is
         // resolved before the acknowledgement is checked.
         r.voice_id = "azure:en-US-NobodyNeural";
       },
       "voice_not_installed", "", false},
      {"provider not connected",
       [](auto& r) {
         // The test connects azure alone, so google is refused although the acknowledgement is
         // sent.
         r.engine_id = "google";
         r.voice_id = "google:en-US-A";
         r.cloud_acknowledged = true;
       },
       "provider_not_connected", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps its runs across the cases, hence a difference and not a total.
    const size_t runs_before = say_.runs().size();
    SynthesisRequest request = minimal_request();
    c.change(request);
    auto job = run(request);
    ASSERT_FALSE(job.has_value());
    EXPECT_EQ(job.error().code, c.code);
    EXPECT_EQ(field_of(job.error()), c.field);
    EXPECT_EQ(say_.runs().size(), runs_before + (c.voices_read ? 1 : 0));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM voice_snapshots"), 0);
  // Filtered by type, so history entries of other kinds do not count.
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_events WHERE event_type = 'job_queued'"), 0);
  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_FALSE(state().job_worker_started.load());
}

// Covers the half that the refusal table leaves out: there the profile is acknowledged and the
// request is not, here it is the other way round. Both are needed.
TEST_F(SynthesizeTest, AcknowledgementMustBeStoredAndSentAndPitchWithinRoundingPasses) {
  connect_azure(/*acknowledged=*/false);
  SynthesisRequest cloud = minimal_request();
  cloud.engine_id = "azure";
  cloud.voice_id = "azure:en-US-AriaNeural";
  cloud.cloud_acknowledged = true;
  auto refused = run(cloud);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "cloud_acknowledgement_required");

  SynthesisRequest near_zero = minimal_request();
  // The system voice refuses a pitch of 0.1, but a value this close to zero passes as zero, so a
  // rounding remainder does not fail a request.
  near_zero.pitch = 0.0000001f;
  EXPECT_TRUE(run(near_zero).has_value());
}

// Equal requests are not merged: each call gets its own id, queue place and event. Positions start
// at 0, and the second event reports the same 1 that its row holds.
TEST_F(SynthesizeTest, TwoIdenticalCallsQueueTwoJobsOneAfterTheOther) {
  auto first = run(minimal_request());
  auto second = run(minimal_request());
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(count("SELECT position FROM job_queue_order WHERE job_id = '" + *first + "'"), 0);
  EXPECT_EQ(count("SELECT position FROM job_queue_order WHERE job_id = '" + *second + "'"), 1);
  const auto progress = events();
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0]["id"], *first);
  EXPECT_EQ(progress[1]["id"], *second);
  EXPECT_EQ(progress[1]["queuePosition"], 1);
  // One worker was started; it speaks both in queue order.
  EXPECT_EQ(app_->run_queued(), 1);
  // Both statuses are the same, so the order in which group_concat joins the rows does not matter.
  EXPECT_EQ(text("SELECT group_concat(status) FROM jobs"), "completed,completed");
}

TEST_F(SynthesizeTest, SnapshotFailureAnswersItsErrorAndLeavesTheJobQueuedForLater) {
  // The job row is written before the snapshot, so without this table the first write succeeds and
  // the second fails. That the job is still there afterwards shows that the two are not rolled
  // back together.
  exec("DROP TABLE voice_snapshots");
  auto job = run(minimal_request());
  ASSERT_FALSE(job.has_value());
  EXPECT_EQ(job.error().code, "database_operation_failed");
  EXPECT_EQ(text("SELECT status FROM jobs"), "queued");
  EXPECT_TRUE(app_->events().empty());
  EXPECT_FALSE(state().job_worker_started.load());
}

}  // namespace
}  // namespace quorlen::ipc
