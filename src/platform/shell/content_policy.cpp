/*
 * Builds the page's Content-Security-Policy as one string, then widens it for known scripts.
 * configured_policy() joins the directives around the asset origin; with_script_hashes() takes
 * such a text, finds script-src and inserts the hashes at its end. Both only handle text and check
 * neither the origin nor the hashes.
 */
#include "platform/shell/content_policy.h"

namespace quorlen::shell {

std::string configured_policy(std::string_view asset_origin) {
  std::string origin(asset_origin);
  return "default-src 'self'; img-src 'self' data: asset: " + origin +
         "; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self'; "
         "media-src 'self' blob: asset: " +
         origin +
         "; font-src 'self'; object-src 'none'; frame-src 'none'; base-uri 'self'; "
         "form-action 'self'";
}

std::string with_script_hashes(std::string_view policy, std::span<const std::string_view> hashes) {
  std::string out(policy);
  constexpr std::string_view kDirective = "script-src";
  size_t at = 0;
  for (;;) {
    at = out.find(kDirective, at);
    if (at == std::string::npos) return out;
    // a directive starts the text or follows "; "
    if (at == 0 || (at >= 2 && out.compare(at - 2, 2, "; ") == 0)) break;
    at += kDirective.size();
  }
  // The hashes go in just before the directive's ";", or at the end of the text when script-src is
  // the last directive and has none.
  size_t end = out.find(';', at);
  if (end == std::string::npos) end = out.size();
  std::string extra;
  for (std::string_view hash : hashes) {
    extra += ' ';
    extra += hash;
  }
  out.insert(end, extra);
  return out;
}

}  // namespace quorlen::shell
