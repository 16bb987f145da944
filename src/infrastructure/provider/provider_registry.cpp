/*
 * Checks provider settings, secrets and voice ids before they are used in requests. Each check
 * returns either success, at times with a normalized or split value, or a validation error naming
 * the field at fault. The Azure and IBM endpoint checks share one routine that differs only in the
 * accepted domains, and resolve_provider_settings runs the single-field checks in a fixed order,
 * so the first bad field is the one reported. Nothing here keeps state between calls.
 */
#include "infrastructure/provider/provider_registry.h"

#include <algorithm>

#include "common/ascii_text.h"
#include "infrastructure/provider/request_url.h"
#include "infrastructure/provider/unicode_text.h"

namespace quorlen::provider {
namespace {

constexpr size_t kMaxSecretBytes = 16384;
// Outer limit on the whole id, prefix included; the part after the prefix has tighter limits of
// its own below.
constexpr size_t kMaxVoiceIdBytes = 300;

// Keeps empty pieces, so callers can rely on the exact count: "amazon:neural:Joanna:" gives four
// parts, the last one empty. The parts are views into text and must not outlive it.
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(':', start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// Works on decoded characters, not bytes: the byte 0x85 is part of the letter U+00C5 in
// "\xC3\x85", but "\xC2\x85" is the control U+0085.
bool has_control(std::string_view text) {
  for (char32_t c : decode_utf8(text)) {
    if (is_control(c)) return true;
  }
  return false;
}

// Whether text, which parsed as url, has its host typed outside ASCII: a
// byte past ASCII in text, and the host's ASCII form nowhere in it.
bool host_typed_outside_ascii(std::string_view text, const Url& url) {
  const bool ascii = std::none_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; });
  if (ascii || url.host.empty()) return false;
  std::string lower(text);
  for (char& c : lower) c = ascii_lower(c);
  return lower.find(url.host) == std::string::npos;
}

Result<Url> validate_endpoint(std::string_view text, std::string_view domain_a,
                              std::string_view domain_b) {
  // Blanks around a pasted address are no part of it; inside it they are refused.
  const std::string_view typed = trim_http_space(text);
  auto url = read_request_url(typed);
  if (!url) {
    // libcurl reads a host outside ASCII apart from its xn-- form: when that
    // form would be taken, the refusal names it.
    auto parsed = parse_url(typed);
    // The inner call applies every endpoint rule to the serialized form, so an address with a user
    // or a foreign domain gets no hint. That form already holds the ASCII host, so the inner call
    // does not come back into this branch.
    if (parsed && host_typed_outside_ascii(typed, *parsed) &&
        validate_endpoint(parsed->serialize(), domain_a, domain_b)) {
      AppError error = validation_error("endpoint");
      error.safe_details->emplace("reason", "host_not_ascii");
      error.safe_details->emplace("asciiHost", parsed->host);
      return fail(std::move(error));
    }
  }
  if (!url || url->host.empty()) return fail(validation_error("endpoint"));
  // The domains start with a dot, so a name must stand before them:
  // "myres.cognitiveservices.azure.com" passes and the bare "cognitiveservices.azure.com" does
  // not.
  if (!url->host.ends_with(domain_a) && !url->host.ends_with(domain_b)) {
    return fail(validation_error("endpoint"));
  }
  // The parser drops a port that is the scheme's default, so ":443" on https passes here while
  // ":8443" is refused.
  if (url->scheme != "https" || !url->username.empty() || !url->password.empty() || url->port ||
      url->query || url->fragment) {
    return fail(validation_error("endpoint"));
  }
  // With query, fragment, user and port ruled out above, replacing the path leaves just scheme,
  // host and "/", so a pasted "/instances/abc" is dropped.
  Url normalized = std::move(*url);
  normalized.path.assign(1, '/');
  return normalized;
}

}  // namespace

bool is_plain_text(std::string_view text, size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && !has_control(text);
}

Result<void> validate_provider_id(std::string_view text) {
  if (!provider_label(text)) return fail(validation_error("provider"));
  return {};
}

Result<void> validate_secret_field(std::string_view text, const std::string& field) {
  // The size is that of the untrimmed text: 16380 letters and 5 blanks make 16385 bytes and fail.
  if (text.size() > kMaxSecretBytes || trim_white_space(text).empty() || has_control(text)) {
    return fail(validation_error(field));
  }
  return {};
}

// A missing region is an error here, unlike a missing routing id. Capitals are refused, not
// lowered: "US-east" fails at its first letter.
Result<std::string> validate_region(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 64) return fail(validation_error("region"));
  for (char c : *text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return fail(validation_error("region"));
  }
  return *text;
}

Result<Url> validate_azure_endpoint(std::string_view text) {
  return validate_endpoint(text, kAzureSpeechDomain, kAzureCognitiveDomain);
}

Result<Url> validate_ibm_endpoint(std::string_view text) {
  return validate_endpoint(text, kIbmWatsonDomain, kIbmDomain);
}

