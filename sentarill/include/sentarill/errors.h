/*
 * Turns failures into plain values that a stage can return through std::expected. For each area, a
 * struct of nested variant types lists what can go wrong, and a final class inherits both that
 * struct and TaggedError, which stores the one variant that applies. Errors of lower layers are
 * held by value inside variants of higher ones, so a type must be declared above the first one
 * that wraps it. Readers pick a variant with is() or get_if(), or stay on the ErrorInfo interface
 * and follow cause() from wrapper to wrapped error. Kernel errors enter as text through
 * kernel_error_text, which ends the chain there.
 */
#pragma once

// Every failure of the library is one of the tagged values below. Each offers its
// message (the text a caller may show), its diagnostic form (variant name and
// fields, for logs) and its cause (the error it wraps, or null).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "sentarill/profile.h"

namespace sentarill {

class ErrorInfo {
 public:
  // Lets an error be destroyed through a pointer to this base, whatever its concrete type.
  virtual ~ErrorInfo() = default;
  virtual std::string message() const = 0;
  virtual std::string debug() const = 0;
  // The wrapped error, or null. Lives as long as this error.
  virtual const ErrorInfo* cause() const = 0;
};

// An error of an outside library (TOML parser, HTTP client, signature verifier)
// or a plain text error, kept as its message.
class TextError final : public ErrorInfo {
 public:
  // Being explicit, this keeps a bare string from turning into an error: a variant with a
  // TextError field must be filled with TextError{...}. Inside the parentheses `text` is the
  // parameter, outside it is the member.
  explicit TextError(std::string text) : text(std::move(text)) {}
  std::string message() const override { return text; }
  std::string debug() const override;
  const ErrorInfo* cause() const override { return nullptr; }

  std::string text;
};

// An operating-system error value; its message is the system's standard text.
class IoError final : public ErrorInfo {
 public:
  explicit IoError(std::error_code code) : code(code) {}
  // Looked up from the code's category on every call; just the error_code is stored.
  std::string message() const override { return code.message(); }
  std::string debug() const override;
  const ErrorInfo* cause() const override { return nullptr; }

  std::error_code code;
};

// Shared shape of the tagged errors: `value` holds exactly one variant.
template <typename... Variants>
class TaggedError : public ErrorInfo {
 public:
  using Variant = std::variant<Variants...>;

  // Takes a listed variant, copying an lvalue and moving an rvalue. The constraint leaves copies
  // and moves of whole errors to the ordinary constructors, which an open forwarding constructor
  // would otherwise win for a non-const lvalue. It is implicit, so a function returning the error
  // class can simply return a variant. With no default constructor, an error cannot be created
  // without saying which failure it is.
  template <typename T>
  requires(std::is_same_v<std::remove_cvref_t<T>, Variants> || ...) TaggedError(T&& variant)
      : value(std::forward<T>(variant)) {}

  template <typename T>
  const T* get_if() const {
    // Null when another variant is held. Otherwise the pointer leads into this object, so it must
    // not be used after the error is destroyed or given another value. A T outside the variant
    // list does not compile.
    return std::get_if<T>(&value);
  }
  template <typename T>
  bool is() const {
    // Enough for variants without fields, such as CustomProfileUnresolvable, where get_if would
    // give nothing more to read.
    return std::holds_alternative<T>(value);
  }

