/*
 * Keeps model files in a cache folder, downloading them over HTTPS and checking their SHA-256 and,
 * if given, their minisign signature. create validates the manifest; resolve_model looks up a
 * model, confines its file name to the folder and calls fetch_model. That reuses a matching copy
 * or streams a new one through on_body into a temporary file, which is hashed on the way and
 * renamed only after the checks pass. One lock admits a single fetch at a time in the process. A
 * MinisignVerifier is used in the order start, update for each piece, finish.
 */
#include "sentarill/model_cache.h"

#include <curl/curl.h>
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

namespace sentarill {

#ifndef SENTARILL_MODEL_PUBLIC_KEY
#define SENTARILL_MODEL_PUBLIC_KEY ""
#endif
const char* const kBuiltInModelKey = SENTARILL_MODEL_PUBLIC_KEY;

namespace {

// Files are read in pieces of this size, so hashing a large model needs little memory.
constexpr std::size_t kPiece = 65536;
constexpr std::uint64_t kMaxModelBytes = 1073741824;

// Upper case is refused because digests are later compared as text with the lower-case output of
// hex. The 64 digits are the 32 bytes of a SHA-256.
bool is_lower_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Each byte gives two digits, high half first, so 0x3f becomes 3f.
std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
  // An empty vector's buffer may be null, which libsodium must never get.
  if (text.empty()) return std::vector<std::uint8_t>{};
  // Decoded base64 is shorter than its text, so the text's length is enough room; length then
  // gives the real size.
  std::vector<std::uint8_t> out(text.size());
  std::size_t length = 0;
  // With a null end pointer libsodium reports an error if the text goes on after the encoded data,
  // instead of stopping there.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string trim(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return std::string(line);
}

IoError errno_error() { return IoError(std::error_code(errno, std::generic_category())); }

// Shared by all fetches in the process, so two threads cannot write the same temporary file at
// once.
std::mutex& fetch_lock() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// Stops at the first fault: an unknown schema, a malformed digest, or a profile or alias that
// names a model not in the manifest.
std::expected<void, ManifestError> check_manifest(const ModelManifest& manifest) {
  if (manifest.schema != "sentarill-models-v1" && manifest.schema != "sentarill-models-v2") {
    return std::unexpected(ManifestError::UnsupportedSchema{manifest.schema});
  }
  for (const auto& [name, entry] : manifest.models) {
    if (!is_lower_hex(entry.sha256)) {
      return std::unexpected(ManifestError::InvalidSha256{name, entry.sha256});
    }
  }
  for (const auto& [profile, stages] : manifest.profiles) {
    for (const auto& [stage, model] : stages) {
      if (!manifest.models.contains(model)) {
        return std::unexpected(ManifestError::DanglingModelRef{profile, model});
      }
    }
  }
  for (const ModelAlias& alias : manifest.aliases) {
    if (!manifest.models.contains(alias.model)) {
      return std::unexpected(
          ManifestError::DanglingAliasRef{alias.stage, alias.alias, alias.model});
    }
  }
  return {};
}

// Parses the key and the signature text and prepares the hash. Nothing is proved about the file
// until update has seen all of it and finish has succeeded.
std::expected<MinisignVerifier, VerifyError> MinisignVerifier::start(std::string_view public_key,
                                                                     std::string_view signature) {
  if (sodium_init() < 0) return std::unexpected(VerifyError::VerificationFailed{"libsodium"});
  auto key = base64(trim(public_key));
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key.
  if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd') {
    return std::unexpected(VerifyError::BadPublicKey{"not a minisign Ed25519 public key"});
  }
  // untrusted comment, signature, trusted comment, global signature
  std::vector<std::string> lines;
  std::size_t at = 0;
  // Takes at most four lines and ignores what follows. The last line needs no newline, because the
  // end of the text closes it as well.
  while (at <= signature.size() && lines.size() < 4) {
    std::size_t end = signature.find('\n', at);
    if (end == std::string_view::npos) end = signature.size();
    lines.push_back(trim(signature.substr(at, end - at)));
    at = end + 1;
  }
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(VerifyError::BadSignature{"not a minisign signature"});
  }
  auto sig = base64(lines[1]);
  auto global = base64(lines[3]);
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The global
  // signature is the bare 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) {
    return std::unexpected(VerifyError::BadSignature{"malformed minisign signature"});
  }
  if ((*sig)[0] != 'E' || (*sig)[1] != 'D') {
    // The legacy form signs the whole file unhashed; only the prehashed form is accepted.
    return std::unexpected(VerifyError::BadSignature{"unsupported signature algorithm"});
  }
  // A differing key id means that the signature belongs to another key, which can be reported
  // before any data is read. Equal ids prove nothing yet; finish does the proof.
  if (std::memcmp(sig->data() + 2, key->data() + 2, 8) != 0) {
    return std::unexpected(VerifyError::VerificationFailed{"signature key id does not match"});
  }
  MinisignVerifier v;
  // Past the algorithm and key id, 32 bytes of key and 64 of signature remain, the form that
  // finish passes to libsodium.
  v.key_.assign(key->begin() + 10, key->end());
  v.signature_.assign(sig->begin() + 10, sig->end());
  v.global_ = std::move(*global);
  v.trusted_comment_ = lines[2].substr(kTrusted.size());
  v.state_.resize(sizeof(crypto_generichash_state));
  auto* state = reinterpret_cast<crypto_generichash_state*>(v.state_.data());
  // An unkeyed hash at full length is the BLAKE2b-512 digest that the prehashed form signs. finish
  // has to ask for the same length.
  if (crypto_generichash_init(state, nullptr, 0, crypto_generichash_BYTES_MAX) != 0) {
    return std::unexpected(VerifyError::VerificationFailed{"hash init failed"});
  }
  return v;
}

