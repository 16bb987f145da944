/*
 * Tests a connection by building one authenticated GET, sending it and reading the answer as a
 * list. Checks that come before any sending run first: the secret, the client, the endpoints and,
 * for Amazon, the region. The answer then passes through its status, a size-limited body read and
 * the provider's own list reader, and the first step to fail ends the probe.
 */
#include "infrastructure/provider/provider_probe.h"

#include <atomic>
#include <ctime>

#include "infrastructure/provider/aws_sigv4.h"
#include "infrastructure/provider/provider_endpoints.h"
#include "infrastructure/provider/provider_registry.h"
#include "infrastructure/provider/voice_catalog.h"
#include "infrastructure/provider/voice_catalog_records.h"

namespace quorlen::provider {

Result<void> probe_provider(const database::EngineProfile& profile, const SecretMaterial& material,
                            const ProviderTransport* transport) {
  const std::string& provider = profile.engine_id;
  if (auto secret = validate_provider_secret(provider, material); !secret) return secret;
  auto client = build_provider_client(transport);
  if (!client) return fail(client.error());
  auto endpoints = provider_endpoints(profile);
  if (!endpoints) return fail(endpoints.error());

  HttpRequest request;
  request.method = "GET";
  request.url = endpoints->connection_test_url;
  if (provider == "azure") {
    apply_azure_auth(request, material);
  } else if (provider == "google") {
    apply_google_auth(request, material);
  } else if (provider == "openai") {
    apply_openai_auth(request, profile, material);
  } else if (provider == "ibm") {
    request.headers.push_back(basic_auth_apikey(material.credential));
  } else if (provider == "amazon") {
    auto region = validate_region(profile.region);
    if (!region) return fail(region.error());
    // An AWS signature covers the time, so it is made just before sending. The signed request
    // replaces the one above whole, and only the method and URL are handed over, so a header set
    // earlier would be lost.
    auto signed_request =
        sign_aws_request("GET", request.url, "", material, *region, std::time(nullptr));
    if (!signed_request) return fail(signed_request.error());
    request = std::move(*signed_request);
  } else {
    return fail(validation_error("provider"));
  }
  const std::atomic<bool> cancel{false};
  auto response = send_provider_request(*client, request, cancel);
  if (!response) return fail(response.error());
  if (auto mapped = map_provider_status(*response); !mapped) return mapped;
  auto body = read_response_body(*response, kMaxCatalogBodyBytes, cancel);
  if (!body) return fail(body.error());
  // Only the list the URL serves proves the connection (a sign-in page of
  // the network answers 200 too).
  bool listed = false;
  if (provider == "azure") {
    listed = read_azure_voices(*body).has_value();
  } else if (provider == "google") {
    listed = read_google_voice_catalog(*body).has_value();
  } else if (provider == "openai") {
    listed = read_openai_model_list(*body).has_value();
  } else if (provider == "ibm") {
    listed = read_ibm_voice_catalog(*body).has_value();
  } else {
    // Only Amazon gets here, since the chain above has refused unknown providers. A new provider
    // needs a branch in both chains, or its answer would be read as an Amazon page.
    listed = read_amazon_voice_page(*body).has_value();
  }
  if (!listed) {
    return fail(provider_response_invalid());
  }
  return {};
}

}  // namespace quorlen::provider