  Variant value;
};

// The variants live in their own struct because the base list of ManifestError needs them before
// that class exists. Inheriting the struct then makes them reachable as ManifestError::Toml and so
// on; the other error classes follow the same pattern.
struct ManifestErrorVariants {
  struct Toml {
    TextError source;  // the parser's error
  };
  struct InvalidSha256 {
    std::string model;
    std::string sha;
  };
  struct DanglingModelRef {
    std::string profile;
    std::string model;
  };
  // Three strings filled by position: stage, alias, model. The compiler cannot notice two of them
  // being swapped.
  struct DanglingAliasRef {
    std::string stage;
    std::string alias;
    std::string model;
  };
  struct UnsupportedSchema {
    std::string found;
  };
};

class ManifestError final
    : public ManifestErrorVariants,
      public TaggedError<ManifestErrorVariants::Toml, ManifestErrorVariants::InvalidSha256,
                         ManifestErrorVariants::DanglingModelRef,
                         ManifestErrorVariants::DanglingAliasRef,
                         ManifestErrorVariants::UnsupportedSchema> {
 public:
  using TaggedError::TaggedError;
  std::string message() const override;
  std::string debug() const override;
  const ErrorInfo* cause() const override;
};

struct VerifyErrorVariants {
  // This and the next two variants have the same layout; their type alone tells them apart, so
  // merging them would lose the distinction.
  struct BadPublicKey {
    std::string reason;
  };
  struct BadSignature {
    std::string reason;
  };
  struct VerificationFailed {
    std::string reason;
  };
  // The path is kept beside the error because an error_code knows nothing of the file involved.
  struct Io {
    std::filesystem::path path;
    IoError source;
  };
};

class VerifyError final
    : public VerifyErrorVariants,
      public TaggedError<VerifyErrorVariants::BadPublicKey, VerifyErrorVariants::BadSignature,
                         VerifyErrorVariants::VerificationFailed, VerifyErrorVariants::Io> {
 public:
  using TaggedError::TaggedError;
  std::string message() const override;
  std::string debug() const override;
  const ErrorInfo* cause() const override;
};

struct DownloadErrorVariants {
  struct Io {
    std::filesystem::path path;
    IoError source;
  };
  struct Network {
    std::string url;
    TextError source;  // the HTTP client's error
  };
  // The expected digest comes before the actual one; both are strings, so a swap compiles.
  struct ChecksumMismatch {
    std::filesystem::path path;
    std::string expected;  // lower-case hex SHA-256
    std::string actual;
  };
  // Holds the complete VerifyError, so the exact verification failure, even a file error with its
  // own path, can still be read from a download error.
  struct SignatureInvalid {
    std::filesystem::path path;
    VerifyError source;
  };
  struct InsecureScheme {
    std::string url;
  };
  // Records the limit but not the size that was met.
  struct TooLarge {
    std::filesystem::path path;
    std::uint64_t max_bytes;
  };
};

class DownloadError final
    : public DownloadErrorVariants,
      public TaggedError<DownloadErrorVariants::Io, DownloadErrorVariants::Network,
                         DownloadErrorVariants::ChecksumMismatch,
                         DownloadErrorVariants::SignatureInvalid,
                         DownloadErrorVariants::InsecureScheme, DownloadErrorVariants::TooLarge> {
 public:
  using TaggedError::TaggedError;
  std::string message() const override;
  std::string debug() const override;
  const ErrorInfo* cause() const override;
};

struct ModelErrorVariants {
  struct ModelNotFound {
    std::string model_id;
  };
  struct UnsignedModel {
    std::string model_id;
  };
  struct ProfileNotFound {
    std::string profile;
  };
  struct CustomProfileUnresolvable {};
  struct CacheNotWritable {
    std::filesystem::path path;
  };
  struct OfflineMissing {
    std::string model_id;
  };
  struct Manifest {
    ManifestError error;
  };
  // A DownloadError does not convert to a ModelError by itself; it has to be wrapped as
  // Download{error}. Chains can grow this way: Download, then SignatureInvalid, then VerifyError's
  // Io, then the IoError.
  struct Download {
    DownloadError error;
  };
  struct Io {
    std::filesystem::path path;
    IoError source;
  };
};

class ModelError final
    : public ModelErrorVariants,
      public TaggedError<
          ModelErrorVariants::ModelNotFound, ModelErrorVariants::UnsignedModel,
          ModelErrorVariants::ProfileNotFound, ModelErrorVariants::CustomProfileUnresolvable,
          ModelErrorVariants::CacheNotWritable, ModelErrorVariants::OfflineMissing,
          ModelErrorVariants::Manifest, ModelErrorVariants::Download, ModelErrorVariants::Io> {
 public:
  using TaggedError::TaggedError;
  std::string message() const override;
  std::string debug() const override;
  const ErrorInfo* cause() const override;
};

// The display text of a kernel error. The kernel library is not a dependency of
// this one: any value that shows itself as text is accepted (a text, or a type
// with message(), to_string(), display() or what(), a to_string() found by
// lookup, or operator<<).
template <typename E>
std::string kernel_error_text(const E& error) {
  // The first branch that fits wins, so the order sets the priority: a type with both message()
  // and what() is shown by message(). The error is seen as const, so a non-const member function
  // does not count. A char pointer must not be null, as its length is measured here.
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return std::string(std::string_view(error));
  } else if constexpr (requires {
                         { error.message() } -> std::convertible_to<std::string>;
                       }) {
    return error.message();
  } else if constexpr (requires {
                         { error.to_string() } -> std::convertible_to<std::string>;
                       }) {
    return error.to_string();
  } else if constexpr (requires {
                         { error.display() } -> std::convertible_to<std::string>;
                       }) {
    return error.display();
  } else if constexpr (requires {
                         { error.what() } -> std::convertible_to<std::string>;
                       }) {
    // The characters are copied into the returned string, so the text outlives the exception.
    return error.what();
  } else if constexpr (requires {
                         { to_string(error) } -> std::convertible_to<std::string>;
                       }) {
    return to_string(error);
  } else {
    // Depends on E, so it fires only for a type that no branch above accepts, and replaces a long
    // template error with one sentence.
    static_assert(
        requires(std::ostream & out) { out << error; }, "a kernel error must be printable as text");
    std::ostringstream out;
    out << error;
    return out.str();
  }
}

