/*
 * Compares the exact text produced by the JSON writers, so a renamed key, a changed member order
 * or a different form for absent values fails a test. Compact output is collected through a small
 * helper that owns the writer, while the indented boolean member is checked on a plain string.
 * Most records come in a sparse and a filled variant, which covers both the null and the value
 * form of optional members. Field writers are wrapped in an object by the test, because they
 * produce a member and not a whole document.
 */
#include "ipc/records/response_records.h"

#include <gtest/gtest.h>

namespace quorlen::ipc {
namespace {

// Gives the callback a fresh writer and returns what it wrote, so no text or nesting carries over
// from one expectation to the next.
template <typename F>
std::string written(F&& write) {
  json::Writer out;
  write(out);
  return out.take();
}

TEST(ResponseRecords, ProjectsAndJobs) {
  // The initialisers follow the field order of ProjectSummary. The quotes in the title check that
  // text is escaped, and the enums must come out as their text forms.
  database::ProjectSummary project{
      "p1",    "Tale \"one\"", ProjectType::kSttImport, ProjectStatus::kTrashed,
      "ms-MY", 1700000000000};
  EXPECT_EQ(written([&](json::Writer& out) { serialize_project_summary(out, project); }),
            R"({"id":"p1","title":"Tale \"one\"","projectType":"stt_import",)"
            R"("status":"trashed","locale":"ms-MY","updatedAt":1700000000000})");

