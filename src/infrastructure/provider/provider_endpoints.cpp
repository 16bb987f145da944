/*
 * Works out the service URLs of a speech provider and cuts text into chunks that suit its request
 * limit. For the URLs, the provider id selects a branch that checks the region or endpoint, forms
 * a base URL and puts that service's fixed paths on it; IBM alone keeps a path from the stored
 * endpoint. For the text, the provider's limit is looked up and handed to the splitter, and the
 * chunk count is the size of that split. An unknown provider id is a validation error in both
 * halves.
 */
#include "infrastructure/provider/provider_endpoints.h"

#include <array>

#include "infrastructure/provider/provider_registry.h"
#include "infrastructure/provider/unicode_text.h"
#include "infrastructure/provider/url.h"

namespace quorlen::provider {
namespace {

// Paths relative to the host root, without a leading slash. voice_list is empty for a service that
// gets no voice list URL.
struct Paths {
  std::optional<std::string_view> voice_list;
  std::string_view synthesis;
  std::string_view connection_test;
};

Result<ProviderEndpoints> endpoints_from_base(const Url& base, const Paths& paths) {
  auto join = [&](std::string_view rel) {
    Url root = base;
    root.path = "/";
    return resolve_reference(root, rel).serialize();
  };
  ProviderEndpoints out;
  out.synthesis_url = join(paths.synthesis);
  out.connection_test_url = join(paths.connection_test);
  if (paths.voice_list) out.voice_list_url = join(*paths.voice_list);
  return out;
}

// field is the input named in the validation error when text doesn't parse.
Result<Url> base_from_text(const std::string& text, const char* field) {
  auto url = parse_url(text);
  if (!url) return fail(validation_error(field));
  return *url;
}

// A value of white space alone counts as absent, so a blank Azure endpoint falls back to the
// region.
bool has_text(const std::optional<std::string>& value) {
  return value && !trim_white_space(*value).empty();
}

// IBM instance URLs carry the instance path; the service paths go below it.
ProviderEndpoints ibm_endpoints(const Url& validated, std::string_view stored_path) {
  static constexpr std::array<std::string_view, 2> kServicePaths = {"v1/voices", "v1/synthesize"};
  // The stored path may already end in a service path, which is cut so that it isn't doubled.
  // "/instances/abc/v1/voices/" loses its slash, then "/v1/voices", and "/instances/abc" is left
  // to carry both services. A bare "/" becomes empty, giving "/v1/voices".
  std::string prefix(stored_path);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  for (auto service : kServicePaths) {
    std::string suffix = "/" + std::string(service);
    if (prefix.ends_with(suffix)) {
      prefix.resize(prefix.size() - suffix.size());
      break;
    }
  }
  auto url_for = [&](std::string_view service) {
    Url url = validated;
    url.path = prefix + "/" + std::string(service);
    return url.serialize();
  };
  ProviderEndpoints out;
  out.voice_list_url = url_for("v1/voices");
  out.synthesis_url = url_for("v1/synthesize");
  out.connection_test_url = *out.voice_list_url;
  return out;
}

}  // namespace

Result<ProviderEndpoints> provider_endpoints(std::string_view provider,
                                             const std::optional<std::string>& region,
                                             const std::optional<std::string>& endpoint) {
  if (provider == "azure") {
    // An endpoint takes precedence; the region isn't even checked when one is given.
    if (has_text(endpoint)) {
      auto base = validate_azure_endpoint(*endpoint);
      if (!base) return fail(base.error());
      if (base->host.empty()) return fail(validation_error("endpoint"));
      // Hosts under this domain get the speech paths below an extra "tts/"; other hosts get them
      // at the root.
      if (base->host.ends_with(kAzureCognitiveDomain)) {
        return endpoints_from_base(*base,
                                   {"tts/cognitiveservices/voices/list", "tts/cognitiveservices/v1",
                                    "tts/cognitiveservices/voices/list"});
      }
      return endpoints_from_base(*base, {"cognitiveservices/voices/list", "cognitiveservices/v1",
                                         "cognitiveservices/voices/list"});
    }
    // The region becomes part of the host name, so it has to be validated before it is put into
    // the URL.
    auto valid_region = validate_region(region);
    if (!valid_region) return fail(valid_region.error());
    auto base = base_from_text("https://" + *valid_region + ".tts.speech.microsoft.com/", "region");
    if (!base) return fail(base.error());
    return endpoints_from_base(*base, {"cognitiveservices/voices/list", "cognitiveservices/v1",
                                       "cognitiveservices/voices/list"});
  }
  if (provider == "amazon") {
    auto valid_region = validate_region(region);
    if (!valid_region) return fail(valid_region.error());
    auto base = base_from_text("https://polly." + *valid_region + ".amazonaws.com/", "region");
    if (!base) return fail(base.error());
    return endpoints_from_base(*base, {"v1/voices", "v1/speech", "v1/voices"});
  }
  if (provider == "openai") {
    // The address is fixed, so a failure can only be blamed on the provider and not on a region or
    // endpoint.
    auto base = base_from_text("https://api.openai.com/", "provider");
    if (!base) return fail(base.error());
    return endpoints_from_base(*base, {std::nullopt, "v1/audio/speech", "v1/models"});
  }
  if (provider == "google") {
    auto base = base_from_text("https://texttospeech.googleapis.com/", "provider");
    if (!base) return fail(base.error());
    // The colon comes after a slash, so by URL syntax this is still a relative path and "v1/text"
    // isn't read as a scheme.
    return endpoints_from_base(*base, {"v1/voices", "v1/text:synthesize", "v1/voices"});
  }
  if (provider == "ibm") {
    if (!endpoint) return fail(validation_error("endpoint"));
    auto base = validate_ibm_endpoint(*endpoint);
    if (!base) return fail(base.error());
    // The path is read from the endpoint as stored, while the rest of the URL comes from the
    // validated base.
    auto stored = parse_url(*endpoint);
    return ibm_endpoints(*base, stored ? stored->path : std::string("/"));
  }
  return fail(validation_error("provider"));
}

Result<ProviderEndpoints> provider_endpoints(const database::EngineProfile& profile) {
  return provider_endpoints(profile.id, profile.region, profile.endpoint);
}

Result<std::string> join_endpoint_path(std::string_view base, std::string_view relative) {
  auto url = parse_url(base);
  if (!url) return fail(validation_error("endpoint"));
  url->path = "/";
  url->query.reset();
  url->fragment.reset();
  return resolve_reference(*url, relative).serialize();
}

// The limits are compared with count_chars, not with byte lengths.
Result<std::uint64_t> provider_text_limit(std::string_view provider) {
  if (provider == "azure") return 8000;
  if (provider == "amazon") return 2800;
  if (provider == "openai") return 4096;
  if (provider == "google") return 4000;
  if (provider == "ibm") return 4800;
  return fail(validation_error("provider"));
}

// Packs whole sentences into chunks as long as they fit, and breaks a sentence at its words only
// when it is over the limit by itself. Limits below 65 are treated as 64. Text without words gives
// no chunks.
std::vector<std::string> split_text_chunks(std::string_view text, std::uint64_t limit) {
  const size_t max = limit >= 65 ? static_cast<size_t>(limit) : 64;
  std::vector<std::string> words = split_white_space(text);
  std::vector<std::string> chunks;
  if (words.empty()) return chunks;
  // The pieces are views into this string, so it must not change once they are cut.
  std::string normalized;
  for (const auto& w : words) {
    if (!normalized.empty()) normalized += ' ';
    normalized += w;
  }

  // Pieces end just after a terminator; the following space opens the next piece.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i < normalized.size(); ++i) {
    char c = normalized[i];
    if (c == '.' || c == '!' || c == '?' || c == '\n') {
      pieces.emplace_back(normalized.data() + start, i + 1 - start);
      start = i + 1;
    }
  }
  // Text after the last terminator is a piece too.
  if (start < normalized.size())
    pieces.emplace_back(normalized.data() + start, normalized.size() - start);

