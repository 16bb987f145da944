/*
 * Fetches the voices of the provider named in a profile and turns its answer into VoiceSummary
 * records. fetch_provider_voices checks settings, secret and provider before it builds a client,
 * then sends one authorised GET, except for Amazon, whose list is signed and read page by page.
 * Bodies pass through fetch_body, which limits their size, and the record count is limited before
 * a list is returned. Each failure returns at once as an error in the Result.
 */
#include "infrastructure/provider/voice_catalog.h"

#include <ctime>

#include "infrastructure/provider/aws_sigv4.h"
#include "infrastructure/provider/provider_endpoints.h"
#include "infrastructure/provider/provider_registry.h"
#include "infrastructure/provider/voice_catalog_records.h"
#include "infrastructure/provider/voice_summaries.h"

namespace quorlen::provider {
namespace {

AppError catalog_too_large() {
  return make_error("voice_catalog_too_large", "error.generic", false);
}

// Sends one GET and answers its body, within the catalogue limit.
Result<std::string> fetch_body(ProviderClient& client, const HttpRequest& request,
                               const std::atomic<bool>& cancel) {
  auto response = send_provider_request(client, request, cancel);
  if (!response) return fail(response.error());
  // The status is judged before the body is read, so an error answer is never parsed as a
  // catalogue.
  if (auto mapped = map_provider_status(*response); !mapped) return fail(mapped.error());
  return read_response_body(*response, kMaxCatalogBodyBytes, cancel);
}

// Reads body as a catalogue whose records the mapping turns into summaries.
template <typename Records, typename Map>
Result<std::vector<VoiceSummary>> map_catalog(json::ReadResult<Records> read, Map map) {
  if (!read) return fail(provider_response_invalid());
  // The count is tested before the mapping runs, so an oversized list costs no conversion work.
  if (read->size() > kMaxCatalogRecords) return fail(catalog_too_large());
  return map(std::move(*read));
}

Result<std::vector<VoiceSummary>> fetch_polly_voices(ProviderClient& client,
                                                     const std::string& voice_list_url,
                                                     const database::EngineProfile& profile,
                                                     const SecretMaterial& material) {
  auto region = validate_region(profile.region);
  if (!region) return fail(region.error());
  // This flag is local and stays false, so the caller has no means of cancelling the fetch through
  // it.
  const std::atomic<bool> cancel{false};
  std::optional<std::string> token;
  std::vector<VoiceSummary> summaries;
  // Ten pages may be requested, numbered 0 to 9. If the tenth still brings a token, pages reaches
  // 10 and the whole fetch fails.
  for (int pages = 0;; ++pages) {
    if (pages == kMaxPollyPages) {
      return fail(make_error("voice_catalog_pagination_limit", "error.generic", true));
    }
    // The token goes out in the encoding the signature's canonical form uses,
    // so the service computes the same canonical query.
    std::string url = voice_list_url;
    // voice_list_url must carry no query of its own, because the token is appended with "?".
    if (token) url += "?NextToken=" + aws_uri_encode(*token);
    // Each page is signed afresh, since the token is part of the signed URL and the time moves on.
    auto request = sign_aws_request("GET", url, "", material, *region, std::time(nullptr));
    if (!request) return fail(request.error());
    auto body = fetch_body(client, *request, cancel);
    if (!body) return fail(body.error());
    auto page = read_amazon_voice_page(*body);
    if (!page) return fail(provider_response_invalid());
    // Voices beyond the page limit are dropped without an error, unlike the total below, which
    // fails the fetch.
    if (page->voices.size() > kMaxPollyVoicesPerPage) page->voices.resize(kMaxPollyVoicesPerPage);
    for (VoiceSummary& summary : map_amazon_voices(std::move(page->voices))) {
      summaries.push_back(std::move(summary));
    }
    // The page limits alone would allow 10 * 500 = 5000 voices, so the running total needs its own
    // test.
    if (summaries.size() > kMaxCatalogRecords) return fail(catalog_too_large());
    // Clearing comes first: the last page brings no token, and a leftover one would request the
    // same page again until the page limit.
    token.reset();
    if (page->next_token && is_plain_text(*page->next_token, kMaxNextTokenBytes)) {
      token = std::move(page->next_token);
    }
    if (!token) return summaries;
  }
}

}  // namespace

Result<std::vector<VoiceSummary>> fetch_provider_voices(const database::EngineProfile& profile,
                                                        const SecretMaterial& material,
                                                        const ProviderTransport* transport) {
  if (auto settled = resolve_provider_settings(profile); !settled) return fail(settled.error());
  const std::string& provider = profile.engine_id;
  if (auto secret = validate_provider_secret(provider, material); !secret) {
    return fail(secret.error());
  }
  // The branches below treat whatever is not named there as "ibm", so a provider added to this
  // list also needs its own authorisation and reading branch.
  if (provider != "azure" && provider != "amazon" && provider != "openai" && provider != "google" &&
      provider != "ibm") {
    return fail(validation_error("provider"));
  }
  // Answered after the secret check but before a client or endpoint is needed.
  if (provider == "openai") return openai_voice_catalog();

  auto client = build_provider_client(transport);
  if (!client) return fail(client.error());
  auto endpoints = provider_endpoints(profile);
  if (!endpoints) return fail(endpoints.error());
  if (!endpoints->voice_list_url) return fail(validation_error("endpoint"));
  // Refers into endpoints, which must stay alive and unchanged while url is used.
  const std::string& url = *endpoints->voice_list_url;
  if (provider == "amazon") return fetch_polly_voices(*client, url, profile, material);

  HttpRequest request;
  request.method = "GET";
  request.url = url;
  if (provider == "azure") {
    apply_azure_auth(request, material);
  } else if (provider == "google") {
    apply_google_auth(request, material);
  } else {
    request.headers.push_back(basic_auth_apikey(material.credential));
  }
  const std::atomic<bool> cancel{false};
  auto body = fetch_body(*client, request, cancel);
  if (!body) return fail(body.error());
  if (provider == "azure") return map_catalog(read_azure_voices(*body), map_azure_voices);
  if (provider == "google") {
    auto catalog = read_google_voice_catalog(*body);
    if (!catalog) return fail(provider_response_invalid());
    // The voices are nested inside the catalogue object, so they are wrapped as a read result to
    // pass through the same count test as the Azure list.
    return map_catalog(json::ReadResult<std::vector<GoogleVoice>>(std::move(catalog->voices)),
                       map_google_voices);
  }
  auto catalog = read_ibm_voice_catalog(*body);
  if (!catalog) return fail(provider_response_invalid());
  return map_catalog(json::ReadResult<std::vector<IbmVoice>>(std::move(catalog->voices)),
                     map_ibm_voices);
}

}  // namespace quorlen::provider
