/*
 * Pins the exact text and structure of the library's error types. Most tests build an error from
 * one of its nested variant structs, render it with message() or debug(), and pass the result with
 * its expected string to one shared comparison loop. The remaining tests walk cause() from an
 * outer error to the errors it wraps, and check that foreign error values of several shapes can be
 * turned into library errors. Expected strings are spelled out in full, so a wording change in an
 * error has to be matched here.
 */
#include "sentarill/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace sentarill {
namespace {

// Full 64-character digest, long enough to show that the checksum message shortens what it prints.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One row of a table: the text is rendered while the table is being built, so by the time the loop
// runs only two strings are left to compare.
struct Case {
  std::string got;
  std::string want;
};

void expect_all(const std::vector<Case>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A failure inside the loop always reports the same source line, so the trace adds the
    // zero-based row number. It lasts for one iteration only.
    SCOPED_TRACE("case " + std::to_string(i));
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run lists
    // every broken message.
    EXPECT_EQ(cases[i].got, cases[i].want);
  }
}

TEST(ErrorsTest, ModelAndManifestMessages) {
  // Wrapping variants put their own prefix before the inner message: an UnsupportedSchema inside
  // ModelError::Manifest reads "manifest error: " followed by the schema text. Errno-style endings
  // such as "Permission denied" come from the standard library's error_code text, so those rows
  // depend on the platform's wording.
  expect_all({
      {ModelError(ModelError::ModelNotFound{"x"}).message(), "model 'x' not found in manifest"},
      {ModelError(ModelError::UnsignedModel{"m"}).message(),
       "model 'm' has no signature in the manifest \u2014 release builds require a minisign "
       "signature for every profile-resolved model (a manifest that drops the signature would "
       "otherwise silently downgrade authenticity to a self-consistent hash)"},
      {ModelError(ModelError::ProfileNotFound{"p"}).message(), "profile 'p' not found in manifest"},
      {ModelError(ModelError::CustomProfileUnresolvable{}).message(),
       "custom profile cannot be resolved by registry \u2014 caller must supply models"},
      {ModelError(ModelError::CacheNotWritable{"/c/d"}).message(),
       "cache directory /c/d is not writable"},
      {ModelError(ModelError::OfflineMissing{"m"}).message(),
       "model 'm' is not present in cache and offline mode is requested"},
      {ModelError(ModelError::Manifest{ManifestError::UnsupportedSchema{"v9"}}).message(),
       "manifest error: unsupported schema version: expected 'sentarill-models-v1' or "
       "'sentarill-models-v2', got 'v9'"},
      {ModelError(ModelError::Download{DownloadError::InsecureScheme{"http://h/m"}}).message(),
       "download error: refusing to fetch model over a non-https URL: http://h/m"},
      {ModelError(ModelError::Io{"/m", IoError(std::make_error_code(std::errc::permission_denied))})
           .message(),
       "io error on /m: Permission denied"},
      {ManifestError(ManifestError::Toml{TextError("bad key")}).message(),
       "toml parse error: bad key"},
      {ManifestError(ManifestError::InvalidSha256{"m", "abc"}).message(),
       "model 'm' has invalid sha256 'abc': expected 64 lowercase hex chars"},
      {ManifestError(ManifestError::DanglingModelRef{"fast", "m"}).message(),
       "profile 'fast' references unknown model 'm'"},
      {ManifestError(ManifestError::DanglingAliasRef{"seg", "small", "m"}).message(),
       "alias 'seg.small' references unknown model 'm'"},
  });
}

