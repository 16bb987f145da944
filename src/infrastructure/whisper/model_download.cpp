#include "infrastructure/whisper/model_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "common/ascii_text.h"
#include "common/hashing.h"
#include "common/json_writer.h"
#include "infrastructure/audio/audio_file.h"
#include "infrastructure/provider/request_url.h"
#include "infrastructure/whisper/file_io.h"
#include "infrastructure/whisper/stt_models.h"
#include "platform/net/content_length.h"
#include "platform/net/redirect.h"

namespace quorlen::whisper {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kHashBuffer = 1048576;
// Addresses one chain may request: the first and five redirects.
constexpr int kMaxRequested = 6;

AppError download_failed() { return make_error("whisper_download_failed", "error.generic", true); }
AppError download_cancelled() {
  return make_error("whisper_download_cancelled", "error.generic", true);
}
// The host answered something other than the model (or the part asked for).
AppError not_the_model() {
  return make_error("whisper_download_invalid", "error.modelDownloadInvalid", true);
}

struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlFree>;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool host_qualifies(std::string_view host) {
  const std::string subdomain_suffix = "." + std::string(kModelContentDomain);
  return host == kModelHost || host == kModelContentDomain ||
         (host.size() >= 6 && host.ends_with(subdomain_suffix));
}

// Exactly the decimal digits of text, within 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whether a Content-Range value is "bytes FIRST-LAST/TOTAL" naming exactly
// from first to the end of a file of total bytes.
bool range_runs_to_end(std::string_view value, std::uint64_t first, std::uint64_t total) {
  if (!value.starts_with("bytes ") || first >= total) return false;
  value.remove_prefix(6);
  const std::size_t dash = value.find('-');
  const std::size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return false;
  }
  return parse_decimal(value.substr(0, dash)) == first &&
         parse_decimal(value.substr(dash + 1, slash - dash - 1)) == total - 1 &&
         parse_decimal(value.substr(slash + 1)) == total;
}

// What became of one request's answer once its head was in.
enum class Head {
  kNone,      // no complete head arrived
  kRedirect,  // a 3xx, its body left unread
  kRefused,   // a status outside 200..299
  kBody,      // accepted: the body was streamed into the partial file (or the whole one)
  kComplete,  // a part of the whole size answered 416: nothing is left to fetch
};

// One download's working state; lives on the downloading thread.
class Transfer {
 public:
  Transfer(const ModelDownload& download, const SttModel& model, std::string model_id,
           const std::atomic<bool>& cancel)
      : download_(download),
        model_(model),
        model_id_(std::move(model_id)),
        cancel_(cancel),
        partial_(stt_models_dir(download.data_root) / (model.file_name + ".part")),
        whole_(stt_models_dir(download.data_root) / (model.file_name + ".whole.part")) {}

  Result<void> run();