struct SegmentationErrorVariants {
  struct AudioTooShort {
    // Actual length first, then the minimum: {0.2f, 0.5f} means 0.2 s given where 0.5 s is needed.
    float actual_secs;
    float min_secs;
  };
  struct InferenceFailed {
    std::size_t window_idx;
    std::string detail;
  };
  struct InvalidOutputShape {
    std::vector<std::size_t> actual_shape;
  };
  struct PermutationFailed {
    std::size_t prev_idx;
    std::size_t next_idx;
    std::string detail;
  };
  struct ModelIo {
    std::filesystem::path path;
    std::string source;  // display text of the kernel error
  };
  struct InvalidGeometry {
    std::string detail;
  };
};

class SegmentationError final
    : public SegmentationErrorVariants,
      public TaggedError<
          SegmentationErrorVariants::AudioTooShort, SegmentationErrorVariants::InferenceFailed,
          SegmentationErrorVariants::InvalidOutputShape,
          SegmentationErrorVariants::PermutationFailed, SegmentationErrorVariants::ModelIo,
          SegmentationErrorVariants::InvalidGeometry> {
 public:
  using TaggedError::TaggedError;
  std::string message() const override;
  std::string debug() const override;
  // No variant holds another ErrorInfo, since kernel errors were already reduced to text.
  const ErrorInfo* cause() const override { return nullptr; }

  // A failed network forward: InferenceFailed with the kernel error's text.
  template <typename E>
  static SegmentationError from_kernel_error(const E& error, std::size_t window_idx = 0) {
    // A caller that omits window_idx reports 0, the same number as the first window.
    return InferenceFailed{window_idx, kernel_error_text(error)};
  }
  // A segmentation model file that did not load.
  template <typename E>
  static SegmentationError model_io(std::filesystem::path path, const E& error) {
    return ModelIo{std::move(path), kernel_error_text(error)};
  }
};

struct EmbedderErrorVariants {
  struct AudioTooShort {
    float actual_secs;
    float min_secs;
  };
  struct InferenceFailed {
    std::string detail;
  };
  struct ResourceExhausted {
    std::string detail;
  };
  struct DimMismatch {
    std::size_t expected;
    std::size_t actual;
  };
  struct ModelIo {
    std::filesystem::path path;
    std::string source;  // display text of the kernel error
  };
  struct Legacy {
    std::string text;
  };
};

class EmbedderError final
    : public EmbedderErrorVariants,
      public TaggedError<
          EmbedderErrorVariants::AudioTooShort, EmbedderErrorVariants::InferenceFailed,
          EmbedderErrorVariants::ResourceExhausted, EmbedderErrorVariants::DimMismatch,
          EmbedderErrorVariants::ModelIo, EmbedderErrorVariants::Legacy> {
 public:
  using TaggedError::TaggedError;
  std::string message() const override;
  std::string debug() const override;
  const ErrorInfo* cause() const override { return nullptr; }

  template <typename E>
  static EmbedderError from_kernel_error(const E& error) {
    // Gives InferenceFailed whatever the kernel error was; ResourceExhausted and DimMismatch have
    // to be constructed directly.
    return InferenceFailed{kernel_error_text(error)};
  }
  template <typename E>
  static EmbedderError model_io(std::filesystem::path path, const E& error) {
    return ModelIo{std::move(path), kernel_error_text(error)};
  }
};

struct CohortErrorVariants {
  // The row number stands between the two lengths: row 3 with 190 values instead of 192 is {192,
  // 3, 190}. ClusterError's DimensionMismatch puts the index last and ScorerError's mismatches put
  // it first, so initialisers cannot be carried over between them.
  struct RaggedRows {
    std::size_t expected;
    std::size_t row;
    std::size_t actual;
  };
  struct Io {
    std::string path;
    std::string detail;
  };
};