  // Project, kind and queue position are left at their defaults, which the expected text shows as
  // null, "tts_synthesis" and 0.
  database::JobSummary orphan;
  orphan.id = "j1";
  orphan.label = "Chapter";
  orphan.status = JobStatus::kFailed;
  orphan.engine_location = EngineLocation::kCloud;
  orphan.completed_units = 2;
  orphan.total_units = 5;
  orphan.error_code = "provider_rate_limited";
  orphan.retryable = true;
  orphan.retry_count = 1;
  orphan.updated_at = 42;
  // This job fills the gaps of the first: it has a project and a queue position, but keeps the
  // default status "queued", the default location "local" and no error code. Having two jobs also
  // checks the comma between array elements.
  database::JobSummary queued;
  queued.id = "j2";
  queued.project_id = "p1";
  queued.label = "L";
  queued.kind = JobKind::kBackup;
  queued.queue_position = 3;
  std::vector<database::JobSummary> jobs = {orphan, queued};
  EXPECT_EQ(written([&](json::Writer& out) { serialize_job_list(out, jobs); }),
            R"([{"id":"j1","projectId":null,"label":"Chapter","kind":"tts_synthesis",)"
            R"("status":"failed","engineLocation":"cloud","completedUnits":2,"totalUnits":5,)"
            R"("errorCode":"provider_rate_limited","retryable":true,"retryCount":1,)"
            R"("queuePosition":0,"updatedAt":42},)"
            R"({"id":"j2","projectId":"p1","label":"L","kind":"backup","status":"queued",)"
            R"("engineLocation":"local","completedUnits":0,"totalUnits":0,"errorCode":null,)"
            R"("retryable":false,"retryCount":0,"queuePosition":3,"updatedAt":0}])");
  // The braces become an empty span, which must still produce an array and not null.
  EXPECT_EQ(written([](json::Writer& out) { serialize_job_list(out, {}); }), "[]");
}

TEST(ResponseRecords, HistoryEvents) {
  // Has neither an entity nor metadata, so entityId is null while safeMetadata remains an empty
  // object.
  database::HistoryEvent bare{"h1", "completed_jobs_cleared", std::nullopt, {}, 7};
  // The metadata is given as b, a, B but expected as B, a, b. Byte order puts the capital first,
  // because B is 0x42 and a is 0x61.
  database::HistoryEvent tagged{
      "h2", "job_reordered", std::string("j1"), {{"b", "2"}, {"a", "1"}, {"B", "0"}}, 8};
  std::vector<database::HistoryEvent> events = {bare, tagged};
  EXPECT_EQ(written([&](json::Writer& out) {
              // The field writer starts with a key, which is only valid inside an object, so the
              // test opens and closes one around it.
              out.begin_object();
              serialize_history_field(out, "items", events);
              out.end_object();
            }),
            R"({"items":[{"id":"h1","eventType":"completed_jobs_cleared","entityId":null,)"
            R"("safeMetadata":{},"createdAt":7},{"id":"h2","eventType":"job_reordered",)"
            R"("entityId":"j1","safeMetadata":{"B":"0","a":"1","b":"2"},"createdAt":8}]})");
  // A second name shows that the key comes from the argument, and an empty list still writes the
  // member.
  EXPECT_EQ(written([](json::Writer& out) {
              out.begin_object();
              serialize_history_field(out, "recentHistory", {});
              out.end_object();
            }),
            R"({"recentHistory":[]})");
}

TEST(ResponseRecords, PronunciationEntries) {
  // A global entry leaves project, locale and engine unset, and all three must appear as null
  // instead of being left out.
  database::PronunciationEntry global{"e1",         "cat",        "dog",        "global",
                                      std::nullopt, std::nullopt, std::nullopt, false};
  database::PronunciationEntry project{"e2",
                                       "AI",
                                       "A.I.",
                                       "project",
                                       std::string("p1"),
                                       std::string("en-US"),
                                       std::string("macos-native-tts"),
                                       true};
  EXPECT_EQ(written([&](json::Writer& out) { serialize_pronunciation(out, global); }),
            R"({"id":"e1","source":"cat","replacement":"dog","scope":"global","projectId":null,)"
            R"("locale":null,"engineId":null,"caseSensitive":false})");
  // A single entry passed through the list writer covers the filled optional fields and the array
  // wrapping together.
  std::vector<database::PronunciationEntry> both = {project};
  EXPECT_EQ(written([&](json::Writer& out) {
              out.begin_object();
              serialize_pronunciations_field(out, both);
              out.end_object();
            }),
            R"({"pronunciations":[{"id":"e2","source":"AI","replacement":"A.I.",)"
            R"("scope":"project","projectId":"p1","locale":"en-US",)"
            R"("engineId":"macos-native-tts","caseSensitive":true}]})");
  EXPECT_EQ(written([&](json::Writer& out) {
              out.begin_object();
              serialize_pronunciations_field(out, {});
              out.end_object();
            }),
            R"({"pronunciations":[]})");
}

TEST(ResponseRecords, EngineProfiles) {
  // Only the ids and the label are set, so the expected text pins the defaults: flags are false
  // and optional members are null.
  database::EngineProfile fresh;
  fresh.id = fresh.engine_id = "ibm";
  fresh.label = "IBM Watson Text to Speech";
  EXPECT_EQ(written([&](json::Writer& out) { serialize_engine_profile(out, fresh); }),
            R"({"id":"ibm","provider":"ibm","label":"IBM Watson Text to Speech","region":null,)"
            R"("connected":false,"lastTestedAt":null,"credentialHint":null,"endpoint":null,)"
            R"("routingProject":null,"routingOrganization":null,"acknowledged":false})");

  // Starts from the sparse profile and sets every member that the writer puts out, so that none of
  // the null branches is taken.
  database::EngineProfile connected = fresh;
  connected.id = connected.engine_id = "azure";
  connected.label = "Azure AI Speech";
  connected.region = "westeurope";
  connected.enabled = true;
  connected.last_tested_at = 1700000000123;
  connected.credential_hint = "would-be-secret";  // only the mask may be written
  connected.endpoint = "https://e.example";
  connected.routing_project = "proj";
  connected.routing_organization = "org";
  connected.acknowledged = true;
  // Ordinary literals are used here because raw ones don't process \x escapes. The bytes E2 80 A2
  // are the UTF-8 form of a bullet, and the mask consists of four of them.
  EXPECT_EQ(written([&](json::Writer& out) { serialize_engine_profile(out, connected); }),
            "{\"id\":\"azure\",\"provider\":\"azure\",\"label\":\"Azure AI Speech\","
            "\"region\":\"westeurope\",\"connected\":true,\"lastTestedAt\":1700000000123,"
            "\"credentialHint\":\"\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\","
            "\"endpoint\":\"https://e.example\",\"routingProject\":\"proj\","
            "\"routingOrganization\":\"org\",\"acknowledged\":true}");
}

TEST(ResponseRecords, VoiceSummaries) {
  // Absent gender and quality are written as null, whereas absent lists are written as [], so a
  // reader can iterate over them without a null check.
  VoiceSummary bare;
  bare.id = "v";
  bare.display_name = "Ava";
  bare.language = "en-US";
  bare.engine_id = "macos-native-tts";
  bare.location = "local";
  EXPECT_EQ(written([&](json::Writer& out) { serialize_voice_summary(out, bare); }),
            R"({"id":"v","displayName":"Ava","language":"en-US","gender":null,)"
            R"("engineId":"macos-native-tts","location":"local","quality":null,"languages":[],)"
            R"("styles":[],"effects":[],"supportsEmphasis":false,"supportsSayAs":false,)"
            R"("supportsTextEffects":false})");
  // Copying keeps the id, name and engine, so the two expected texts differ only in the members
  // set below. The two languages must keep their given order.
  VoiceSummary full = bare;
  full.gender = "female";
  full.quality = "neural";
  full.languages = {"en-US", "de-DE"};
  full.styles = {"calm"};
  full.effects = {"eq_car"};
  full.supports_emphasis = full.supports_say_as = full.supports_text_effects = true;
  EXPECT_EQ(written([&](json::Writer& out) { serialize_voice_summary(out, full); }),
            R"({"id":"v","displayName":"Ava","language":"en-US","gender":"female",)"
            R"("engineId":"macos-native-tts","location":"local","quality":"neural",)"
            R"("languages":["en-US","de-DE"],"styles":["calm"],"effects":["eq_car"],)"
            R"("supportsEmphasis":true,"supportsSayAs":true,"supportsTextEffects":true})");
}

TEST(ResponseRecords, SmallWriters) {
  EXPECT_EQ(written([](json::Writer& out) {
              out.begin_object();
              out.member("sampleRate", 16000);
              // Follows another member on purpose: the comma before "channels" must come from the
              // writer's own state.
              serialize_channels_field(out, 2);
              out.end_object();
            }),
            R"({"sampleRate":16000,"channels":2})");
  // One text needs escaping and the other is empty. The empty one has to stay in the array as ""
  // and not be skipped.
  std::vector<std::string> texts = {"a\"b", ""};
  EXPECT_EQ(written([&](json::Writer& out) { texts_to_json_array(out, texts); }), R"(["a\"b",""])");
  EXPECT_EQ(written([](json::Writer& out) { texts_to_json_array(out, {}); }), "[]");
}

TEST(ResponseRecords, PrettyBoolMembers) {
  std::string text = "{";
  // The object holds a reference to text, so the braces added by the test and the members added by
  // the function end up in the same string. The first call adds a newline only, the second a comma
  // and a newline.
  PrettyObject manifest{text, 1};
  serialize_pretty_bool_field(manifest, "credentialsIncluded", false);
  serialize_pretty_bool_field(manifest, "x", true);
  text += "\n}";
  EXPECT_EQ(text, "{\n  \"credentialsIncluded\": false,\n  \"x\": true\n}");

  std::string nested;
  // Starting from an empty string isolates one member. Level 3 must give six blanks, and
  // has_members must change in the caller's object.
  PrettyObject segment{nested, 3};
  serialize_pretty_bool_field(segment, "uncertain", true);
  EXPECT_EQ(nested, "\n      \"uncertain\": true");
  EXPECT_TRUE(segment.has_members);
}

}  // namespace
}  // namespace quorlen::ipc