 private:
  Result<void> fetch_body();
  Result<Head> send(std::string url);
  Head judge(long status) const;
  // Whether the head announces the rest of the model: a 206 from the part's
  // end to the model's size, a length (when given) of what is missing.
  Result<void> answer_fits() const;
  Result<void> open_partial();
  // Takes the bytes of a failed answer back off the part, or drops the whole
  // file that was to replace it.
  void restore_partial();
  // The file the body goes into: the part, or the whole file beside it.
  const fs::path& target() const { return whole_instead_ ? whole_ : partial_; }
  void report() const {
    if (download_.report) {
      download_.report(ModelDownloadProgress{model_id_, downloaded_, model_.size_bytes});
    }
  }
  // Records why a callback stopped the transfer (the first reason counts).
  void stop(AppError error) {
    if (!stopped_) stopped_ = std::move(error);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  bool header_line(std::string_view line);
  bool body_chunk(std::string_view chunk);

  const ModelDownload& download_;
  const SttModel& model_;
  const std::string model_id_;
  const std::atomic<bool>& cancel_;
  const fs::path partial_;
  // Where a whole model sent in answer to a resume is written; it replaces
  // the part only once checked.
  const fs::path whole_;
  CurlHandle curl_;

  std::uint64_t existing_ = 0;
  bool whole_instead_ = false;  // a resume answered 200: the body is the whole model
  std::uint64_t downloaded_ = 0;
  std::optional<Sha256> digest_;
  audio::UniqueFd file_;

  // Of the answer in hand.
  long status_ = 0;
  std::optional<std::string> location_;
  bool location_broken_ = false;              // a Location line held a bare line break
  std::vector<std::string> content_lengths_;  // every value, in the order received
  std::optional<std::string> content_range_;
  Head head_ = Head::kNone;
  std::optional<AppError> stopped_;
};

Head Transfer::judge(long status) const {
  if (existing_ > 0) {
    // A server that ignores the range (200) sends the whole model, read
    // beside the part; any other answer (busy, 416, a redirect not taken)
    // keeps the part for the next try.
    if (status == 206 || status == 200) return Head::kBody;
    if (status == 416 && existing_ == model_.size_bytes) return Head::kComplete;
    return Head::kRefused;
  }
  if (status < 200 || status > 299) return Head::kRefused;
  return Head::kBody;
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
  const size_t length = size * count;
  return static_cast<Transfer*>(self)->header_line({data, length}) ? length : 0;
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) {
  const size_t length = size * count;
  return static_cast<Transfer*>(self)->body_chunk({data, length}) ? length : 0;
}

int Transfer::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Called about once a second while nothing arrives, so a cancel also ends a
  // download that waits for its answer or its next chunk.
  auto* transfer = static_cast<Transfer*>(self);
  if (!transfer->cancel_.load()) return 0;
  transfer->stop(download_cancelled());
  return 1;
}

bool Transfer::header_line(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    location_.reset();
    location_broken_ = false;
    content_lengths_.clear();
    content_range_.reset();
    status_ = platform::status_line_code(line);
    if (status_ >= 100 && status_ <= 199) {
      // A switch nobody asked for ends the transfer at its status line.
      if (auto network = platform::network_status_error(status_)) {
        stop(std::move(*network));
        return false;
      }
    }
    return true;
  }
  if (is_header_named(line, "location")) {
    const auto value = platform::location_value(line);
    location_ = std::string(value.value_or(""));
    location_broken_ = location_broken_ || !value;
    return true;
  }
  if (is_header_named(line, "content-length")) {
    content_lengths_.emplace_back(trim_http_space(line.substr(15)));
    return true;
  }
  if (is_header_named(line, "content-range")) {
    content_range_ = std::string(trim_http_space(line.substr(14)));
    return true;
  }
  if (!trim_http_space(line).empty()) return true;
  // The blank line ends a head; an interim 1xx head is followed by another.
  if (status_ >= 100 && status_ <= 199) return true;
  if (auto network = platform::network_status_error(status_)) {
    // A sign-in asked for, or an answer to another request: the part stays.
    stop(std::move(*network));
    return false;
  }
  if (status_ >= 300 && status_ <= 399) {
    head_ = Head::kRedirect;
    return false;  // the redirect is decided once the transfer has stopped
  }
  head_ = judge(status_);
  if (head_ != Head::kBody && head_ != Head::kComplete) return false;
  whole_instead_ = head_ == Head::kBody && existing_ > 0 && status_ == 200;
  if (head_ == Head::kBody) {
    if (auto fits = answer_fits(); !fits) {
      stop(fits.error());
      return false;
    }
  }
  if (auto opened = open_partial(); !opened) {
    stop(opened.error());
    return false;
  }
  // The body of a 416 is no part of the model: it is not read.
  return head_ == Head::kBody;
}

Result<void> Transfer::answer_fits() const {
  // A 206 continues the part only from its end to the model's; what any
  // other range would be appended to is not the model.
  const std::uint64_t from = status_ == 206 ? existing_ : 0;
  if (status_ == 206 &&
      (!content_range_ || !range_runs_to_end(*content_range_, from, model_.size_bytes))) {
    return fail(not_the_model());
  }
  const std::vector<std::string_view> values(content_lengths_.begin(), content_lengths_.end());
  const platform::DeclaredLength declared = platform::declared_length(values);
  if (declared.conflict || (declared.length && *declared.length != model_.size_bytes - from)) {
    return fail(not_the_model());
  }
  return {};
}

