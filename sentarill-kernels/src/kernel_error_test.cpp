/*
 * Pins the exact text of each kernel error and the way broken UTF-8 is replaced. Errors are built
 * through the factories and compared as whole strings, so any change of wording shows up here;
 * utf8_lossy is tested both through a path and directly.
 */
#include "sentarill/kernels/kernel_error.h"

#include <gtest/gtest.h>

namespace sentarill::kernels {
namespace {

TEST(KernelError, DisplaysEveryVariant) {
  struct Case {
    KernelError error;
    std::string text;
  };
  // The first weight case passes an empty shape, as for a weight that is missing; the second has
  // the right dimensions in the wrong order.
  const Case cases[] = {
      {KernelError::io("/models/seg.onnx", "No such file or directory"),
       "failed to read /models/seg.onnx: No such file or directory"},
      {KernelError::bad_model("graph has no initializers"),
       "not a usable sentarill kernel model: graph has no initializers"},
      {KernelError::weight_shape("onnx::LSTM_785", {2, 512, 128}, {}),
       "weight onnx::LSTM_785 missing or has shape [], expected [2, 512, 128]"},
      {KernelError::weight_shape("w", {80, 1, 251}, {251, 1, 80}),
       "weight w missing or has shape [251, 1, 80], expected [80, 1, 251]"},
      {KernelError::fbank_shape(10, 79, 80), "fbank must be T\u00d780 (got T=10, mels=79)"},
      {KernelError::no_frames(), "need at least 1 fbank frame"},
      {KernelError::waveform_batch(2, 160000, 5),
       "waveform batch must be N\u00d71\u00d7T (got n=2, t=160000, len=5)"},
      {KernelError::waveform_too_short(1250, 1251),
       "waveform too short for SincNet: T=1250 (need >= 1251)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

TEST(KernelError, MultiplicationSignIsTwoBytes) {
  const std::string text = KernelError::fbank_shape(3, 7, 80).to_string();
  // The prefix is 14 bytes long, so the next four are T, the two bytes of the sign and the 8. The
  // expected literal is split because a hex escape would otherwise take in the 8 as another digit.
  EXPECT_EQ(text.substr(0, 14), "fbank must be ");
  EXPECT_EQ(text.substr(14, 4),
            "T\xC3\x97"
            "8");
}

TEST(KernelError, PathWithInvalidUtf8IsShownWithReplacement) {
  // The literal is split after the FF byte, since the b that follows is a hex digit too.
  const std::string text = KernelError::io(
                               "/tmp/a\xFF"
                               "b.onnx",
                               "Is a directory")
                               .to_string();
  EXPECT_EQ(text, "failed to read /tmp/a\uFFFDb.onnx: Is a directory");
}

TEST(Utf8Lossy, ReplacesEachBrokenSequenceOnce) {
  struct Case {
    std::string in, out;
  };
  // Covers a stray continuation byte, cut-off and forbidden sequences, and valid two-byte and
  // four-byte characters that must come through unchanged.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\x80"
       "b",
       "a\uFFFDb"},
      {"\xE2\x82", "\uFFFD"},  // truncated three-byte sequence
      {"\xE2\x82x", "\uFFFDx"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},            // overlong form
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
}

}  // namespace
}  // namespace sentarill::kernels