TEST(ErrorsTest, DownloadAndVerifyMessages) {
  // Checksums are cut to their first 16 characters and an ellipsis is always appended. The
  // 20-character "fedcba9876543210ffff" loses its "ffff", "abc" stays whole but still gets the
  // ellipsis, and an empty digest prints the ellipsis alone, so short input must not break the
  // cut.
  expect_all({
      {DownloadError(
           DownloadError::Io{"/t", IoError(std::make_error_code(std::errc::no_space_on_device))})
           .message(),
       "io error on /t: No space left on device"},
      {DownloadError(DownloadError::Network{"https://h/m", TextError("timeout")}).message(),
       "network error fetching https://h/m: timeout"},
      {DownloadError(DownloadError::ChecksumMismatch{"/t", kDigest, "fedcba9876543210ffff"})
           .message(),
       "checksum mismatch for /t: expected 0123456789abcdef\u2026, computed "
       "fedcba9876543210\u2026"},
      {DownloadError(DownloadError::ChecksumMismatch{"/t", "abc", ""}).message(),
       "checksum mismatch for /t: expected abc\u2026, computed \u2026"},
      {DownloadError(DownloadError::SignatureInvalid{"/t", VerifyError::BadPublicKey{"short"}})
           .message(),
       "signature invalid for /t: invalid public key: short"},
      {DownloadError(DownloadError::TooLarge{"/t.partial", 2048}).message(),
       "download for /t.partial exceeded the 2048-byte cap"},
      {VerifyError(VerifyError::BadSignature{"b64"}).message(), "invalid signature text: b64"},
      {VerifyError(VerifyError::VerificationFailed{"mismatch"}).message(),
       "signature verification failed: mismatch"},
      {VerifyError(VerifyError::Io{"/t", IoError(std::make_error_code(std::errc::io_error))})
           .message(),
       "io error reading /t: Input/output error"},
  });
}

TEST(ErrorsTest, ComponentMessages) {
  // Durations print with three decimals, so 0.1234f becomes "0.123s" and 10.0f becomes "10.000s".
  // Field order matters where neighbours are both numbers: DimMismatch takes expected then got,
  // and RaggedRows takes row 0's width, the offending row's index, then that row's width. The
  // double braces on InvalidOutputShape are one pair for the struct and one for its list of
  // dimensions.
  expect_all({
      {SegmentationError(SegmentationError::AudioTooShort{0.5f, 10.0f}).message(),
       "audio too short: 0.500s < 10.000s required"},
      {SegmentationError(SegmentationError::InferenceFailed{3, "bad"}).message(),
       "ONNX inference failed at window 3: bad"},
      {SegmentationError(SegmentationError::InvalidOutputShape{{589, 5}}).message(),
       "powerset decoder produced invalid output shape: expected (_, 7), got [589, 5]"},
      {SegmentationError(SegmentationError::PermutationFailed{4, 5, "x"}).message(),
       "speaker permutation matching failed across windows 4->5: x"},
      {SegmentationError(SegmentationError::ModelIo{"/m.onnx", "k"}).message(),
       "model file io error on /m.onnx: k"},
      {SegmentationError(SegmentationError::InvalidGeometry{"hop 0"}).message(),
       "invalid window geometry: hop 0"},
      {EmbedderError(EmbedderError::AudioTooShort{0.1234f, 0.2f}).message(),
       "audio too short for this embedder: 0.123s < 0.200s"},
      {EmbedderError(EmbedderError::InferenceFailed{"d"}).message(), "ONNX inference failed: d"},
      {EmbedderError(EmbedderError::ResourceExhausted{"mem"}).message(), "resource exhausted: mem"},
      {EmbedderError(EmbedderError::DimMismatch{256, 192}).message(),
       "expected embedding dim 256, got 192"},
      {EmbedderError(EmbedderError::ModelIo{"/e.onnx", "k"}).message(),
       "model file io error on /e.onnx: k"},
      {EmbedderError(EmbedderError::Legacy{"old"}).message(), "legacy adapter error: old"},
      {CohortError(CohortError::RaggedRows{256, 3, 255}).message(),
       "as-norm cohort rows must share one dimension: row 0 has 256, row 3 has 255"},
      {CohortError(CohortError::Io{"/c.npy", "not an NPY file"}).message(),
       "as-norm cohort io error on /c.npy: not an NPY file"},
  });
}

TEST(ErrorsTest, DiagnosticFormNamesVariantAndFields) {
  // The debug form has three shapes: a bare name for a variant without fields, braces with field
  // names, and parentheses for a variant wrapping a single unnamed value. Strings are quoted and
  // inner quotes escaped, and wrapped errors are printed in their own debug form. Floats keep a
  // decimal here, 1.0 rather than the 1.000s of message().
  expect_all({
      {SegmentationError(SegmentationError::ModelIo{"/m", "bad \"x\""}).debug(),
       "ModelIo { path: \"/m\", source: \"bad \\\"x\\\"\" }"},
      {SegmentationError(SegmentationError::AudioTooShort{1.0f, 2.5f}).debug(),
       "AudioTooShort { actual_secs: 1.0, min_secs: 2.5 }"},
      {ModelError(ModelError::CustomProfileUnresolvable{}).debug(), "CustomProfileUnresolvable"},
      {Error(Error::Clustering{ClusterError::NoEmbeddings{}}).debug(),
       "Clustering(NoEmbeddings { got: 0, need: 1 })"},
      {BuildError(BuildError::MissingComponents{{"segmenter", "embedder"}}).debug(),
       "MissingComponents { components: [\"segmenter\", \"embedder\"] }"},
      {BuildError(BuildError::RegistryMissing{Profile::fast}).debug(),
       "RegistryMissing { profile: Fast }"},
      {ManifestError(ManifestError::UnsupportedSchema{"v3"}).debug(), "UnsupportedSchema(\"v3\")"},
  });
}