Result<void> Transfer::open_partial() {
  digest_.emplace();
  if (whole_instead_) {
    // The part stays as it is until the whole file is in and checked.
    file_ = audio::UniqueFd(::open(whole_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_TRUNC, 0666));
    if (file_.get() < 0) return fail(filesystem_error());
    downloaded_ = 0;
    report();
    return {};
  }
  if (existing_ > 0) {
    auto previous = audio::open_for_reading(partial_);
    if (!previous) return fail(previous.error());
    std::vector<std::uint8_t> buffer(kHashBuffer);
    for (;;) {
      auto got = read_some(previous->get(), buffer);
      if (!got) return fail(filesystem_error());
      if (*got == 0) break;
      digest_->update(std::span<const std::uint8_t>(buffer.data(), *got));
    }
  }
  const int mode = O_WRONLY | O_CREAT | O_CLOEXEC | (existing_ > 0 ? O_APPEND : O_TRUNC);
  file_ = audio::UniqueFd(::open(partial_.c_str(), mode, 0666));
  if (file_.get() < 0) return fail(filesystem_error());
  downloaded_ = existing_;
  report();
  return {};
}

bool Transfer::body_chunk(std::string_view chunk) {
  if (head_ != Head::kBody) return false;
  if (cancel_.load()) {
    stop(download_cancelled());
    return false;
  }
  std::uint64_t total;
  if (__builtin_add_overflow(downloaded_, chunk.size(), &total) || total > model_.size_bytes) {
    stop(not_the_model());
    return false;
  }
  downloaded_ = total;
  digest_->update(chunk);
  if (auto written = audio::write_all(file_.get(), chunk.data(), chunk.size()); !written) {
    stop(written.error());
    return false;
  }
  report();
  return true;
}

// One GET chain from url, redirects decided by model_redirect_policy and each
// hop carrying the range when a partial file is resumed. Answers what became
// of the last answer; an accepted body has been streamed when it returns.
Result<Head> Transfer::send(std::string url) {
  for (int requested = 1;; ++requested) {
    status_ = 0;
    location_.reset();
    location_broken_ = false;
    head_ = Head::kNone;
    platform::CurlSlist headers;
    if (existing_ > 0) {
      const std::string range = "Range: bytes=" + std::to_string(existing_) + "-";
      headers.reset(curl_slist_append(nullptr, range.c_str()));
      if (!headers) return fail(download_failed());
    }
    CURL* curl = curl_.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    if (stopped_) return fail(*stopped_);
    if (head_ == Head::kComplete) return Head::kComplete;
    if (head_ == Head::kBody) {
      // A body that breaks off (or a connection that drops) is a failed read.
      if (code != CURLE_OK) return fail(download_failed());
      // One that ends whole but short was some other file.
      if (downloaded_ != model_.size_bytes) return fail(not_the_model());
      return Head::kBody;
    }
    if (head_ == Head::kNone) {
      // libcurl gives up on a head whose Location a bare line break split.
      if (status_ >= 300 && status_ <= 399 && location_broken_) {
        return fail(platform::network_redirected_error());
      }
      // No answer of the host's: perhaps a proxy refused the tunnel to it.
      if (auto network = platform::network_status_error(platform::refused_tunnel_status(curl))) {
        return fail(std::move(*network));
      }
      return fail(download_failed());
    }
    if (head_ != Head::kRedirect) return head_;
    std::optional<provider::Url> target;
    if (location_ && !location_broken_) target = provider::resolve_request_url(url, *location_);
    if (!target || !model_redirect_policy(target->serialize(), requested)) {
      // Elsewhere than the model's hosts: the network answered in their place.
      return fail(platform::network_redirected_error());
    }
    // The address as checked, never the text of the answer.
    url = target->serialize();
  }
}

