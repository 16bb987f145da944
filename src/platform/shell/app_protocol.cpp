/*
 * Turns a request path into an embedded front-end file ready to send. The path is normalised to a
 * table key and tried with a short list of fallbacks; the first hit is unpacked, typed by its
 * extension and, for HTML, given a content policy that carries the script hashes.
 */
#include "platform/shell/app_protocol.h"

#include <vector>

#include "platform/shell/content_policy.h"

namespace quorlen::shell {

namespace {
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}
}  // namespace

std::string content_type_for(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html; charset=utf-8";
  if (ends_with(key, ".css")) return "text/css; charset=utf-8";
  if (ends_with(key, ".js")) return "text/javascript; charset=utf-8";
  if (ends_with(key, ".png")) return "image/png";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (ends_with(key, ".json")) return "application/json";
  return "application/octet-stream";
}

Result<ServedAsset> serve_app_path(const AssetTable& table, std::string_view path,
                                   std::string_view configured_policy) {
  std::string key(path);
  // Drops one trailing slash, so "/docs/" becomes "/docs" and can still reach "/docs.html" or
  // "/docs/index.html"; "/" becomes empty and turns into the index page.
  if (!key.empty() && key.back() == '/') key.pop_back();
  if (key.empty()) key = "/index.html";
  if (key.front() != '/') key.insert(key.begin(), '/');

  const EmbeddedFile* file = nullptr;
  for (const std::string& candidate :
       {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    file = table.find(candidate);
    if (file != nullptr) break;
  }
  if (file == nullptr) return fail(make_error("asset_not_found", "error.generic", false));

  auto body = brotli_unpack(file->brotli);
  if (!body) return fail(body.error());
  // Type and policy follow the key that answered, not the requested path: "/about" answered by
  // "/about.html" goes out as HTML.
  ServedAsset served{std::string(file->key), content_type_for(file->key), std::move(*body),
                     std::nullopt};
  if (ends_with(file->key, ".html")) {
    std::vector<std::string_view> hashes(table.script_hashes.begin(), table.script_hashes.end());
    for (std::string_view h : table.inline_hashes(file->key)) hashes.push_back(h);
    served.policy = with_script_hashes(configured_policy, hashes);
  }
  return served;
}

}  // namespace quorlen::shell