// Pieces must come in file order, but where the file is cut makes no difference.
void MinisignVerifier::update(std::span<const std::uint8_t> piece) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()),
                            piece.data(), piece.size());
}

// Closes the hash, so call it once, after the last update. The first signature covers the file's
// digest. The global one covers that signature followed by the trusted comment, which ties the
// comment to this file.
std::expected<void, VerifyError> MinisignVerifier::finish() {
  std::uint8_t digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), digest,
                           sizeof digest);
  if (crypto_sign_verify_detached(signature_.data(), digest, sizeof digest, key_.data()) != 0) {
    return std::unexpected(VerifyError::VerificationFailed{"signature verification failed"});
  }
  std::vector<std::uint8_t> signed_comment(signature_);
  signed_comment.insert(signed_comment.end(), trusted_comment_.begin(), trusted_comment_.end());
  if (crypto_sign_verify_detached(global_.data(), signed_comment.data(), signed_comment.size(),
                                  key_.data()) != 0) {
    return std::unexpected(VerifyError::VerificationFailed{"trusted comment verification failed"});
  }
  return {};
}

namespace {

// Shared by fetch_model and on_body through curl's user pointer. The two flags record why on_body
// stopped, which curl's own write error does not tell. The verifier is borrowed and may be null.
struct Stream {
  FILE* file = nullptr;
  std::uint64_t total = 0;
  std::uint64_t cap = 0;
  bool too_large = false;
  bool write_failed = false;
  crypto_hash_sha256_state sha;
  MinisignVerifier* verifier = nullptr;
};

// Called by curl for each piece of the body; returning a count other than n aborts the transfer.
// The cap is tested before writing, so the file never grows beyond it, while a body of exactly cap
// bytes passes.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<Stream*>(user);
  const std::size_t n = size * count;
  s.total += n;
  if (s.total > s.cap) {
    s.too_large = true;
    return 0;
  }
  if (n > 0 && std::fwrite(data, 1, n, s.file) != n) {
    s.write_failed = true;
    return 0;
  }
  // Both hashes take in a piece only after it was written in full, and in the same order as the
  // file.
  crypto_hash_sha256_update(&s.sha, reinterpret_cast<const unsigned char*>(data), n);
  if (s.verifier) s.verifier->update({reinterpret_cast<const std::uint8_t*>(data), n});
  return n;
}

// SHA-256 of a file, or nothing when it cannot be read.
std::optional<std::string> file_sha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<char> buffer(kPiece);
  // The last short piece makes read fail although it delivered bytes, so gcount decides whether
  // there is more to hash. A file of 70000 bytes comes as 65536 and then 4464.
  while (in.read(buffer.data(), kPiece) || in.gcount() > 0) {
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                              static_cast<unsigned long long>(in.gcount()));
    if (in.eof()) break;
  }
  // Tells a read error apart from the normal end of the file, so a partial digest is never
  // returned.
  if (in.bad()) return std::nullopt;
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return hex(digest);
}

}  // namespace