// Steps up to the end of the body.
Result<void> Transfer::fetch_body() {
  init_curl_once();
  curl_.reset(curl_easy_init());
  if (!curl_) return fail(download_failed());
  CURL* curl = curl_.get();
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A proxy's answer to CONNECT is no head of the host's.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  platform::CurlSlist seam_list;
  if (download_.seam != nullptr) seam_list = platform::apply_network_seam(curl, *download_.seam);

  auto first = provider::read_request_url(model_.url);
  if (!first) return fail(download_failed());
  auto head = send(first->serialize());
  if (!head) return fail(head.error());
  if (*head != Head::kBody && *head != Head::kComplete) return fail(download_failed());
  if (auto synced = audio::sync_and_close(file_); !synced) return synced;
  return {};
}

Result<void> Transfer::run() {
  const fs::path folder = stt_models_dir(download_.data_root);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(filesystem_error());
  const fs::path final_path = folder / model_.file_name;
  if (stat_following(final_path)) return verify_whisper_model(final_path, model_);

  if (auto info = stat_following(partial_)) {
    const auto length = static_cast<std::uint64_t>(info->st_size);
    if (length > model_.size_bytes) {
      if (::unlink(partial_.c_str()) != 0) return fail(filesystem_error());
    } else {
      existing_ = length;
    }
  }

  if (auto body = fetch_body(); !body) {
    // A whole file that did not come in whole never replaces the part.
    if (body.error().code == "whisper_download_invalid" || whole_instead_) restore_partial();
    if (body.error().code == "storage_full") {
      // A file that cannot grow only takes room; the answer says how much the model needs.
      file_.close();
      ::unlink(target().c_str());
      AppError full = body.error();
      if (!full.safe_details) full.safe_details.emplace();
      full.safe_details->insert_or_assign("neededBytes", std::to_string(model_.size_bytes));
      return fail(std::move(full));
    }
    return body;
  }

  if (downloaded_ != model_.size_bytes || to_hex(digest_->finish()) != model_.sha256) {
    // A whole file that fails leaves the part it was to replace.
    ::unlink(target().c_str());
    return fail(make_error("whisper_download_integrity_failed", "error.generic", false));
  }
  if (whole_instead_ && ::rename(whole_.c_str(), partial_.c_str()) != 0) {
    return fail(filesystem_error());
  }
  if (::rename(partial_.c_str(), final_path.c_str()) != 0) return fail(filesystem_error());
  if (!active_stt_model(download_.catalog, download_.data_root)) {
    return write_active_stt_model(download_.catalog, download_.data_root, model_.id,
                                  download_.checks);
  }
  return {};
}

void Transfer::restore_partial() {
  file_.close();
  if (whole_instead_) {
    ::unlink(whole_.c_str());
  } else if (existing_ == 0) {
    ::unlink(partial_.c_str());
  } else if (::truncate(partial_.c_str(), static_cast<off_t>(existing_)) != 0) {
    // A part that cannot be cut back cannot be trusted to resume from.
    ::unlink(partial_.c_str());
  }
}

}  // namespace

std::string serialize_model_download_progress(const ModelDownloadProgress& progress) {
  json::Writer w;
  w.begin_object()
      .member("modelId", progress.model_id)
      .member("downloadedBytes", progress.downloaded_bytes)
      .member("totalBytes", progress.total_bytes)
      .end_object();
  return w.take();
}

bool model_redirect_policy(std::string_view target, int requested) {
  if (requested >= kMaxRequested) return false;
  auto url = provider::read_request_url(target);
  if (!url || !host_qualifies(url->host)) return false;
  // Credentials in an address would go out with the request: nobody gave them.
  if (!url->username.empty() || !url->password.empty()) return false;
  // Model files travel over TLS only; a redirect elsewhere stands as the answer.
  return url->scheme == "https";
}

Result<void> download_whisper_model(const ModelDownload& download, std::string_view model_id,
                                    const std::atomic<bool>& cancel) {
  auto model = find_stt_model(download.catalog, model_id);
  if (!model) return fail(model.error());
  Transfer transfer(download, *model, std::string(model_id), cancel);
  return transfer.run();
}

}  // namespace quorlen::whisper
