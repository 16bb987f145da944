/*
 * Turns the library's error values into text. The error types built on a variant visit it in
 * message(), which gives a sentence for people, and in debug(), which gives a structured form such
 * as Name { field: value }. Errors nest: an outer message() adds a prefix to the inner one,
 * debug() puts the inner text in brackets, and cause() returns a pointer to the inner error where
 * one is held. The helpers at the top do the quoting and number formatting that the debug texts
 * share.
 */
#include "sentarill/errors.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace sentarill {
namespace {

// Inherits from several lambdas and brings in all their call operators, so std::visit picks the
// branch by the type held. A variant type that no branch accepts is a compile error, which is how
// a newly added error kind shows up in message() and debug().
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Takes 64 bits so that counts, indices and rates of different unsigned widths share one
// formatter.
std::string num(std::uint64_t value) { return std::to_string(value); }

// `{:.3}`: exactly three decimals.
std::string fixed3(float value) {
  // Dealt with before to_chars, which would write these in its own spelling, "nan" for NaN.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The largest float has 39 digits before the point. With a sign, the point and three decimals
  // that is 44 characters, so 64 are enough.
  char buffer[64];
  // Every float converts to double exactly, so the only rounding is the one to three decimals:
  // 0.25 gives "0.250".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value),
                                 std::chars_format::fixed, 3);
  if (ec != std::errc()) return "?";
  return std::string(buffer, end);
}

// `{:.16}`: at most the first 16 characters (code points) of a text.
std::string prefix16(const std::string& text) {
  // Counts code points already passed. The cut comes at the start of the 17th, so a text of 16 or
  // fewer is returned whole.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Count only lead bytes so a multi-byte character is never cut.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == 16) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

// Gives "[3, 2]" for two dimensions and "[]" for none. The same text serves both message() and
// debug().
std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += num(shape[i]);
  }
  return out + "]";
}

// Quotes a text and escapes what would make it ambiguous: quotes, backslashes and control
// characters. Bytes from 0x20 up, including those of multi-byte UTF-8 characters, are copied as
// they are.
std::string debug_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Without the cast, bytes from 0x80 up would be negative where char is signed, would
        // compare below 0x20, and UTF-8 text would be escaped byte by byte.
        if (static_cast<unsigned char>(c) < 0x20) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
          out += hex;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Goes through path.string(), so a path is quoted and escaped like any other text.
std::string debug_path(const std::filesystem::path& path) { return debug_text(path.string()); }

// Shortest text that reads back as the same float, always with a fraction.
std::string debug_float(float value) {
  // NaN and infinity must return here, or the step that adds ".0" would turn "inf" into "inf.0".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // The value stays a float in this call. Converted to double first, 0.1f would print as
  // 0.10000000149011612 instead of 0.1.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "?";
  std::string out(buffer, end);
  // Whole numbers come back without a point, so 2 becomes "2.0". A result such as "1e+20" already
  // has an exponent and is left alone.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

// Each item is quoted and escaped on its own, so a comma inside an item cannot be mistaken for a
// separator.
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_text(items[i]);
  }
  return out + "]";
}

