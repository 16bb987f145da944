/*
 * Checks the stored form of a queued job's input in both directions: serialize_durable_job_payload
 * has to put kind first, while read_durable_job_payload takes several shapes and must give the
 * exact reason for the malformed ones in the table.
 */
#include "common/records/durable_job_payload.h"

#include <gtest/gtest.h>

namespace quorlen {
namespace {

// textEffects is left out, although the writer emits it, so the rows that read also show that the
// request does without it.
constexpr const char* kRequest =
    R"({"projectId":"p","text":"t","voiceId":"v","rate":1,"pitch":0,"volume":1})";

TEST(DurableJobPayload, WritesKindFirst) {
  DurableJobPayload payload;
  payload.request.project_id = "p";
  payload.request.rate = 1;
  std::string text = serialize_durable_job_payload(payload);
  EXPECT_TRUE(text.starts_with(R"({"kind":"tts_synthesis","request":{"projectId":"p",)")) << text;
  // One brace ends the request and one the payload, so textEffects is the request's last member.
  EXPECT_TRUE(text.ends_with(R"("textEffects":[]}})")) << text;
  auto back = read_durable_job_payload(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, payload);
}

TEST(DurableJobPayload, ReadingForms) {
  const std::string r = kRequest;
  struct Case {
    std::string text;
    std::string reason;  // empty: reads
  };
  // Repeated members fail only where they are read: the doubled a inside the skipped extra passes,
  // but a doubled kind, request or projectId is an error. The array form needs exactly two
  // elements, and one too few and one too many give different messages.
  const Case cases[] = {
      {R"({"kind":"tts_synthesis","request":)" + r + "}", ""},
      {R"({"request":)" + r + R"(,"kind":"tts_synthesis"})", ""},
      {R"({"version":2,"kind":"tts_synthesis","extra":{"a":1,"a":2},"request":)" + r + "}", ""},
      {R"(["tts_synthesis",)" + r + "]", ""},
      {std::string(" \n") + R"(["tts_synthesis",)" + r + "]\t", ""},
      {R"({"kind":"stt_transcription","request":)" + r + "}",
       "unknown variant `stt_transcription`, expected `tts_synthesis`"},
      {R"({"request":)" + r + "}", "missing field `kind`"},
      {R"({"kind":"tts_synthesis"})", "missing field `request`"},
      {R"({"kind":"tts_synthesis","kind":"tts_synthesis","request":)" + r + "}",
       "duplicate field `kind`"},
      {R"({"kind":"tts_synthesis","request":)" + r + R"(,"request":)" + r + "}",
       "duplicate field `request`"},
      {R"({"kind":"tts_synthesis","request":{"projectId":"p","projectId":"p","text":"t",)"
       R"("voiceId":"v","rate":1,"pitch":0,"volume":1}})",
       "duplicate field `projectId`"},
      {R"({"kind":"tts_synthesis","request":{"projectId":"p"}})", "missing field `text`"},
      {R"(["tts_synthesis"])",
       "invalid length 1, expected struct DurableJobPayload with 2 elements"},
      {R"(["tts_synthesis",)" + r + ",1]", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_durable_job_payload(c.text);
    if (c.reason.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(read->request.voice_id, "v");
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.reason);
    }
  }
  // Only the failure is checked here, not its text: a second value after the payload, and empty
  // input.
  for (const std::string& bad :
       {std::string(R"({"kind":"tts_synthesis","request":)") + r + "} {}", std::string("")}) {
    EXPECT_FALSE(read_durable_job_payload(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quorlen
