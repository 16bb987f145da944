/*
 * Checks the model writer from three sides: its output depends on the seed, whisper.cpp loads it
 * and reports the requested shape, and bad shapes are refused. Each test writes into its own
 * temporary directory, and the loading test reads the file back through whisper.cpp's C API.
 */
#include "whisper_model.h"

#include <gtest/gtest.h>
#include <whisper.h>

#include <fstream>
#include <sstream>

#include "common/testing/temp_dir.h"

namespace quorlen::testmodels {
namespace {

std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(WhisperTestModel, SeedDecidesTheBytes) {
  quorlen::testing::TempDir dir;
  ASSERT_TRUE(write_whisper_model(dir / "a.bin", kTinyWhisperShape, 3));
  ASSERT_TRUE(write_whisper_model(dir / "b.bin", kTinyWhisperShape, 3));
  ASSERT_TRUE(write_whisper_model(dir / "c.bin", kTinyWhisperShape, 4));
  EXPECT_EQ(bytes_of(dir / "a.bin"), bytes_of(dir / "b.bin"));
  EXPECT_NE(bytes_of(dir / "a.bin"), bytes_of(dir / "c.bin"));
  // The seed changes only weight values; tensor shapes and token texts don't depend on it, so the
  // sizes match.
  EXPECT_EQ(bytes_of(dir / "a.bin").size(), bytes_of(dir / "c.bin").size());
}

TEST(WhisperTestModel, LoadsInWhisperWithItsVocabulary) {
  quorlen::testing::TempDir dir;
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  for (bool multilingual : {false, true}) {
    SCOPED_TRACE(multilingual);
    WhisperModelShape shape = kTinyWhisperShape;
    shape.multilingual = multilingual;
    // Differs from the default 4, so the layer check below shows that the requested count reaches
    // the file.
    shape.n_layer = 6;
    const auto path = dir / "model.bin";
    ASSERT_TRUE(write_whisper_model(path, shape, 1));
    whisper_context* context =
        whisper_init_from_file_with_params_no_state(path.c_str(), whisper_context_default_params());
    // Must be fatal: the calls below would otherwise get a null context.
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(whisper_is_multilingual(context), multilingual ? 1 : 0);
    EXPECT_EQ(whisper_n_vocab(context), multilingual ? 51865 : 51864);
    EXPECT_EQ(whisper_n_audio_ctx(context), 1500);
    EXPECT_EQ(whisper_n_text_ctx(context), 448);
    EXPECT_EQ(whisper_model_n_mels(context), 80);
    EXPECT_EQ(whisper_model_n_audio_layer(context), 6);
    EXPECT_STREQ(whisper_token_to_str(context, 0), " ");
    whisper_free(context);
  }
}

TEST(WhisperTestModel, RefusesShapesWhisperDoesNotLoad) {
  quorlen::testing::TempDir dir;
  // Each shape breaks one rule: 5 is no accepted layer count, 30 % 4 leaves 2, and width 4 is
  // below 8.
  for (WhisperModelShape shape :
       {WhisperModelShape{.n_layer = 5}, WhisperModelShape{.n_state = 30, .n_head = 4},
        WhisperModelShape{.n_state = 4, .n_head = 1}}) {
    EXPECT_FALSE(write_whisper_model(dir / "bad.bin", shape, 1));
  }
}

}  // namespace
}  // namespace quorlen::testmodels
