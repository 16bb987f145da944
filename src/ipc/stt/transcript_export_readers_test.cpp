// SubRip and WebVTT exports of hostile texts, read back by outside readers: Python's
// srt module and FFmpeg's SubRip demuxer, and the W3C WebVTT parser.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/testing/temp_dir.h"
#include "ipc/stt/transcript_export.h"
#include "platform/process.h"

namespace quorlen::ipc {
namespace {

namespace fs = std::filesystem;
using database::TranscriptSegment;
using quorlen::testing::TempDir;
using quorlen::testing::write_text;

// EXPORT_READERS, like QUORLEN_NODE further down, has to be defined by the build; this is the
// folder with the reader scripts.
const fs::path kReaders = EXPORT_READERS;

// One segment and what must come back from it. An empty srt means that shown holds for SubRip too.
// WebVTT is compared with shown alone, since word joiners are written to SubRip only.
struct Row {
  std::int64_t start_ms;
  std::int64_t end_ms;
  std::string text;   // as stored
  std::string shown;  // the cue's text as a reader gives it back
  std::string srt;    // the same in SubRip, where it differs
};

// The arrow of a timing-shaped text line with its WORD JOINER.
const std::string kBroken = "--\u2060>";

// The order matters: starts may not decrease, and a row's index is also the index of the cue
// expected from it.
std::vector<Row> hostile_rows() {
  std::string long_line;
  while (long_line.size() < 20'000) long_line += "word ";
  // 4,000 times "word " makes 20,000 bytes. The last space has to go because rendering trims the
  // text, which leaves 19,999 bytes, far past the length at which as_ffmpeg_reads splits a line.
  long_line.pop_back();
  return {
      {0, 1500, "  Hello there  ", "Hello there", ""},
      {2000, 3500, "first\n\n \t \nsecond\n\n\nthird", "first\nsecond\nthird", ""},
      {4000, 5500, "a --> b -> c", "a --> b -> c", ""},
      {6000, 7500, "00:00:05,000 --> 00:00:06,000", "00:00:05,000 --> 00:00:06,000",
       "00:00:05,000 " + kBroken + " 00:00:06,000"},
      {8000, 9500, "before\n7\n00:00:07,000 --> 00:00:08,000\nafter",
       "before\n7\n00:00:07,000 --> 00:00:08,000\nafter",
       "before\n7\u2060\n00:00:07,000 " + kBroken + " 00:00:08,000\nafter"},
      {9000, 9500, "12\n00:00:09,000 starts like a time\n-3.5\n1:2 as well",
       "12\n00:00:09,000 starts like a time\n-3.5\n1:2 as well",
       "12\u2060\n00:00:09,000 starts like a time\n-3.5\u2060\n1:2 as well"},
      {10000, 11500, "12\n  1:02:03.5 - > 4:05:06,7\n5:07->5:09 and 3 --> 4 people",
       "12\n  1:02:03.5 - > 4:05:06,7\n5:07->5:09 and 3 --> 4 people",
       "12\u2060\n  1:02:03.5 - \u2060> 4:05:06,7\n5:07-\u2060>5:09 and 3 --> 4 people"},
      {12000, 13500, "the end\n42", "the end\n42", ""},
      {14000, 15500, "<b>bold</b> <i>x</i> <v Ann>hi</v>", "<b>bold</b> <i>x</i> <v Ann>hi</v>",
       ""},
      {16000, 17500, "Tom & Jerry < 3 > 2 &amp; &lt;", "Tom & Jerry < 3 > 2 &amp; &lt;", ""},
      {18000, 19500, "if x < y then", "if x < y then", ""},
      {20000, 21500, "one\r\ntwo\rthree\r\n\r\nfour", "one\ntwo\nthree\nfour", ""},
      {22000, 23500, "\U0001F399\uFE0F mic \U0001F44D\U0001F3FD",
       "\U0001F399\uFE0F mic \U0001F44D\U0001F3FD", ""},
      {24000, 25500, "\u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627 \u200Fok",
       "\u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627 \u200Fok", ""},
      {26000, 27500, "caf\xE9 \xFF\xFE end", "caf\uFFFD \uFFFD\uFFFD end", ""},
      {28000, 29500, long_line, long_line, ""},
      // Equal starts in the order readers keep them: the later end first.
      {30000, 34000, "overlaps the next", "overlaps the next", ""},
      {30000, 30000, "no length", "no length", ""},
      {31000, 32000, "inside the one before", "inside the one before", ""},
      {360'000'000, 360'001'000, "a hundred hours", "a hundred hours", ""},
  };
}

std::vector<TranscriptSegment> segments_of(const std::vector<Row>& rows) {
  std::vector<TranscriptSegment> segments;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    TranscriptSegment s;
    s.id = "seg-" + std::to_string(i);
    s.session_id = "s1";
    s.position = static_cast<std::int64_t>(i);
    s.start_ms = rows[i].start_ms;
    s.end_ms = rows[i].end_ms;
    s.edited_text = rows[i].text;
    segments.push_back(std::move(s));
  }
  // Guards the table itself: begin_transcript_export would refuse rows that fail this check. It is
  // an EXPECT because a fatal ASSERT works only in functions that return void.
  EXPECT_TRUE(check_transcript_timeline(segments).has_value());
  return segments;
}

// The reader's JSON answer; a reader that fails or complains fails the test.
nlohmann::json read_with(const std::vector<std::string>& argv) {
  auto run = platform::run_process_captured(argv);
  EXPECT_TRUE(run.has_value());
  // A null value is neither an array nor an object, so the caller's ASSERT ends the test.
  if (!run) return nullptr;
  // WEXITSTATUS has a meaning only when WIFEXITED holds; a reader killed by a signal fails here as
  // well.
  EXPECT_TRUE(WIFEXITED(run->wait_status) && WEXITSTATUS(run->wait_status) == 0)
      << run->standard_error;
  EXPECT_EQ(run->standard_error, "");
  // With exceptions turned off, output that is not JSON gives a discarded value, which the
  // callers' ASSERT refuses in the same way as null.
  return nlohmann::json::parse(run->standard_output, nullptr, false);
}

// FFmpeg's SubRip demuxer reads a line in pieces of at most 4095 bytes and puts a line
// feed between them.
std::string as_ffmpeg_reads(const std::string& text) {
  std::string out;
  std::size_t in_line = 0;
  for (char c : text) {
    // The line feed is tested first, so a line of exactly 4095 bytes gets no extra break; only a
    // further byte brings one. The long row of 19,999 bytes comes out as four pieces of 4095 and
    // one of 3619.
    if (c == '\n') {
      in_line = 0;
    } else if (in_line == 4095) {
      out += '\n';
      in_line = 0;
    }
    if (c != '\n') ++in_line;
    out += c;
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so the tests share neither the folder nor the
// rows.
class TranscriptReadersTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::vector<Row> rows_ = hostile_rows();
};

TEST_F(TranscriptReadersTest, SubRipIsReadAsOneCuePerSegment) {
  const fs::path file = dir_ / "hostile.srt";
  write_text(file, render_transcript(TranscriptExportFormat::kSrt, segments_of(rows_), "en"));

  // ffmpeg marks the reader whose text is compared after as_ffmpeg_reads and whose cue numbers are
  // not checked.
  struct Reader {
    const char* name;
    std::vector<std::string> argv;
    bool ffmpeg;
  };
  const Reader readers[] = {
      {"python srt",
       {"/usr/bin/python3", (kReaders / "read_srt.py").string(), file.string()},
       false},
      {"ffmpeg",
       {"/usr/bin/python3", (kReaders / "read_srt_ffmpeg.py").string(), file.string()},
       true},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    const nlohmann::json cues = read_with(reader.argv);
    ASSERT_TRUE(cues.is_array()) << cues;
    // Fatal because the loop below indexes cues by row. A text line taken for a timing can show up
    // here as a cue too many.
    ASSERT_EQ(cues.size(), rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      SCOPED_TRACE(i);
      const Row& row = rows_[i];
      const std::string text = row.srt.empty() ? row.shown : row.srt;
      EXPECT_EQ(cues[i]["start"], row.start_ms);
      EXPECT_EQ(cues[i]["end"], row.end_ms);
      EXPECT_EQ(cues[i]["text"], reader.ffmpeg ? as_ffmpeg_reads(text) : text);
      if (!reader.ffmpeg) {
        // SubRip numbers count from 1, the rows from 0.
        EXPECT_EQ(cues[i]["index"], i + 1);
      }
    }
  }
}

TEST_F(TranscriptReadersTest, WebVttIsReadAsOneCuePerSegmentWithoutErrors) {
  const fs::path file = dir_ / "hostile.vtt";
  write_text(file, render_transcript(TranscriptExportFormat::kVtt, segments_of(rows_), "en"));

  const nlohmann::json read =
      read_with({QUORLEN_NODE, (kReaders / "read_vtt.js").string(), file.string()});
  ASSERT_TRUE(read.is_object()) << read;
  // A single complaint from the parser fails the test, even when each cue comes back right.
  EXPECT_EQ(read["errors"], nlohmann::json::array());
  const nlohmann::json& cues = read["cues"];
  ASSERT_EQ(cues.size(), rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    SCOPED_TRACE(i);
    const Row& row = rows_[i];
    EXPECT_EQ(cues[i]["start"], row.start_ms);
    // The row from 30000 to 30000 must end at 30001 here, while the SubRip test expects the stored
    // 30000.
    EXPECT_EQ(cues[i]["end"], row.end_ms == row.start_ms ? row.end_ms + 1 : row.end_ms);
    // Shows that escaping is undone exactly once: a stored "&amp;" is written as "&amp;amp;" and
    // must be read as "&amp;" again.
    EXPECT_EQ(cues[i]["text"], row.shown);
    // The <b>, <i> and <v Ann> in the rows have to arrive as plain text; unescaped, WebVTT would
    // read them as tags.
    EXPECT_EQ(cues[i]["markup"], 0);
  }
}

TEST_F(TranscriptReadersTest, EveryFormatWritesValidUtf8) {
  TranscriptSegment s;
  s.id = "id";
  s.session_id = "s1";
  s.end_ms = 10;
  // The three texts have different letters before their broken bytes, so the searches below can
  // tell which field reached which format.
  s.original_text = "orig\xC0\xAF";
  s.edited_text = "a\xED\xA0\x80 b \xF4\x90\x80\x80";
  s.speaker_label = "Bo\xE2\x82";
  const TranscriptExportFormat formats[] = {
      TranscriptExportFormat::kTxt, TranscriptExportFormat::kMd, TranscriptExportFormat::kJson,
      TranscriptExportFormat::kSrt, TranscriptExportFormat::kVtt};
  for (TranscriptExportFormat format : formats) {
    const std::string content = render_transcript(format, std::vector{s}, "en");
    SCOPED_TRACE(content);
    EXPECT_TRUE(json::is_valid_utf8(content));
    const bool md = format == TranscriptExportFormat::kMd;
    const bool json_format = format == TranscriptExportFormat::kJson;
    // One U+FFFD stands for each bad byte, not for each bad sequence: three after "a" and four
    // after "b ". The same search serves JSON, so these characters must appear there unescaped.
    EXPECT_NE(content.find("a\uFFFD\uFFFD\uFFFD b \uFFFD\uFFFD\uFFFD\uFFFD"), std::string::npos);
    // Comparing with a bool checks absence too: the speaker's label may appear only in Markdown
    // and JSON, and the original text only in JSON.
    EXPECT_EQ(content.find("Bo\uFFFD\uFFFD") != std::string::npos, md || json_format);
    EXPECT_EQ(content.find("orig\uFFFD\uFFFD") != std::string::npos, json_format);
  }
}

}  // namespace
}  // namespace quorlen::ipc