// Returns true after a download and false when the copy already in place passes the checks. The
// lock is held for the whole call, so other fetches wait for the transfer to end.
std::expected<bool, DownloadError> fetch_model(const std::string& url, const std::string& sha256,
                                               const std::optional<std::string>& signature,
                                               const std::filesystem::path& target,
                                               std::uint64_t max_bytes, std::string_view public_key,
                                               const DownloadSeam* seam) {
  std::lock_guard lock(fetch_lock());
  // Repeated calls are fine: libsodium returns 1 when it is already initialised, and only a
  // negative value is a failure.
  if (sodium_init() < 0) {
    return std::unexpected(
        DownloadError::Network{url, TextError("libsodium cannot be initialised")});
  }
  // Has three outcomes: an empty optional when no signature was given, a started verifier, or an
  // error for a key or signature that cannot be used.
  auto start_verifier = [&]() -> std::expected<std::optional<MinisignVerifier>, DownloadError> {
    if (!signature) return std::nullopt;
    auto v = MinisignVerifier::start(public_key, *signature);
    if (!v) return std::unexpected(DownloadError::SignatureInvalid{target, v.error()});
    return std::optional<MinisignVerifier>(std::move(*v));
  };

  // 1. A verified copy in place needs no download.
  if (std::filesystem::exists(target)) {
    // An unreadable file or another digest leads on to a download that replaces the file. If the
    // digest matches but the signature does not, the result is an error and nothing is downloaded.
    if (auto digest = file_sha256(target); digest && *digest == sha256) {
      auto verifier = start_verifier();
      if (!verifier) return std::unexpected(verifier.error());
      if (!*verifier) return false;
      std::ifstream in(target, std::ios::binary);
      std::vector<char> buffer(kPiece);
      while (in.read(buffer.data(), kPiece) || in.gcount() > 0) {
        (*verifier)->update({reinterpret_cast<const std::uint8_t*>(buffer.data()),
                             static_cast<std::size_t>(in.gcount())});
        if (in.eof()) break;
      }
      if (in.bad()) {
        return std::unexpected(
            DownloadError::SignatureInvalid{target, VerifyError::Io{target, errno_error()}});
      }
      if (auto ok = (*verifier)->finish(); !ok) {
        return std::unexpected(DownloadError::SignatureInvalid{target, ok.error()});
      }
      return false;
    }
  }
  // 2. HTTPS only.
  if (url.size() < 8 || strncasecmp(url.c_str(), "https://", 8) != 0) {
    return std::unexpected(DownloadError::InsecureScheme{url});
  }
  // 3. The folder.
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(DownloadError::Io{target.parent_path(), IoError(ec)});
  // 4. The verifier.
  auto verifier = start_verifier();
  // The key and signature are parsed before the request, so a malformed one costs no transfer.
  if (!verifier) return std::unexpected(verifier.error());

  // 5, 6. The request, streamed into the temporary file.
  std::string name = target.filename().string();
  if (name.empty()) name = "model";
  // Lies beside the target so that the rename stays within one folder and never has to copy. For a
  // target named a.bin this is .a.bin.partial.
  const std::filesystem::path partial = target.parent_path() / ("." + name + ".partial");
  Stream stream;
  stream.cap = max_bytes;
  crypto_hash_sha256_init(&stream.sha);
  stream.verifier = *verifier ? &**verifier : nullptr;
  // Opening for writing empties any leftover of an interrupted download.
  stream.file = std::fopen(partial.c_str(), "wb");
  if (!stream.file) return std::unexpected(DownloadError::Io{partial, errno_error()});

  CURL* curl = curl_easy_init();
  char error_text[CURL_ERROR_SIZE] = {};
  struct curl_slist* connect_to = nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The scheme test above saw only the first address; these two options hold curl to HTTPS for
  // redirects as well.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // libcurl follows redirects by its own reading of each address, which is the one it
  // requests; an address carrying a user name is refused, at every hop.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  // Together with the time below this defines a stall as less than one byte per second over that
  // period. No limit is set on the total time, so a slow transfer that keeps moving may finish.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // A body that stalls this long ends the download instead of holding the fetch lock.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   seam ? seam->low_speed_seconds : DownloadSeam{}.low_speed_seconds);
  // Makes a status of 400 or above an error, so the body of an error page is not saved as a model.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &stream);
  // A seam can add its own certificate file and redirect connections to other hosts or ports; the
  // checks on peer and host name stay on.
  if (seam) {
    if (!seam->ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, seam->ca_file.c_str());
    for (const auto& entry : seam->connect_to)
      connect_to = curl_slist_append(connect_to, entry.c_str());
    if (connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  }
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // Read before the cleanup, which destroys the handle.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // curl does not copy this list, so it may be freed only after the transfer. It is null when
  // there were no entries, which the call accepts.
  curl_slist_free_all(connect_to);
  // Closing flushes buffered bytes, so a full disk may show up only here. It also has to come
  // before the rename.
  const bool closed = std::fclose(stream.file) == 0;
  auto discard = [&] { std::filesystem::remove(partial, ec); };
  // The callback's own flags are tested before rc, because in both cases curl reports just a write
  // error and the real reason would be lost.
  if (stream.too_large) {
    discard();
    return std::unexpected(DownloadError::TooLarge{partial, max_bytes});
  }
  if (stream.write_failed) {
    discard();
    return std::unexpected(DownloadError::Io{partial, errno_error()});
  }
  if (rc != CURLE_OK && status >= 200 && status < 300) {
    // The answer was a success: what failed is reading its body.
    discard();
    const auto code = rc == CURLE_OPERATION_TIMEDOUT ? std::errc::timed_out : std::errc::io_error;
    return std::unexpected(DownloadError::Io{partial, IoError(std::make_error_code(code))});
  }
  if (rc != CURLE_OK) {
    discard();
    // curl does not fill the buffer for every error, so the general text for the code stands in
    // when it is empty.
    std::string text = error_text[0] ? error_text : curl_easy_strerror(rc);
    return std::unexpected(DownloadError::Network{url, TextError(text)});
  }
  if (!closed) {
    discard();
    return std::unexpected(DownloadError::Io{partial, errno_error()});
  }
  // 7. Digest, then signature.
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&stream.sha, digest);
  const std::string actual = hex(digest);
  // On a mismatch only the temporary file is removed; a file already at the target stays as it
  // was.
  if (actual != sha256) {
    discard();
    return std::unexpected(DownloadError::ChecksumMismatch{target, sha256, actual});
  }
  if (stream.verifier) {
    if (auto ok = stream.verifier->finish(); !ok) {
      discard();
      return std::unexpected(DownloadError::SignatureInvalid{target, ok.error()});
    }
  }
  // 8. In place.
  std::filesystem::rename(partial, target, ec);
  if (ec) return std::unexpected(DownloadError::Io{partial, IoError(ec)});
  return true;
}

