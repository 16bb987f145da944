/*
 * Pins down which argument objects the request records accept and the exact text given for those
 * they refuse. Most tests hand a table of JSON texts to expect_texts, which reads each one through
 * read_from and read_argument just as a command would. Tests that look at the values read call
 * read_from themselves. Error texts are compared whole, so a renamed struct, a reordered
 * enumeration or a changed field list shows up here.
 */
#include "common/records/request_records.h"

#include <gtest/gtest.h>

namespace quorlen {
namespace {

using json::Value;

// Reads the argument of command from the JSON text of an argument object.
template <typename T>
std::expected<T, std::string> read_from(std::string_view command, std::string_view argument,
                                        const char* arguments_json) {
  // The parsed object lives only for this call. That is enough, because the record is returned by
  // value and its strings are its own.
  Value arguments = Value::parse(arguments_json);
  return read_argument<T>(command, &arguments, argument);
}

struct TextCase {
  const char* arguments;
  const char* error;  // empty: reads
};

// T can't be deduced from the parameters, so each caller names the record or plain type to read.
// One call covers one command and one argument.
template <typename T>
void expect_texts(std::string_view command, std::string_view argument,
                  std::initializer_list<TextCase> cases) {
  for (const TextCase& c : cases) {
    // The cases share the same checks below, so a failure would not say which one broke without
    // the JSON text added here.
    SCOPED_TRACE(c.arguments);
    auto read = read_from<T>(command, argument, c.arguments);
    if (*c.error == 0) {
      // The message is evaluated only when the check fails, which is the only time read holds an
      // error to print.
      EXPECT_TRUE(read.has_value()) << read.error();
    } else {
      // A failed ASSERT leaves this function, so the remaining cases of the table are skipped
      // while the calling test goes on. It also keeps error() from being called on a result that
      // holds a value.
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

// Covers the lookup and the record together. A missing key and the wrongly cased "Request" give
// the same text, while null, {} and [] under the right key each get a reason of their own from the
// record reader.
TEST(RequestArguments, IdRequestTexts) {
  expect_texts<IdRequest>(
      "load_project", "request",
      {
          {R"({})",
           "invalid args `request` for command `load_project`: command load_project missing "
           "required key request"},
          {R"({"request":{"id":"p1","extra":[1]}})", ""},
          {R"({"request":["p1"]})", ""},
          {R"({"request":{}})",
           "invalid args `request` for command `load_project`: missing field `id`"},
          {R"({"request":null})",
           "invalid args `request` for command `load_project`: invalid type: null, expected "
           "struct IdRequest"},
          {R"({"request":[]})",
           "invalid args `request` for command `load_project`: invalid length 0, expected "
           "struct IdRequest with 1 element"},
          {R"({"Request":{"id":"p1"}})",
           "invalid args `request` for command `load_project`: command load_project missing "
           "required key request"},
      });
  // The table only shows that such input reads. This also checks that id arrives unchanged with an
  // unknown member beside it.
  auto read = read_from<IdRequest>("load_project", "request", R"({"request":{"id":"p1","x":1}})");
  EXPECT_EQ(read.value(), IdRequest{"p1"});
}

// A null pointer stands for a call with raw bytes. The text differs from the missing key one,
// although there is no request member in either case.
TEST(RequestArguments, BytesPayloadText) {
  auto read = read_id_request("load_project", nullptr);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(),
            "invalid args `request` for command `load_project`: command load_project expected a "
            "value for key request but the IPC call used a bytes payload");
}

// Runs through the field rules with one record for each: optional fields and number ranges,
// enumeration texts, array length and required flags.
TEST(RequestArguments, RecordFieldRules) {
  expect_texts<HistoryPageRequest>(
      "list_history", "request",
      {
          {R"({"request":{"limit":50}})", ""},
          {R"({"request":{"before":null,"limit":50,"beforeId":null}})", ""},
          {R"({"request":[null,50]})", ""},
          {R"({"request":{"limit":70000}})",
           "invalid args `request` for command `list_history`: invalid value: integer `70000`, "
           "expected u16"},
          {R"({"request":{"limit":50.0}})",
           "invalid args `request` for command `list_history`: invalid type: floating point "
           "`50.0`, expected u16"},
      });
  // A variant may also be written as an object with a null value, so {"up":null} reads like "up".
  // Matching stays case sensitive.
  expect_texts<MoveJobRequest>(
      "move_job", "request",
      {
          {R"({"request":{"id":"j","direction":{"up":null}}})", ""},
          {R"({"request":{"id":"j","direction":"UP"}})",
           "invalid args `request` for command `move_job`: unknown variant `UP`, expected `up` "
           "or `down`"},
      });
  expect_texts<ResolveAudioExportRequest>(
      "resolve_audio_export", "request",
      {
          {R"({"request":{"conflictToken":"t","choice":"keep_both"}})", ""},
          {R"({"request":{"conflictToken":"t","choice":"keepBoth"}})",
           "invalid args `request` for command `resolve_audio_export`: unknown variant "
           "`keepBoth`, expected one of `replace`, `keep_both`, `cancel`"},
      });
  // The array form counts elements: five values fill the five fields, and four are refused with
  // both the length found and the length expected.
  expect_texts<StartSttSessionRequest>(
      "start_live_stt", "request",
      {
          {R"({"request":["p","en","system-default",true,2]})", ""},
          {R"({"request":["p","en","system-default",true]})",
           "invalid args `request` for command `start_live_stt`: invalid length 4, expected "
           "struct StartSttSessionRequest with 5 elements"},
      });
  // Leaves out projectId, locale and engineId, which are optional, and then also caseSensitive,
  // which is not. Only the second case fails.
  expect_texts<AddPronunciationRequest>(
      "add_pronunciation", "request",
      {
          {R"({"request":{"source":"a","replacement":"b","scope":"global","caseSensitive":false}})",
           ""},
          {R"({"request":{"source":"a","replacement":"b","scope":"global"}})",
           "invalid args `request` for command `add_pronunciation`: missing field "
           "`caseSensitive`"},
      });
  expect_texts<ProviderCredentialRequest>(
      "connect_provider", "request",
      {
          {R"({"request":{"provider":"azure","credential":"k","acknowledged":true}})", ""},
          {R"({"request":{"provider":"azure","credential":"k"}})",
           "invalid args `request` for command `connect_provider`: missing field "
           "`acknowledged`"},
      });
  // Shows that a signed field takes a negative number as it is, with no clamping to 0.
  auto transcript = read_from<TranscriptPageRequest>(
      "list_transcript_segments", "request",
      R"({"request":{"sessionId":"s","afterPosition":-5,"limit":10}})");
  EXPECT_EQ(transcript.value().after_position, std::optional<std::int64_t>(-5));
}

TEST(RequestArguments, RecordsOfOtherRecordsAndEnumerations) {
  auto created = read_from<CreateProjectRequest>(
      "create_project", "request",
      R"({"request":{"projectType":"stt_live","title":"T","locale":"en"}})");
  // Stops the test here on a failure, since the lines below dereference the result.
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(created->project_type, ProjectType::kSttLive);
  EXPECT_EQ(created->text, std::nullopt);
  auto with_text = read_from<CreateProjectRequest>(
      "create_project", "request",
      R"({"request":{"projectType":"tts_document","title":"T","locale":"en","text":"Kept"}})");
  ASSERT_TRUE(with_text.has_value()) << with_text.error();
  EXPECT_EQ(with_text->text, std::optional<std::string>("Kept"));
  // "STT_LIVE" differs from an accepted text in case alone. The expected message also fixes the
  // order in which the project types are listed.
  expect_texts<CreateProjectRequest>(
      "create_project", "request",
      {{R"({"request":{"projectType":"STT_LIVE","title":"T","locale":"en"}})",
        "invalid args `request` for command `create_project`: unknown variant `STT_LIVE`, "
        "expected one of `tts_document`, `stt_live`, `stt_import`"}});

  // The adjacent raw strings join into one JSON text, so the line breaks between them add nothing
  // to it. The settings are given in full because this case has to read.
  auto saved = read_from<SaveTtsProjectSettingsRequest>(
      "save_tts_project_settings", "request",
      R"({"request":{"projectId":"p","text":"Hi","settings":{"engineId":"azure",)"
      R"("voiceId":"v","localeFilter":"","rate":1,"pitch":0,"volume":100,"wordPauseMs":0,)"
      R"("exportFormat":"ogg","style":null,"styleDegree":1,"emphasis":"none",)"
      R"("voiceEffect":null,"sayAs":"digits","textEffects":[]}}})");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->settings.export_format, AudioFormat::kOgg);
  // Empty settings fail on engineId, and the message names that inner field without its parent.
  expect_texts<SaveTtsProjectSettingsRequest>(
      "save_tts_project_settings", "request",
      {{R"({"request":{"projectId":"p","text":"Hi","settings":{}}})",
        "invalid args `request` for command `save_tts_project_settings`: missing field "
        "`engineId`"}});

  expect_texts<ExportTranscriptRequest>(
      "begin_transcript_export", "request",
      {{R"({"request":{"sessionId":"s","format":"vtt","suggestedName":"a"}})", ""},
       {R"({"request":{"sessionId":"s","format":"docx","suggestedName":"a"}})",
        "invalid args `request` for command `begin_transcript_export`: unknown variant `docx`, "
        "expected one of `txt`, `md`, `json`, `srt`, `vtt`"}});
}

// The nine values land by position: index 2 is secret, 3 the session token and 4 the region, then
// three nulls for endpoint and the two routing fields, and index 8 is acknowledged. Two swapped
// string fields would still read without an error, so the values themselves are checked.
TEST(RequestArguments, ProviderCredentialArrayFollowsDeclarationOrder) {
  auto read = read_from<ProviderCredentialRequest>(
      "connect_provider", "request",
      R"({"request":["amazon","AKID","secret","token","eu-west-1",null,null,null,true]})");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->secret, std::optional<std::string>("secret"));
  EXPECT_EQ(read->session_token, std::optional<std::string>("token"));
  EXPECT_EQ(read->region, std::optional<std::string>("eu-west-1"));
  EXPECT_FALSE(read->endpoint.has_value());
  EXPECT_TRUE(read->acknowledged);
}

// The JSON is flat while the struct is nested. The first part checks that id and the other members
// end up in the right halves and that the unknown member other is ignored.
TEST(RequestArguments, UpdatePronunciationReadsFlatObjectOnly) {
  auto flat = read_from<UpdatePronunciationRequest>(
      "update_pronunciation", "request",
      R"({"request":{"id":"e1","source":"a","replacement":"b","scope":"project",)"
      R"("projectId":"p","caseSensitive":true,"other":1}})");
  ASSERT_TRUE(flat.has_value()) << flat.error();
  EXPECT_EQ(flat->id, "e1");
  // The extra parentheses are needed because EXPECT_EQ is a macro and would split its arguments at
  // the commas inside the braces.
  EXPECT_EQ(flat->entry, (AddPronunciationRequest{"a", "b", "project", std::string("p"),
                                                  std::nullopt, std::nullopt, true}));
  // The nested form fails on source, because entry is an unknown member. The array is refused
  // before any field is looked at. In the last case all but id is valid, so the first reading step
  // stops it.
  expect_texts<UpdatePronunciationRequest>(
      "update_pronunciation", "request",
      {
          {R"({"request":{"id":"e1","entry":{"source":"a","replacement":"b","scope":"global",)"
           R"("caseSensitive":true}}})",
           "invalid args `request` for command `update_pronunciation`: missing field `source`"},
          {R"({"request":["e1","a","b","global",null,null,null,true]})",
           "invalid args `request` for command `update_pronunciation`: invalid type: sequence, "
           "expected struct UpdatePronunciationRequest"},
          {R"({"request":{"source":"a","replacement":"b","scope":"global","caseSensitive":true}})",
           "invalid args `request` for command `update_pronunciation`: missing field `id`"},
      });
}

// Arguments that aren't records go through the same read_argument, each under its own key.
TEST(RequestArguments, PlainArgumentsInOrder) {
  // One object carries two arguments, of which only the second is of the wrong type. They are read
  // one at a time, so request still reads, and "3" is not converted to a number.
  const char* arguments = R"({"request":{"id":"g"},"expectedRevision":"3"})";
  EXPECT_TRUE(read_from<IdRequest>("merge_transcript_segment", "request", arguments).has_value());
  auto revision =
      read_from<std::int64_t>("merge_transcript_segment", "expectedRevision", arguments);
  ASSERT_FALSE(revision.has_value());
  EXPECT_EQ(revision.error(),
            "invalid args `expectedRevision` for command `merge_transcript_segment`: invalid "
            "type: string \"3\", expected i64");
  // The same rules hold without a record around the value: 256 is one above the largest u8, and an
  // absent key is reported under its own name instead of request.
  expect_texts<std::uint8_t>(
      "import_media_for_transcription", "speakerCount",
      {
          {R"({"speakerCount":2})", ""},
          {R"({"speakerCount":256})",
           "invalid args `speakerCount` for command `import_media_for_transcription`: invalid "
           "value: integer `256`, expected u8"},
          {R"({})",
           "invalid args `speakerCount` for command `import_media_for_transcription`: command "
           "import_media_for_transcription missing required key speakerCount"},
      });
  // Only a JSON boolean is taken, so a text such as "yes" is refused instead of being read as
  // true.
  expect_texts<bool>("check_for_updates", "manual",
                     {{R"({"manual":"yes"})",
                       "invalid args `manual` for command `check_for_updates`: invalid type: "
                       "string \"yes\", expected a boolean"}});
}

}  // namespace
}  // namespace quorlen