TEST(ErrorsTest, CausesFollowTheWrappedErrors) {
  // Nests four levels: model, download, verify, io. The error is a named local so that it outlives
  // the pointers taken from it below.
  const ModelError model(ModelError::Download{DownloadError::SignatureInvalid{
      "/t", VerifyError::Io{"/t", IoError(std::make_error_code(std::errc::io_error))}}});
  const ErrorInfo* download = model.cause();
  // ASSERT stops the test on null, because the next line dereferences the pointer.
  ASSERT_NE(download, nullptr);
  // Searching backwards from position 0 can only match at the start, so a result of 0 means the
  // message has this prefix.
  EXPECT_EQ(download->message().rfind("signature invalid for /t", 0), 0u);
  const ErrorInfo* verify = download->cause();
  ASSERT_NE(verify, nullptr);
  EXPECT_EQ(verify->message(), "io error reading /t: Input/output error");
  const ErrorInfo* io = verify->cause();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->message(), "Input/output error");
  // The io error is the innermost link, and a null cause is what ends a walk along the chain.
  EXPECT_EQ(io->cause(), nullptr);

  // Variants holding only plain text have no cause, even when that text describes an underlying
  // failure, as in CohortError::Io.
  EXPECT_EQ(SegmentationError(SegmentationError::InvalidGeometry{"x"}).cause(), nullptr);
  EXPECT_EQ(CohortError(CohortError::Io{"p", "d"}).cause(), nullptr);

  // Here the wrapped error is handed over through a shared pointer, and cause() must still expose
  // it like a directly nested one.
  const BuildError component(BuildError::Component{
      "asnorm_cohort", std::make_shared<TextError>("cohort model 'c' is not in the manifest")});
  ASSERT_NE(component.cause(), nullptr);
  EXPECT_EQ(component.cause()->message(), "cohort model 'c' is not in the manifest");

  const Error run(Error::Scoring{ScorerError::NoCentroid{7, 2}});
  ASSERT_NE(run.cause(), nullptr);
  EXPECT_EQ(run.cause()->debug(), "NoCentroid { speaker: 7, index: 2 }");
  // get_if gives typed access to the active variant, non-null when the requested type is the one
  // held.
  EXPECT_NE(run.get_if<Error::Scoring>(), nullptr);
}

// Stand-ins for the kernel library's error: only its display text is used.
struct MessageKernelError {
  // Offers its text through message() and has no stream operator, so the conversion has to pick
  // the member function.
  std::string message() const { return "weight w missing or has shape [], expected [80]"; }
};
struct StreamKernelError {};
// The only source of text for this type. It sits in the same namespace as the type so that
// argument-dependent lookup finds it from inside the conversion template.
std::ostream& operator<<(std::ostream& out, const StreamKernelError&) {
  return out << "need at least 1 fbank frame";
}

TEST(ErrorsTest, KernelErrorsWrapByTheirText) {
  // A plain string is accepted as a kernel error too. The caller supplies no window index, and the
  // result reports window 0.
  const SegmentationError forward = SegmentationError::from_kernel_error(
      std::string("waveform too short for SincNet: T=1250 (need >= 1251)"));
  EXPECT_EQ(forward.message(),
            "ONNX inference failed at window 0: waveform too short for SincNet: T=1250 (need >= "
            "1251)");
  const SegmentationError load = SegmentationError::model_io("/s.onnx", MessageKernelError{});
  EXPECT_EQ(load.message(),
            "model file io error on /s.onnx: weight w missing or has shape [], expected [80]");
  EXPECT_EQ(EmbedderError::from_kernel_error(StreamKernelError{}).message(),
            "ONNX inference failed: need at least 1 fbank frame");
  EXPECT_EQ(EmbedderError::model_io("/e", MessageKernelError{}).message(),
            "model file io error on /e: weight w missing or has shape [], expected [80]");
}

}  // namespace
}  // namespace sentarill