// A registry is returned only when the manifest passes, so resolve_model can count on well-formed
// digests.
std::expected<ModelCacheRegistry, ModelError> ModelCacheRegistry::create(
    ModelManifest manifest, std::filesystem::path cache_dir, std::string public_key) {
  if (auto checked = check_manifest(manifest); !checked) {
    return std::unexpected(ModelError::Manifest{std::move(checked.error())});
  }
  ModelCacheRegistry registry;
  registry.manifest_ = std::move(manifest);
  registry.cache_dir_ = std::move(cache_dir);
  registry.public_key_ = std::move(public_key);
  return registry;
}

// Returns the model's path in the cache, downloading the file if needed. Each call goes through
// fetch_model, so a cached copy is hashed and its signature checked every time.
std::expected<std::filesystem::path, ModelError> ModelCacheRegistry::resolve_model(
    std::string_view name) {
  auto it = manifest_.models.find(std::string(name));
  if (it == manifest_.models.end()) {
    return std::unexpected(ModelError::ModelNotFound{std::string(name)});
  }
  const ModelEntry& entry = it->second;
  // fetch_model accepts a missing signature, so the rule that a model must be signed is kept here.
  if (!entry.signature) return std::unexpected(ModelError::UnsignedModel{std::string(name)});
  // One plain file name whose target stays inside the cache folder.
  const std::filesystem::path target = cache_dir_ / entry.file;
  auto refuse = [&] {
    return std::unexpected(
        ModelError::Io{target, IoError(std::make_error_code(std::errc::invalid_argument))});
  };
  // The dot names and a slash could lead out of the folder, and a NUL would cut the path short in
  // C calls such as fopen.
  if (entry.file.empty() || entry.file == "." || entry.file == ".." ||
      entry.file.find('/') != std::string::npos || entry.file.find('\0') != std::string::npos) {
    return refuse();
  }
  std::error_code ec;
  // Resolves symbolic links in whatever part of a path exists. A link in the cache that points
  // elsewhere gets another parent and is refused, while a cache folder that is itself reached
  // through a link still matches, since both sides are resolved.
  const std::filesystem::path root = std::filesystem::weakly_canonical(cache_dir_, ec);
  if (ec) return refuse();
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(target, ec);
  if (ec || resolved.parent_path() != root) return refuse();

  std::uint64_t cap = kMaxModelBytes;
  // The cap is twice the stated size: 100 MiB allows 200 MiB. A missing or zero size, or one of
  // 512 MiB or more, leaves the 1 GiB limit. The test against 2^63 comes first so that the
  // doubling cannot overflow.
  if (entry.size && *entry.size != 0 && *entry.size < (std::uint64_t{1} << 63) &&
      *entry.size * 2 < kMaxModelBytes) {
    cap = *entry.size * 2;
  }
  auto fetched = fetch_model(entry.url, entry.sha256, entry.signature, target, cap, public_key_,
                             seam_ ? &*seam_ : nullptr);
  if (!fetched) return std::unexpected(ModelError::Download{std::move(fetched.error())});
  return target;
}

}  // namespace sentarill