  std::string current;
  size_t current_chars = 0;
  // Does nothing but reset when current is empty, so it may be called before the first piece. The
  // trimmed view points into current, so it is copied into chunks before current is cleared.
  auto emit = [&] {
    std::string_view trimmed = trim_white_space(current);
    if (!trimmed.empty()) chunks.emplace_back(trimmed);
    current.clear();
    current_chars = 0;
  };
  // Keeps current_chars in step with current, counting the joining space.
  auto append = [&](std::string_view part) {
    if (!current.empty()) {
      current += ' ';
      ++current_chars;
    }
    current += part;
    current_chars += count_chars(part);
  };
  for (std::string_view piece : pieces) {
    const size_t c = count_chars(piece);
    if (c > max) {
      for (const auto& word : split_white_space(piece)) {
        // The 1 is for the joining space: with a maximum of 64 and 60 held, a word of 3 fits
        // exactly, while one of 4 starts a new chunk.
        if (current_chars + count_chars(word) + 1 > max) emit();
        append(word);
      }
    } else {
      // c still includes the space that opens a later piece, though append gets the piece trimmed.
      // "One. Two." yields pieces of 4 and 5 characters; 4 + 5 + 1 fits, and they join to 9.
      if (current_chars + c + 1 > max) emit();
      append(trim_white_space(piece));
    }
  }
  // The last chunk is still in current when the loop ends.
  emit();
  return chunks;
}

// Runs the real split and counts its result, so the number agrees with the chunks
// split_text_chunks gives for the same limit.
Result<std::uint64_t> chunk_count_for_provider(std::string_view engine_id, std::string_view text) {
  auto limit = provider_text_limit(engine_id);
  if (!limit) return fail(limit.error());
  return split_text_chunks(text, *limit).size();
}

}  // namespace quorlen::provider

namespace quorlen::provider {

Result<std::uint64_t> chunk_text_for_provider(const SynthesisRequest& request) {
  return chunk_count_for_provider(request.engine_id, request.text);
}

}  // namespace quorlen::provider