// Builds "Name { a: 1, b: 2 }".
class Fields {
 public:
  // The name is copied into out_, so the view passed in need not outlive this call.
  explicit Fields(std::string_view name) : out_(name) {}
  // value_debug is inserted unchanged, so the caller must already have put it in debug form:
  // debug_text for texts, num for counts, debug() for nested errors. Returning *this lets the
  // calls be chained in the order the fields should appear.
  Fields& add(std::string_view field, std::string_view value_debug) {
    // The first field opens the brace and later ones are set off by commas.
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += field;
    out_ += ": ";
    out_ += value_debug;
    return *this;
  }
  // The closing brace is added only if a field opened one, so a name without fields comes out
  // bare. out_ itself stays unchanged, and calling this twice gives the same text.
  std::string str() const { return first_ ? out_ : out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

// Form for a kind whose only content is another error: the inner debug() text in brackets after
// the name, as in Toml(...).
std::string wrapped(std::string_view name, const ErrorInfo& inner) {
  return std::string(name) + "(" + inner.debug() + ")";
}

// The capitalised names appear only in debug texts, and messages use profile_name instead. A new
// profile has to be added to both switches.
std::string profile_debug(Profile profile) {
  switch (profile) {
    case Profile::mobile:
      return "Mobile";
    case Profile::balanced:
      return "Balanced";
    case Profile::fast:
      return "Fast";
    case Profile::custom:
      return "Custom";
  }
  // Reached only by a value that is none of the enumerators listed above.
  return "Unknown";
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run of the program. A value
// outside the enumerators gives an empty name.
std::string_view profile_name(Profile profile) {
  switch (profile) {
    case Profile::mobile:
      return "mobile";
    case Profile::balanced:
      return "balanced";
    case Profile::fast:
      return "fast";
    case Profile::custom:
      return "custom";
  }
  return "";
}

// No type name is added, so inside an outer error this shows as just the quoted text.
std::string TextError::debug() const { return debug_text(text); }

// Prints both the number and the system's text for it. On Linux a missing file gives Os { code: 2,
// message: "No such file or directory" }.
std::string IoError::debug() const {
  return Fields("Os")
      .add("code", std::to_string(code.value()))
      .add("message", debug_text(code.message()))
      .str();
}

// ---- ManifestError

std::string ManifestError::message() const {
  // std::visit requires the same return type from every branch. Here each one joins onto a
  // std::string, so all of them return std::string.
  return std::visit(Overloaded{
                        [](const Toml& v) { return "toml parse error: " + v.source.message(); },
                        [](const InvalidSha256& v) {
                          return "model '" + v.model + "' has invalid sha256 '" + v.sha +
                                 "': expected 64 lowercase hex chars";
                        },
                        [](const DanglingModelRef& v) {
                          return "profile '" + v.profile + "' references unknown model '" +
                                 v.model + "'";
                        },
                        [](const DanglingAliasRef& v) {
                          return "alias '" + v.stage + "." + v.alias +
                                 "' references unknown model '" + v.model + "'";
                        },
                        [](const UnsupportedSchema& v) {
                          return "unsupported schema version: expected 'sentarill-models-v1' or "
                                 "'sentarill-models-v2', got '" +
                                 v.found + "'";
                        },
                    },
                    value);
}

// Kinds with named fields use Fields, while those with a single unnamed content put it in brackets
// after the name.
std::string ManifestError::debug() const {
  return std::visit(Overloaded{
                        [](const Toml& v) { return wrapped("Toml", v.source); },
                        [](const InvalidSha256& v) {
                          return Fields("InvalidSha256")
                              .add("model", debug_text(v.model))
                              .add("sha", debug_text(v.sha))
                              .str();
                        },
                        [](const DanglingModelRef& v) {
                          return Fields("DanglingModelRef")
                              .add("profile", debug_text(v.profile))
                              .add("model", debug_text(v.model))
                              .str();
                        },
                        [](const DanglingAliasRef& v) {
                          return Fields("DanglingAliasRef")
                              .add("stage", debug_text(v.stage))
                              .add("alias", debug_text(v.alias))
                              .add("model", debug_text(v.model))
                              .str();
                        },
                        [](const UnsupportedSchema& v) {
                          return "UnsupportedSchema(" + debug_text(v.found) + ")";
                        },
                    },
                    value);
}

// The pointer refers to the source stored inside this error, so it is valid only while this object
// lives and keeps the same value. The kinds other than Toml hold no inner error and give null.
const ErrorInfo* ManifestError::cause() const {
  if (auto* v = get_if<Toml>()) return &v->source;
  return nullptr;
}

// ---- VerifyError

std::string VerifyError::message() const {
  // The first three kinds carry their reason as plain text. Only Io holds an error object, whose
  // own message() is appended after the path.
  return std::visit(
      Overloaded{
          [](const BadPublicKey& v) { return "invalid public key: " + v.reason; },
          [](const BadSignature& v) { return "invalid signature text: " + v.reason; },
          [](const VerificationFailed& v) { return "signature verification failed: " + v.reason; },
          [](const Io& v) {
            return "io error reading " + v.path.string() + ": " + v.source.message();
          },
      },
      value);
}

// The reasons are quoted here, unlike in message(), so an empty reason still shows as "".
std::string VerifyError::debug() const {
  return std::visit(
      Overloaded{
          [](const BadPublicKey& v) { return "BadPublicKey(" + debug_text(v.reason) + ")"; },
          [](const BadSignature& v) { return "BadSignature(" + debug_text(v.reason) + ")"; },
          [](const VerificationFailed& v) {
            return "VerificationFailed(" + debug_text(v.reason) + ")";
          },
          [](const Io& v) {
            return Fields("Io")
                .add("path", debug_path(v.path))
                .add("source", v.source.debug())
                .str();
          },
      },
      value);
}

// A failed key, signature text or verification is the root error itself and gives null; only a
// read failure leads on to an inner one.
const ErrorInfo* VerifyError::cause() const {
  if (auto* v = get_if<Io>()) return &v->source;
  return nullptr;
}

// ---- DownloadError

std::string DownloadError::message() const {
  return std::visit(
      Overloaded{
          [](const Io& v) { return "io error on " + v.path.string() + ": " + v.source.message(); },
          [](const Network& v) {
            return "network error fetching " + v.url + ": " + v.source.message();
          },
          [](const ChecksumMismatch& v) {
            // Shows only the first 16 characters of each digest to keep the line short. The
            // ellipsis is added in any case, even if the digest was no longer than that.
            return "checksum mismatch for " + v.path.string() + ": expected " +
                   prefix16(v.expected) + "\u2026, computed " + prefix16(v.actual) + "\u2026";
          },
          [](const SignatureInvalid& v) {
            // The inner message brings its own prefix, so the text reads "signature invalid for P:
            // signature verification failed: R", with P the path and R the reason.
            return "signature invalid for " + v.path.string() + ": " + v.source.message();
          },
          [](const InsecureScheme& v) {
            return "refusing to fetch model over a non-https URL: " + v.url;
          },
          [](const TooLarge& v) {
            return "download for " + v.path.string() + " exceeded the " + num(v.max_bytes) +
                   "-byte cap";
          },
      },
      value);
}

// Unlike message(), this keeps every value whole, so it is the one to log when the exact digests
// or paths matter.
std::string DownloadError::debug() const {
  return std::visit(Overloaded{
                        [](const Io& v) {
                          return Fields("Io")
                              .add("path", debug_path(v.path))
                              .add("source", v.source.debug())
                              .str();
                        },
                        [](const Network& v) {
                          return Fields("Network")
                              .add("url", debug_text(v.url))
                              .add("source", v.source.debug())
                              .str();
                        },
                        [](const ChecksumMismatch& v) {
                          // Both digests in full, where message() cuts them to 16 characters.
                          return Fields("ChecksumMismatch")
                              .add("path", debug_path(v.path))
                              .add("expected", debug_text(v.expected))
                              .add("actual", debug_text(v.actual))
                              .str();
                        },
                        [](const SignatureInvalid& v) {
                          return Fields("SignatureInvalid")
                              .add("path", debug_path(v.path))
                              .add("source", v.source.debug())
                              .str();
                        },
                        [](const InsecureScheme& v) {
                          return Fields("InsecureScheme").add("url", debug_text(v.url)).str();
                        },
                        [](const TooLarge& v) {
                          return Fields("TooLarge")
                              .add("path", debug_path(v.path))
                              .add("max_bytes", num(v.max_bytes))
                              .str();
                        },
                    },
                    value);
}

// The variant holds one kind at a time, so at most one of these tests succeeds and their order
// does not matter. Checksum, scheme and size errors have nothing beneath them and give null.
const ErrorInfo* DownloadError::cause() const {
  if (auto* v = get_if<Io>()) return &v->source;
  if (auto* v = get_if<Network>()) return &v->source;
  if (auto* v = get_if<SignatureInvalid>()) return &v->source;
  return nullptr;
}

// ---- ModelError

std::string ModelError::message() const {
  // The last three kinds pass on an inner message behind a short prefix, so a failed download
  // inside a model error reads "download error: network error fetching ...".
  return std::visit(
      Overloaded{
          [](const ModelNotFound& v) { return "model '" + v.model_id + "' not found in manifest"; },
          [](const UnsignedModel& v) {
            return "model '" + v.model_id +
                   "' has no signature in the manifest \u2014 release builds require a minisign "
                   "signature for every profile-resolved model (a manifest that drops the "
                   "signature would otherwise silently downgrade authenticity to a "
                   "self-consistent hash)";
          },
          [](const ProfileNotFound& v) {
            return "profile '" + v.profile + "' not found in manifest";
          },
          [](const CustomProfileUnresolvable&) {
            // The explicit std::string is needed: a bare literal would make this branch return
            // const char*, and std::visit would not compile with mixed return types.
            return std::string(
                "custom profile cannot be resolved by registry \u2014 caller must supply models");
          },
          [](const CacheNotWritable& v) {
            return "cache directory " + v.path.string() + " is not writable";
          },
          [](const OfflineMissing& v) {
            return "model '" + v.model_id +
                   "' is not present in cache and offline mode is requested";
          },
          [](const Manifest& v) { return "manifest error: " + v.error.message(); },
          [](const Download& v) { return "download error: " + v.error.message(); },
          [](const Io& v) { return "io error on " + v.path.string() + ": " + v.source.message(); },
      },
      value);
}

// Manifest and Download wrap a whole error and use the bracket form, while Io lists its path next
// to the source.
std::string ModelError::debug() const {
  return std::visit(
      Overloaded{
          [](const ModelNotFound& v) {
            return Fields("ModelNotFound").add("model_id", debug_text(v.model_id)).str();
          },
          [](const UnsignedModel& v) {
            return Fields("UnsignedModel").add("model_id", debug_text(v.model_id)).str();
          },
          [](const ProfileNotFound& v) {
            return Fields("ProfileNotFound").add("profile", debug_text(v.profile)).str();
          },
          [](const CustomProfileUnresolvable&) { return std::string("CustomProfileUnresolvable"); },
          [](const CacheNotWritable& v) {
            return Fields("CacheNotWritable").add("path", debug_path(v.path)).str();
          },
          [](const OfflineMissing& v) {
            return Fields("OfflineMissing").add("model_id", debug_text(v.model_id)).str();
          },
          [](const Manifest& v) { return wrapped("Manifest", v.error); },
          [](const Download& v) { return wrapped("Download", v.error); },
          [](const Io& v) {
            return Fields("Io")
                .add("path", debug_path(v.path))
                .add("source", v.source.debug())
                .str();
          },
      },
      value);
}

// From here a caller can go down step by step: a Download gives the DownloadError, whose own
// cause() may give the network or file error below it.
const ErrorInfo* ModelError::cause() const {
  if (auto* v = get_if<Manifest>()) return &v->error;
  if (auto* v = get_if<Download>()) return &v->error;
  if (auto* v = get_if<Io>()) return &v->source;
  return nullptr;
}

// ---- SegmentationError

std::string SegmentationError::message() const {
  return std::visit(
      Overloaded{
          [](const AudioTooShort& v) {
            // Both times have three decimals, for example "audio too short: 0.250s < 0.500s
            // required". Lengths that differ by less than that can look equal here; debug() shows
            // them exactly.
            return "audio too short: " + fixed3(v.actual_secs) + "s < " + fixed3(v.min_secs) +
                   "s required";
          },
          [](const InferenceFailed& v) {
            return "ONNX inference failed at window " + num(v.window_idx) + ": " + v.detail;
          },
          [](const InvalidOutputShape& v) {
            // The expected shape is fixed text, while the actual one is printed with however many
            // dimensions it has.
            return "powerset decoder produced invalid output shape: expected (_, 7), got " +
                   shape_text(v.actual_shape);
          },
          [](const PermutationFailed& v) {
            return "speaker permutation matching failed across windows " + num(v.prev_idx) + "->" +
                   num(v.next_idx) + ": " + v.detail;
          },
          [](const ModelIo& v) {
            // source is already a text here and not an error object, so it is appended directly,
            // without a call to message().
            return "model file io error on " + v.path.string() + ": " + v.source;
          },
          [](const InvalidGeometry& v) { return "invalid window geometry: " + v.detail; },
      },
      value);
}

std::string SegmentationError::debug() const {
  return std::visit(
      Overloaded{
          [](const AudioTooShort& v) {
            // Uses debug_float instead of the rounding in message(), so the printed number reads
            // back as the same float.
            return Fields("AudioTooShort")
                .add("actual_secs", debug_float(v.actual_secs))
                .add("min_secs", debug_float(v.min_secs))
                .str();
          },
          [](const InferenceFailed& v) {
            return Fields("InferenceFailed")
                .add("window_idx", num(v.window_idx))
                .add("detail", debug_text(v.detail))
                .str();
          },
          [](const InvalidOutputShape& v) {
            // Shapes are lists of plain numbers and need no quoting, so the text from message() is
            // reused.
            return Fields("InvalidOutputShape")
                .add("actual_shape", shape_text(v.actual_shape))
                .str();
          },
          [](const PermutationFailed& v) {
            return Fields("PermutationFailed")
                .add("prev_idx", num(v.prev_idx))
                .add("next_idx", num(v.next_idx))
                .add("detail", debug_text(v.detail))
                .str();
          },
          [](const ModelIo& v) {
            // The path is a filesystem path and the source a string, hence the two different
            // quoting helpers.
            return Fields("ModelIo")
                .add("path", debug_path(v.path))
                .add("source", debug_text(v.source))
                .str();
          },
          [](const InvalidGeometry& v) {
            return Fields("InvalidGeometry").add("detail", debug_text(v.detail)).str();
          },
      },
      value);
}

// ---- EmbedderError

std::string EmbedderError::message() const {
  // The kinds resemble those of SegmentationError, but an inference failure here carries no window
  // number, only its detail.
  return std::visit(
      Overloaded{
          [](const AudioTooShort& v) {
            return "audio too short for this embedder: " + fixed3(v.actual_secs) + "s < " +
                   fixed3(v.min_secs) + "s";
          },
          [](const InferenceFailed& v) { return "ONNX inference failed: " + v.detail; },
          [](const ResourceExhausted& v) { return "resource exhausted: " + v.detail; },
          [](const DimMismatch& v) {
            // Expected comes first and actual second; both are unsigned counts, so swapping them
            // would compile without complaint.
            return "expected embedding dim " + num(v.expected) + ", got " + num(v.actual);
          },
          [](const ModelIo& v) {
            return "model file io error on " + v.path.string() + ": " + v.source;
          },
          [](const Legacy& v) { return "legacy adapter error: " + v.text; },
      },
      value);
}

// Field names and their order repeat those in the segmentation errors for the kinds both have, so
// the two dumps read alike.
std::string EmbedderError::debug() const {
  return std::visit(
      Overloaded{
          [](const AudioTooShort& v) {
            return Fields("AudioTooShort")
                .add("actual_secs", debug_float(v.actual_secs))
                .add("min_secs", debug_float(v.min_secs))
                .str();
          },
          [](const InferenceFailed& v) {
            return Fields("InferenceFailed").add("detail", debug_text(v.detail)).str();
          },
          [](const ResourceExhausted& v) {
            return Fields("ResourceExhausted").add("detail", debug_text(v.detail)).str();
          },
          [](const DimMismatch& v) {
            return Fields("DimMismatch")
                .add("expected", num(v.expected))
                .add("actual", num(v.actual))
                .str();
          },
          [](const ModelIo& v) {
            return Fields("ModelIo")
                .add("path", debug_path(v.path))
                .add("source", debug_text(v.source))
                .str();
          },
          [](const Legacy& v) { return "Legacy(" + debug_text(v.text) + ")"; },
      },
      value);
}

// ---- CohortError

std::string CohortError::message() const {
  // Row 0 sets the expected length, so the text names it as the reference: "row 0 has 256, row 3
  // has 192".
  return std::visit(
      Overloaded{
          [](const RaggedRows& v) {
            return "as-norm cohort rows must share one dimension: row 0 has " + num(v.expected) +
                   ", row " + num(v.row) + " has " + num(v.actual);
          },
          [](const Io& v) { return "as-norm cohort io error on " + v.path + ": " + v.detail; },
      },
      value);
}

// The path of this Io kind is stored as a string, so it goes through debug_text and not
// debug_path. Its detail is plain text too, so there is no inner error to print.
std::string CohortError::debug() const {
  return std::visit(Overloaded{
                        [](const RaggedRows& v) {
                          return Fields("RaggedRows")
                              .add("expected", num(v.expected))
                              .add("row", num(v.row))
                              .add("actual", num(v.actual))
                              .str();
                        },
                        [](const Io& v) {
                          return Fields("Io")
                              .add("path", debug_text(v.path))
                              .add("detail", debug_text(v.detail))
                              .str();
                        },
                    },
                    value);
}

// ---- ClusterError

std::string ClusterError::message() const {
  // Other returns its text with no prefix, so that text must make sense on its own or behind the
  // "clustering: " that Error adds.
  return std::visit(Overloaded{
                        [](const NoEmbeddings& v) {
                          return "no embeddings to cluster: got " + num(v.got) + ", need " +
                                 num(v.need);
                        },
                        [](const DimensionMismatch& v) {
                          return "embedding " + num(v.index) + " has dimension " + num(v.actual) +
                                 ", expected " + num(v.expected);
                        },
                        [](const Other& v) { return v.text; },
                    },
                    value);
}

// DimensionMismatch lists index last, whereas the scorer's mismatch kinds list it first. Anything
// that compares these texts depends on the order.
std::string ClusterError::debug() const {
  return std::visit(
      Overloaded{
          [](const NoEmbeddings& v) {
            return Fields("NoEmbeddings").add("got", num(v.got)).add("need", num(v.need)).str();
          },
          [](const DimensionMismatch& v) {
            return Fields("DimensionMismatch")
                .add("expected", num(v.expected))
                .add("actual", num(v.actual))
                .add("index", num(v.index))
                .str();
          },
          [](const Other& v) { return "Other(" + debug_text(v.text) + ")"; },
      },
      value);
}

// ---- ScorerError

std::string ScorerError::message() const {
  // Two kinds of vectors can have the wrong dimension, and the wording tells them apart: index
  // counts centroids in the first and overlap candidates in the second.
  return std::visit(Overloaded{
                        [](const CentroidDimMismatch& v) {
                          return "centroid " + num(v.index) + " has dimension " + num(v.actual) +
                                 ", expected " + num(v.expected);
                        },
                        [](const CandidateDimMismatch& v) {
                          return "overlap candidate " + num(v.index) + " has dimension " +
                                 num(v.actual) + ", expected " + num(v.expected);
                        },
                        [](const NoCentroid& v) {
                          // speaker is the one without a centroid, and index is the candidate that
                          // refers to it.
                          return "no centroid for speaker " + num(v.speaker) +
                                 " of overlap candidate " + num(v.index);
                        },
                    },
                    value);
}

// All fields are numbers and go through num, so nothing here is quoted.
std::string ScorerError::debug() const {
  return std::visit(Overloaded{
                        [](const CentroidDimMismatch& v) {
                          return Fields("CentroidDimMismatch")
                              .add("index", num(v.index))
                              .add("expected", num(v.expected))
                              .add("actual", num(v.actual))
                              .str();
                        },
                        [](const CandidateDimMismatch& v) {
                          return Fields("CandidateDimMismatch")
                              .add("index", num(v.index))
                              .add("expected", num(v.expected))
                              .add("actual", num(v.actual))
                              .str();
                        },
                        [](const NoCentroid& v) {
                          return Fields("NoCentroid")
                              .add("speaker", num(v.speaker))
                              .add("index", num(v.index))
                              .str();
                        },
                    },
                    value);
}

// ---- BuildError

std::string BuildError::message() const {
  return std::visit(
      Overloaded{
          [](const Model& v) { return "model error: " + v.error.message(); },
          [](const RegistryMissing& v) {
            // profile_name returns a string_view, which has to be made a std::string before it can
            // be joined to the literals with +.
            return "profile '" + std::string(profile_name(v.profile)) + "' needs a model registry";
          },
          [](const ComponentWithProfile& v) {
            return "component '" + v.component +
                   "' was supplied, but only the custom profile takes supplied components";
          },
          [](const RegistryWithCustomProfile&) {
            return std::string("the custom profile takes no model registry");
          },
          [](const MissingComponents& v) {
            // Collects all missing components in one message, joined as "a, b", so the caller can
            // supply them together. An empty list leaves just the prefix.
            std::string out = "the custom profile is missing: ";
            for (std::size_t i = 0; i < v.components.size(); ++i) {
              if (i > 0) out += ", ";
              out += v.components[i];
            }
            return out;
          },
          [](const Unsupported& v) { return "unsupported: " + v.message; },
          [](const Component& v) {
            // source is a pointer and may be null, in which case the message ends after "failed:
            // ".
            return "component '" + v.model + "' failed: " + (v.source ? v.source->message() : "");
          },
      },
      value);
}

std::string BuildError::debug() const {
  return std::visit(
      Overloaded{
          [](const Model& v) { return wrapped("Model", v.error); },
          [](const RegistryMissing& v) {
            // Written without quotes, like an enumerator: RegistryMissing { profile: Balanced }.
            return Fields("RegistryMissing").add("profile", profile_debug(v.profile)).str();
          },
          [](const ComponentWithProfile& v) {
            return Fields("ComponentWithProfile").add("component", debug_text(v.component)).str();
          },
          [](const RegistryWithCustomProfile&) { return std::string("RegistryWithCustomProfile"); },
          [](const MissingComponents& v) {
            return Fields("MissingComponents").add("components", debug_list(v.components)).str();
          },
          [](const Unsupported& v) {
            return Fields("Unsupported").add("message", debug_text(v.message)).str();
          },
          [](const Component& v) {
            // A null source prints as None without quotes, which sets it apart from an inner error
            // whose debug text is a quoted string.
            return Fields("Component")
                .add("model", debug_text(v.model))
                .add("source", v.source ? v.source->debug() : "None")
                .str();
          },
      },
      value);
}

// A Component's source may be null, and the caller then sees no cause at all. The error keeps
// ownership of the object behind the pointer, so the caller must not delete it.
const ErrorInfo* BuildError::cause() const {
  if (auto* v = get_if<Model>()) return &v->error;
  if (auto* v = get_if<Component>()) return v->source.get();
  return nullptr;
}

// ---- Error

std::string Error::message() const {
  // The prefix names the stage that failed and the inner message follows, for example
  // "segmentation: audio too short: 0.250s < 0.500s required". The first two kinds concern the
  // input audio and stand alone.
  return std::visit(
      Overloaded{
          [](const SampleRateMismatch& v) {
            return "sample rate " + num(v.rate) + " Hz does not match the pipeline's rate";
          },
          [](const AudioTooLong& v) {
            return "audio too long: " + num(v.samples) + " samples, at most " + num(v.max_samples);
          },
          [](const Segmentation& v) { return "segmentation: " + v.error.message(); },
          [](const Embedding& v) { return "embedding: " + v.error.message(); },
          [](const Clustering& v) { return "clustering: " + v.error.message(); },
          [](const Scoring& v) { return "scoring: " + v.error.message(); },
      },
      value);
}

// Nested errors are shown from the outside in, as in Segmentation(AudioTooShort { actual_secs:
// 0.25, min_secs: 0.5 }).
std::string Error::debug() const {
  return std::visit(Overloaded{
                        [](const SampleRateMismatch& v) {
                          return Fields("SampleRateMismatch").add("rate", num(v.rate)).str();
                        },
                        [](const AudioTooLong& v) {
                          return Fields("AudioTooLong")
                              .add("samples", num(v.samples))
                              .add("max_samples", num(v.max_samples))
                              .str();
                        },
                        [](const Segmentation& v) { return wrapped("Segmentation", v.error); },
                        [](const Embedding& v) { return wrapped("Embedding", v.error); },
                        [](const Clustering& v) { return wrapped("Clustering", v.error); },
                        [](const Scoring& v) { return wrapped("Scoring", v.error); },
                    },
                    value);
}

const ErrorInfo* Error::cause() const {
  // The inner errors have different types, so each branch states the return type const ErrorInfo*;
  // without it the branches would return unrelated pointer types and std::visit would not compile.
  // The generic last branch takes every kind without a branch of its own. A new kind that wraps an
  // error therefore compiles but gives null until it gets one.
  return std::visit(Overloaded{
                        [](const Segmentation& v) -> const ErrorInfo* { return &v.error; },
                        [](const Embedding& v) -> const ErrorInfo* { return &v.error; },
                        [](const Clustering& v) -> const ErrorInfo* { return &v.error; },
                        [](const Scoring& v) -> const ErrorInfo* { return &v.error; },
                        [](const auto&) -> const ErrorInfo* { return nullptr; },
                    },
                    value);
}

}  // namespace sentarill