class CohortError final
    : public CohortErrorVariants,
      public TaggedError<CohortErrorVariants::RaggedRows, CohortErrorVariants::Io> {
 public:
  using TaggedError::TaggedError;
  std::string message() const override;
  std::string debug() const override;
  const ErrorInfo* cause() const override { return nullptr; }
};

struct ClusterErrorVariants {
  // The defaults describe empty input, so NoEmbeddings{} is already complete: none given, one
  // needed.
  struct NoEmbeddings {
    std::size_t got = 0;
    std::size_t need = 1;
  };
  struct DimensionMismatch {
    std::size_t expected;
    std::size_t actual;
    std::size_t index;
  };
  struct Other {
    std::string text;
  };
};

class ClusterError final
    : public ClusterErrorVariants,
      public TaggedError<ClusterErrorVariants::NoEmbeddings,
                         ClusterErrorVariants::DimensionMismatch, ClusterErrorVariants::Other> {
 public:
  using TaggedError::TaggedError;
  std::string message() const override;
  std::string debug() const override;
  const ErrorInfo* cause() const override { return nullptr; }
};

struct ScorerErrorVariants {
  struct CentroidDimMismatch {
    std::size_t index;
    std::size_t expected;
    std::size_t actual;
  };
  struct CandidateDimMismatch {
    std::size_t index;
    std::size_t expected;
    std::size_t actual;
  };
  struct NoCentroid {
    std::uint32_t speaker;
    std::size_t index;
  };
};

class ScorerError final : public ScorerErrorVariants,
                          public TaggedError<ScorerErrorVariants::CentroidDimMismatch,
                                             ScorerErrorVariants::CandidateDimMismatch,
                                             ScorerErrorVariants::NoCentroid> {
 public:
  using TaggedError::TaggedError;
  std::string message() const override;
  std::string debug() const override;
  const ErrorInfo* cause() const override { return nullptr; }
};

struct BuildErrorVariants {
  struct Model {
    ModelError error;
  };
  struct RegistryMissing {
    Profile profile;
  };
  struct ComponentWithProfile {
    std::string component;  // "segmenter", "embedder" or "clusterer"
  };
  struct RegistryWithCustomProfile {};
  // A list, so that one error can name several absent components at once.
  struct MissingComponents {
    std::vector<std::string> components;
  };
  struct Unsupported {
    // A field of the variant, separate from BuildError::message().
    std::string message;
  };
  struct Component {
    std::string model;  // "powerset_int8", "resnet34_int8" or "asnorm_cohort"
    // Held through the base class because the wrapped error's type can differ from component to
    // component. Shared ownership keeps BuildError copyable, and the source lives as long as one
    // copy still holds it.
    std::shared_ptr<const ErrorInfo> source;
  };
};

class BuildError final
    : public BuildErrorVariants,
      public TaggedError<BuildErrorVariants::Model, BuildErrorVariants::RegistryMissing,
                         BuildErrorVariants::ComponentWithProfile,
                         BuildErrorVariants::RegistryWithCustomProfile,
                         BuildErrorVariants::MissingComponents, BuildErrorVariants::Unsupported,
                         BuildErrorVariants::Component> {
 public:
  using TaggedError::TaggedError;
  std::string message() const override;
  std::string debug() const override;
  const ErrorInfo* cause() const override;
};

// One hour at 16 kHz.
inline constexpr std::size_t kMaxSamples = 57'600'000;

struct ErrorVariants {
  struct SampleRateMismatch {
    std::uint32_t rate;
  };
  struct AudioTooLong {
    // Counted in samples, not seconds; kMaxSamples is 3600 × 16,000 = 57,600,000.
    std::size_t samples;
    std::size_t max_samples;
  };
  struct Segmentation {
    SegmentationError error;
  };
  struct Embedding {
    EmbedderError error;
  };
  struct Clustering {
    ClusterError error;
  };
  struct Scoring {
    ScorerError error;
  };
};

// The error of a pipeline run.
class Error final
    : public ErrorVariants,
      public TaggedError<ErrorVariants::SampleRateMismatch, ErrorVariants::AudioTooLong,
                         ErrorVariants::Segmentation, ErrorVariants::Embedding,
                         ErrorVariants::Clustering, ErrorVariants::Scoring> {
 public:
  using TaggedError::TaggedError;
  std::string message() const override;
  std::string debug() const override;
  // SampleRateMismatch and AudioTooLong wrap nothing; the four stage variants hold their error by
  // value, so a pointer to it must not outlive this object.
  const ErrorInfo* cause() const override;
};

}  // namespace sentarill