// Absent means not set and passes; present but empty fails.
Result<void> validate_routing_id(const std::optional<std::string>& text, const std::string& field) {
  if (!text) return {};
  if (text->empty() || text->size() > 128) return fail(validation_error(field));
  for (char c : *text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return fail(validation_error(field));
  }
  return {};
}

// The order decides which field is reported: credential, then Amazon's secret, then the session
// token. A secret given for another provider is ignored, but a session token is checked for every
// provider when present.
Result<void> validate_provider_secret(std::string_view provider, const SecretMaterial& material) {
  if (auto r = validate_secret_field(material.credential, "credential"); !r) return r;
  if (provider == "amazon") {
    if (!material.secret) return fail(validation_error("secret"));
    if (auto r = validate_secret_field(*material.secret, "secret"); !r) return r;
  }
  if (material.session_token) {
    if (auto r = validate_secret_field(*material.session_token, "session_token"); !r) return r;
  }
  return {};
}

Result<void> resolve_provider_settings(const EngineProfile& profile) {
  const std::string& provider = profile.id;
  if (auto r = validate_provider_id(provider); !r) return r;
  // Comes before the field checks, so a disconnected profile reports that even when its region or
  // endpoint is bad too.
  if (!profile.enabled) {
    return fail(make_error("provider_not_connected", "error.providerNotConnected", false));
  }
  if (provider == "ibm") {
    if (!profile.endpoint) return fail(validation_error("endpoint"));
    if (auto r = validate_ibm_endpoint(*profile.endpoint); !r) return fail(r.error());
  }
  if (provider == "azure" || provider == "amazon") {
    if (auto r = validate_region(profile.region); !r) return fail(r.error());
  }
  // Azure's endpoint is optional and a blank one counts as not set, whereas IBM's must be there.
  if (provider == "azure" && profile.endpoint && !trim_white_space(*profile.endpoint).empty()) {
    if (auto r = validate_azure_endpoint(*profile.endpoint); !r) return fail(r.error());
  }
  if (auto r = validate_routing_id(profile.routing_project, "routing_project"); !r) return r;
  return validate_routing_id(profile.routing_organization, "routing_organization");
}

// Exactly three parts are required, so the id itself cannot hold a colon. The engine is matched in
// lower case only, and is_plain_text refuses an empty id.
Result<std::pair<std::string, std::string>> parse_amazon_voice_id(std::string_view voice_id) {
  auto parts = split_colons(voice_id);
  if (parts.size() != 3 || parts[0] != "amazon") return fail(validation_error("voice"));
  const std::string_view engine = parts[1];
  if (engine != "standard" && engine != "neural" && engine != "long-form" &&
      engine != "generative") {
    return fail(validation_error("voice"));
  }
  if (!is_plain_text(parts[2], 100)) return fail(validation_error("voice"));
  return std::pair{std::string(engine), std::string(parts[2])};
}

Result<std::pair<std::string, std::string>> parse_openai_voice_id(std::string_view voice_id) {
  static constexpr std::string_view kVoices[] = {"alloy", "ash",   "ballad", "coral", "echo",
                                                 "fable", "nova",  "onyx",   "sage",  "shimmer",
                                                 "verse", "marin", "cedar"};
  auto parts = split_colons(voice_id);
  if (parts.size() != 3 || parts[0] != "openai" || parts[1] != "gpt-4o-mini-tts") {
    return fail(validation_error("voice"));
  }
  // The voice must match a listed name exactly, so "Alloy" fails; a new voice has to be added to
  // the list to be accepted.
  for (auto v : kVoices) {
    if (v == parts[2]) return std::pair{std::string(parts[1]), std::string(parts[2])};
  }
  return fail(validation_error("voice"));
}

Result<void> validate_provider_voice_id(std::string_view provider, std::string_view voice_id) {
  if (voice_id.size() > kMaxVoiceIdBytes || has_control(voice_id)) {
    return fail(validation_error("voice"));
  }
  // Needs the prefix and then 1 to 200 bytes. The rest may hold colons: "google:en-US:Wavenet:A"
  // leaves "en-US:Wavenet:A".
  auto prefixed = [&](std::string_view prefix) -> Result<void> {
    if (!voice_id.starts_with(prefix) || !is_plain_text(voice_id.substr(prefix.size()), 200)) {
      return fail(validation_error("voice"));
    }
    return {};
  };
  if (provider == "azure") return prefixed("azure:");
  if (provider == "google") return prefixed("google:");
  if (provider == "ibm") return prefixed("ibm:");
  if (provider == "amazon") {
    // The parsed pair is dropped; only its error is passed on, wrapped anew because the result
    // types differ.
    if (auto r = parse_amazon_voice_id(voice_id); !r) return fail(r.error());
    return {};
  }
  if (provider == "openai") {
    if (auto r = parse_openai_voice_id(voice_id); !r) return fail(r.error());
    return {};
  }
  return fail(validation_error("voice"));
}

}  // namespace quorlen::provider
