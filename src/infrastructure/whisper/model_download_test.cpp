#include "infrastructure/whisper/model_download.h"

#include <gtest/gtest.h>

#include <future>

#include "common/storage_space.h"
#include "common/testing/storage_faults.h"
#include "common/testing/temp_dir.h"
#include "infrastructure/whisper/stt_models.h"
#include "infrastructure/whisper/testing/fake_model_host.h"
#include "infrastructure/whisper/testing/model_files.h"
#include "platform/net/testing/fake_proxy.h"
#include "platform/net/testing/raw_tls_server.h"

namespace quorlen::whisper {
namespace {

namespace fs = std::filesystem;
using quorlen::testing::read_text;
using testing::FakeAnswer;
using testing::FakeRequest;
using testing::write_bytes;

constexpr char kModelPath[] = "/ggerganov/whisper.cpp/resolve/main/ggml-base.en-q5_1.bin";

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return out;
}

class ModelDownloadTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_ / "QuorlenData"; }
  fs::path final_file() const { return testing::model_path(root(), catalog_[0]); }
  fs::path partial_file() const {
    return stt_models_dir(root()) / (catalog_[0].file_name + ".part");
  }
  fs::path whole_file() const {
    return stt_models_dir(root()) / (catalog_[0].file_name + ".whole.part");
  }
  fs::path marker() const { return stt_models_dir(root()) / "active-model"; }

  // Every request answered by answer(request, index).
  void serve(std::function<FakeAnswer(const FakeRequest&, int)> answer) {
    host_.set_responder(std::move(answer));
  }
  // The whole model, or from the range's start with 206.
  void serve_model() {
    serve([this](const FakeRequest& r, int) {
      if (!r.range) return FakeAnswer{.body = content_};
      return rest_from(std::stoul(r.range->substr(6)));
    });
  }
  // The 206 of the model from byte from on, its range named as a server names it.
  FakeAnswer rest_from(std::size_t from) const {
    return FakeAnswer{.status = 206,
                      .body = content_.substr(from),
                      .headers = {{"Content-Range", range_of(from, content_.size() - 1)}}};
  }
  std::string range_of(std::size_t first, std::size_t last) const {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
           std::to_string(content_.size());
  }

  Result<void> download(std::string_view id = "base-en-q5") {
    ModelDownload run{catalog_, root(), &seam_, [this](const ModelDownloadProgress& p) {
                        std::lock_guard lock(mutex_);
                        events_.push_back(p.downloaded_bytes);
                        if (on_report_) on_report_(p);
                      }};
    return download_whisper_model(run, id, cancel_);
  }
  std::vector<std::uint64_t> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void forget_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  std::vector<std::optional<std::string>> ranges() {
    std::vector<std::optional<std::string>> out;
    for (const FakeRequest& r : host_.requests()) out.push_back(r.range);
    return out;
  }

  quorlen::testing::TempDir dir_;
  testing::FakeModelHost host_;
  platform::NetworkSeam seam_ = host_.seam();
  std::string content_ = pattern(20000);
  SttCatalog catalog_ = testing::catalog_for({content_, "small model", "medium model"});
  std::atomic<bool> cancel_{false};
  std::mutex mutex_;
  std::vector<std::uint64_t> events_;
  std::function<void(const ModelDownloadProgress&)> on_report_;
};

TEST_F(ModelDownloadTest, FreshDownloadStreamsVerifiesAndSelects) {
  serve_model();
  ASSERT_TRUE(download()) << download().error().code;
  EXPECT_EQ(read_text(final_file()), content_);
  EXPECT_FALSE(fs::exists(partial_file()));
  EXPECT_EQ(read_text(marker()), "base-en-q5");

  auto requests = host_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].host, "huggingface.co");
  EXPECT_EQ(requests[0].path, kModelPath);
  EXPECT_FALSE(requests[0].range);

  auto reported = events();
  ASSERT_GE(reported.size(), 2u);
  EXPECT_EQ(reported.front(), 0u);  // before any chunk
  EXPECT_EQ(reported.back(), content_.size());
  EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
}

TEST_F(ModelDownloadTest, ProgressPayload) {
  EXPECT_EQ(serialize_model_download_progress({"base-en-q5", 1000, 59721011}),
            R"({"modelId":"base-en-q5","downloadedBytes":1000,"totalBytes":59721011})");
}

TEST_F(ModelDownloadTest, ResumesAPartialFileWithARange) {
  serve_model();
  write_bytes(partial_file(), content_.substr(0, 1000));
  ASSERT_TRUE(download());
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{"bytes=1000-"}));
  EXPECT_EQ(events().front(), 1000u);
  EXPECT_EQ(read_text(final_file()), content_);
}

TEST_F(ModelDownloadTest, ResumedBytesAreHashedFromDisk) {
  serve_model();
  std::string damaged = content_.substr(0, 1000);
  damaged[10] ^= 0x40;
  write_bytes(partial_file(), damaged);
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "whisper_download_integrity_failed");
  EXPECT_FALSE(result.error().retryable);
  EXPECT_FALSE(fs::exists(partial_file()));
  EXPECT_FALSE(fs::exists(final_file()));
}

TEST_F(ModelDownloadTest, PartialFileOutcomes) {
  struct Case {
    const char* name;
    std::size_t partial;  // bytes of the model already there
    bool longer;          // the partial file is longer than the model instead
    int range_answer;     // status for a range request (206 serves the rest)
    std::vector<std::optional<std::string>> ranges;
  };
  const std::string size = std::to_string(content_.size());
  const Case cases[] = {
      {"range ignored: the whole answer taken", 1000, false, 200, {"bytes=1000-"}},
      {"complete partial answered 416: checked as it is",
       content_.size(),
       false,
       416,
       {"bytes=" + size + "-"}},
      {"longer than the model: deleted first", 0, true, 206, {std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    host_.set_responder(nullptr);
    const int served_before = static_cast<int>(host_.requests().size());
    serve([&](const FakeRequest& r, int) {
      if (!r.range) return FakeAnswer{.body = content_};
      std::size_t from = std::stoul(r.range->substr(6));
      if (c.range_answer == 206) return rest_from(from);
      // A server ignoring the range sends everything.
      return FakeAnswer{.status = c.range_answer,
                        .body = c.range_answer == 200 ? content_ : std::string()};
    });
    write_bytes(partial_file(), c.longer ? content_ + "tail" : content_.substr(0, c.partial));
    auto result = download();
    ASSERT_TRUE(result) << result.error().code;
    auto all = ranges();
    EXPECT_EQ(std::vector<std::optional<std::string>>(all.begin() + served_before, all.end()),
              c.ranges);
    EXPECT_EQ(read_text(final_file()), content_);
  }
}

TEST_F(ModelDownloadTest, AnAnswerOfAnotherLengthThanTheModelLeavesThePartAsItWas) {
  const AppError not_the_model =
      make_error("whisper_download_invalid", "error.modelDownloadInvalid", true);
  const std::string portal = "<html><body>Sign in to the network</body></html>";
  struct Case {
    const char* name;
    std::size_t part;  // bytes of the model there before
    FakeAnswer answer;
  };
  // A length announced is refused before the part is opened: nothing is reported.
  auto announced = [](const Case& c) { return c.answer.sized; };
  const std::size_t n = content_.size();
  const Case cases[] = {
      {"a page announced", 0, {.body = portal, .sized = true}},
      {"a page as it comes", 0, {.body = portal}},
      {"more than the model announced", 0, {.body = content_ + "tail", .sized = true}},
      {"more than the model as it comes", 0, {.body = content_ + std::string(5000, 'x')}},
      {"less than the model as it comes", 0, {.body = content_.substr(0, 7000)}},
      {"a page announced to a resume",
       1000,
       {.status = 206,
        .body = portal,
        .headers = {{"Content-Range", range_of(1000, n - 1)}},
        .sized = true}},
      {"a page in place of the rest to a resume", 1000, {.body = portal, .sized = true}},
      {"the model under two listed lengths",
       0,
       {.body = content_, .headers = {{"Content-Length", std::to_string(n) + ", 16000"}}}},
      {"the model under two differing lengths, its own last",
       0,
       {.body = content_,
        .headers = {{"Content-Length", "16000"}, {"Content-Length", std::to_string(n)}}}},
      {"the rest and more to a resume",
       1000,
       {.status = 206,
        .body = content_.substr(1000) + "tail",
        .headers = {{"Content-Range", range_of(1000, n - 1)}}}},
      {"too little to a resume",
       1000,
       {.status = 206,
        .body = content_.substr(1000, 500),
        .headers = {{"Content-Range", range_of(1000, n - 1)}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    forget_events();
    if (c.part > 0) write_bytes(partial_file(), content_.substr(0, c.part));
    serve([&](const FakeRequest&, int) { return c.answer; });
    auto result = download();
    if (announced(c)) {
      EXPECT_TRUE(events().empty());
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), not_the_model);
    if (c.part == 0) {
      EXPECT_FALSE(fs::exists(partial_file()));
    } else {
      EXPECT_EQ(read_text(partial_file()), content_.substr(0, c.part));
    }
    EXPECT_FALSE(fs::exists(final_file()));
    for (std::uint64_t reported : events()) EXPECT_LE(reported, content_.size());
  }
}

TEST_F(ModelDownloadTest, AWholeModelAnsweredToAResumeReplacesThePartOnlyOnceChecked) {
  const std::size_t part = 8000;
  std::string other = content_;  // of the model's size, but not the model
  other[15000] ^= 0x10;
  const std::string page = "<html><body>Sign in to the network</body></html>";
  struct Case {
    const char* name;
    std::vector<FakeAnswer> answers;  // one a request, in order
    const char* code;                 // null: the model is installed
  };
  const Case cases[] = {
      {"of unknown length", {{.body = content_}}, nullptr},
      {"of its length", {{.body = content_, .sized = true}}, nullptr},
      {"of unknown length from the content domain",
       {{.status = 302, .location = "https://cdn-lfs.hf.co/blob?sig=1"}, {.body = content_}},
       nullptr},
      {"another file of the model's size", {{.body = other}}, "whisper_download_integrity_failed"},
      {"a page of unknown length", {{.body = page}}, "whisper_download_invalid"},
      {"more than the model", {{.body = content_ + "tail"}}, "whisper_download_invalid"},
      {"a page after the content domain's redirect",
       {{.status = 302, .location = "https://cdn-lfs.hf.co/blob"}, {.body = page}},
       "whisper_download_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    write_bytes(partial_file(), content_.substr(0, part));
    const std::size_t before = host_.requests().size();
    serve([&](const FakeRequest&, int index) { return c.answers.at(index - before); });
    auto result = download();
    // One chain, every request of it asking for the rest.
    auto all = ranges();
    EXPECT_EQ(std::vector<std::optional<std::string>>(all.begin() + before, all.end()),
              std::vector<std::optional<std::string>>(c.answers.size(), "bytes=8000-"));
    EXPECT_FALSE(fs::exists(whole_file()));
    if (c.code == nullptr) {
      ASSERT_TRUE(result) << result.error().code;
      EXPECT_EQ(read_text(final_file()), content_);
      EXPECT_FALSE(fs::exists(partial_file()));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, c.code);
      EXPECT_EQ(read_text(partial_file()), content_.substr(0, part));
      EXPECT_FALSE(fs::exists(final_file()));
    }
  }
  // A part kept is resumed by the next try.
  serve_model();
  ASSERT_TRUE(download());
  EXPECT_EQ(ranges().back(), "bytes=8000-");
  EXPECT_EQ(read_text(final_file()), content_);
}

TEST_F(ModelDownloadTest, AWholeModelCancelledAsItComesLeavesThePartAsItWas) {
  write_bytes(partial_file(), content_.substr(0, 8000));
  serve([this](const FakeRequest&, int) { return FakeAnswer{.body = content_}; });
  on_report_ = [this](const ModelDownloadProgress& p) {
    if (p.downloaded_bytes > 0) cancel_.store(true);
  };
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "whisper_download_cancelled");
  EXPECT_EQ(read_text(partial_file()), content_.substr(0, 8000));
  EXPECT_FALSE(fs::exists(whole_file()));
}

TEST_F(ModelDownloadTest, A206OfAnotherRangeKeepsThePartAndWritesNothing) {
  const std::size_t n = content_.size();
  const std::string total = std::to_string(n);
  struct Case {
    const char* name;
    std::size_t part;
    std::optional<std::string> range;  // Content-Range; none: not sent
    std::string body;
  };
  const Case cases[] = {
      {"the whole file from its start", 4096, range_of(0, n - 1), content_},
      {"from before the part's end", 4096, range_of(4000, n - 1), content_.substr(4000)},
      {"from after the part's end", 4096, range_of(5000, n - 1), content_.substr(5000)},
      {"not to the end", 4096, range_of(4096, n - 2), content_.substr(4096, n - 4097)},
      {"of another total", 4096, "bytes 4096-" + std::to_string(n) + "/" + std::to_string(n + 1),
       content_.substr(4096) + "x"},
      {"of an unknown total", 4096, "bytes 4096-" + std::to_string(n - 1) + "/*",
       content_.substr(4096)},
      {"in other units", 4096, "items 4096-" + std::to_string(n - 1) + "/" + total,
       content_.substr(4096)},
      {"with no range named", 4096, std::nullopt, content_.substr(4096)},
      {"to a complete part", n, range_of(n - 1, n - 1), content_.substr(n - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    write_bytes(partial_file(), content_.substr(0, c.part));
    FakeAnswer answer{.status = 206, .body = c.body};
    if (c.range) answer.headers.emplace_back("Content-Range", *c.range);
    const std::size_t before = host_.requests().size();
    serve([&](const FakeRequest&, int) { return answer; });
    forget_events();
    auto result = download();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              make_error("whisper_download_invalid", "error.modelDownloadInvalid", true));
    // Refused at its head: the part was not even opened.
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(read_text(partial_file()), content_.substr(0, c.part));
    EXPECT_EQ(host_.requests().size() - before, 1u);
  }
  // The part kept is resumed by the next try.
  fs::remove_all(root());
  write_bytes(partial_file(), content_.substr(0, 4096));
  serve_model();
  ASSERT_TRUE(download());
  EXPECT_EQ(ranges().back(), "bytes=4096-");
  EXPECT_EQ(read_text(final_file()), content_);
}

TEST_F(ModelDownloadTest, CancelAfterSomeChunksKeepsThePartialForTheNextDownload) {
  serve_model();
  on_report_ = [this](const ModelDownloadProgress& p) {
    if (p.downloaded_bytes > 0) cancel_.store(true);
  };
  auto cancelled = download();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, "whisper_download_cancelled");
  EXPECT_TRUE(cancelled.error().retryable);
  const std::string kept = read_text(partial_file());
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LT(kept.size(), content_.size());
  EXPECT_EQ(kept, content_.substr(0, kept.size()));

  on_report_ = nullptr;
  cancel_.store(false);
  ASSERT_TRUE(download());
  EXPECT_EQ(ranges().back(), "bytes=" + std::to_string(kept.size()) + "-");
  EXPECT_EQ(read_text(final_file()), content_);
}

TEST_F(ModelDownloadTest, CancelEndsADownloadWaitingForItsNextChunk) {
  serve([this](const FakeRequest&, int) {
    return FakeAnswer{.body = content_, .stall_after = 3000};
  });
  auto running = std::async(std::launch::async, [this] { return download(); });
  ASSERT_TRUE(host_.wait_stalled());
  cancel_.store(true);
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "whisper_download_cancelled");
  const std::string kept = read_text(partial_file());
  EXPECT_LE(kept.size(), 3000u);
  EXPECT_EQ(kept, content_.substr(0, kept.size()));
}

TEST_F(ModelDownloadTest, FinalFileAlreadyThereIsOnlyVerified) {
  serve_model();
  write_bytes(final_file(), content_);
  ASSERT_TRUE(download());
  EXPECT_TRUE(host_.requests().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(fs::exists(marker()));

  std::string damaged = content_;
  damaged[0] ^= 1;
  write_bytes(final_file(), damaged);
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "whisper_model_integrity_failed");
  EXPECT_TRUE(host_.requests().empty());
  EXPECT_EQ(read_text(final_file()), damaged);
}

TEST_F(ModelDownloadTest, SelectsTheNewModelOnlyWhenNoInstalledModelIsActive) {
  serve_model();
  write_bytes(testing::model_path(root(), catalog_[1]), "small model");
  write_bytes(marker(), "small-multilingual-q5");
  ASSERT_TRUE(download());
  EXPECT_EQ(read_text(marker()), "small-multilingual-q5");

  fs::remove(final_file());
  fs::remove(testing::model_path(root(), catalog_[1]));  // the marked model is gone
  ASSERT_TRUE(download());
  EXPECT_EQ(read_text(marker()), "base-en-q5");
}

TEST_F(ModelDownloadTest, RefusedAnswersFailBeforeAPartialFileIsOpened) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    bool resume;
    std::size_t requests;
    const char* code = "network_redirected";
  };
  const Case cases[] = {
      {"404", {.status = 404, .body = "missing"}, false, 1, "whisper_download_failed"},
      {"a captive portal",
       {.status = 302,
        .location = "https://elsewhere.example/login",
        .body = "<html><body>Sign in</body></html>"},
       false,
       1},
      {"redirect to a foreign host",
       {.status = 302, .location = "https://evil-hf.co/m.bin"},
       false,
       1},
      {"redirect to a look-alike",
       {.status = 302, .location = "https://hf.co.elsewhere.example/x"},
       false,
       1},
      {"redirect to plain http",
       {.status = 302, .location = "http://cdn-lfs.hf.co/m.bin"},
       false,
       1},
      {"redirect without a Location", {.status = 307}, false, 1},
      {"redirect read as another host by libcurl",
       {.status = 302, .location = "https://cdn-lfs.hf.co\\@elsewhere.example/m.bin"},
       false,
       1},
      {"redirect with an empty user",
       {.status = 302, .location = "https://@cdn-lfs.hf.co/m.bin"},
       false,
       1},
      {"redirect carrying a user and password",
       {.status = 302, .location = "https://user:secret@cdn-lfs.hf.co/m.bin"},
       false,
       1},
      {"a proxy's sign-in", {.status = 407}, false, 1, "network_sign_in_required"},
      {"the network's sign-in",
       {.status = 511, .body = "<html><body>Sign in</body></html>"},
       false,
       1,
       "network_sign_in_required"},
      {"not modified", {.status = 304}, false, 1, "network_answer_unusable"},
      {"misdirected", {.status = 421, .body = "wrong host"}, false, 1, "network_answer_unusable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    const std::size_t before = host_.requests().size();
    serve([&](const FakeRequest&, int) { return c.answer; });
    if (c.resume) write_bytes(partial_file(), content_.substr(0, 10));
    auto result = download();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_TRUE(result.error().retryable);
    EXPECT_FALSE(fs::exists(partial_file()));
    EXPECT_EQ(host_.requests().size() - before, c.requests);
  }
}

TEST_F(ModelDownloadTest, ASwitchOfProtocolNobodyAskedForEndsTheDownload) {
  platform::testing::RawTlsServer raw({std::string(kModelHost), "*.hf.co", "hf.co"});
  raw.push("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n" +
           std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + std::to_string(content_.size()) +
           "\r\n\r\n" + content_);
  seam_ = raw.seam();
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "network_answer_unusable");
  EXPECT_EQ(result.error(),
            make_error("network_answer_unusable", "error.networkAnswerUnusable", true));
  EXPECT_FALSE(fs::exists(partial_file()));
  EXPECT_FALSE(fs::exists(final_file()));
  EXPECT_EQ(raw.heads().size(), 1u);
}

TEST_F(ModelDownloadTest, ARedirectToAnAddressNoRequestGoesToIsSaidAsARedirect) {
  struct Case {
    const char* name;
    std::string location;  // the header's line as sent
  };
  const Case cases[] = {
      {"to port 0 of the same host",
       "Location: https://huggingface.co:0" + std::string(kModelPath)},
      {"to port 0 of the content domain", "Location: https://cdn-lfs.hf.co:00/m.bin"},
      {"holding a bare line feed", "Location: https://cdn-lfs.hf.co/m\n.bin"},
      {"holding a bare line feed before a host",
       "Location: https://cdn-lfs.hf.co/m\nhttps://evil-hf.co/"},
      {"holding a bare carriage return", "Location: https://cdn-lfs.hf.co/m\r.bin"},
  };
  const std::string model =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content_.size()) + "\r\n\r\n" +
      content_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    // Every host and port answers here, so an address followed is seen.
    platform::testing::RawTlsServer raw(
        {std::string(kModelHost), "*.hf.co", "hf.co", "evil-hf.co"});
    raw.push("HTTP/1.1 302 Found\r\n" + c.location + "\r\nContent-Length: 0\r\n\r\n");
    raw.push(model);
    seam_ = raw.seam();
    auto result = download();
    EXPECT_EQ(result ? "followed" : result.error().code, "network_redirected");
    if (!result) {
      EXPECT_EQ(result.error(), make_error("network_redirected", "error.networkRedirected", true));
    }
    EXPECT_EQ(raw.heads().size(), 1u);
    EXPECT_FALSE(fs::exists(partial_file()));
    EXPECT_FALSE(fs::exists(final_file()));
  }
}

TEST_F(ModelDownloadTest, AResumeAnsweredNeither206Nor200KeepsThePartForTheNextTry) {
  const AppError failed = make_error("whisper_download_failed", "error.generic", true);
  const AppError redirected = make_error("network_redirected", "error.networkRedirected", true);
  const AppError sign_in = make_error("network_sign_in_required", "error.networkSignIn", true);
  const AppError unusable =
      make_error("network_answer_unusable", "error.networkAnswerUnusable", true);
  struct Case {
    const char* name;
    FakeAnswer answer;
    AppError error;
  };
  const Case cases[] = {
      {"busy", {.status = 503, .body = "<html>busy</html>"}, failed},
      {"range not satisfiable", {.status = 416, .body = "<html>416</html>"}, failed},
      {"missing", {.status = 404}, failed},
      {"redirect to a foreign host",
       {.status = 302, .location = "https://evil-hf.co/m.bin"},
       redirected},
      {"a captive portal",
       {.status = 302, .location = "https://elsewhere.example/login", .body = "<html>in</html>"},
       redirected},
      {"a proxy's sign-in", {.status = 407}, sign_in},
      {"the network's sign-in", {.status = 511, .body = "<html>sign in</html>"}, sign_in},
      {"not modified", {.status = 304}, unusable},
      {"misdirected", {.status = 421}, unusable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    write_bytes(partial_file(), content_.substr(0, 1000));
    const std::size_t before = host_.requests().size();
    serve([&](const FakeRequest&, int) { return c.answer; });
    auto result = download();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(read_text(partial_file()), content_.substr(0, 1000));
    EXPECT_EQ(host_.requests().size() - before, 1u);

    serve_model();
    ASSERT_TRUE(download());
    EXPECT_EQ(ranges().back(), "bytes=1000-");
    EXPECT_EQ(read_text(final_file()), content_);
  }
}

TEST_F(ModelDownloadTest, AProxysSignInToTheTunnelOfAResumeKeepsThePart) {
  platform::testing::FakeSignInProxy proxy;
  write_bytes(partial_file(), content_.substr(0, 1000));
  serve_model();
  seam_.proxy = proxy.address();
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), make_error("network_sign_in_required", "error.networkSignIn", true));
  EXPECT_EQ(read_text(partial_file()), content_.substr(0, 1000));
  EXPECT_FALSE(fs::exists(whole_file()));
  const std::vector<std::string> lines = proxy.request_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("CONNECT ")) << lines[0];
  EXPECT_TRUE(host_.requests().empty());

  seam_.proxy.clear();
  ASSERT_TRUE(download());
  EXPECT_EQ(ranges().back(), "bytes=1000-");
  EXPECT_EQ(read_text(final_file()), content_);
}

TEST_F(ModelDownloadTest, ADiskThatFillsRemovesThePartAndSaysWhatTheModelNeeds) {
  for (std::size_t resumed : {std::size_t{0}, std::size_t{1000}}) {
    SCOPED_TRACE(resumed);
    fs::remove_all(root());
    if (resumed > 0) write_bytes(partial_file(), content_.substr(0, resumed));
    serve_model();
    const std::string part = fs::weakly_canonical(stt_models_dir(root())).string() + "/" +
                             catalog_[0].file_name + ".part";
    std::atomic<int> writes{0};
    ScopedStorageFault full([&](StorageCall call, const fs::path& path) {
      if (call != StorageCall::kWrite || fs::weakly_canonical(path).string() != part) return 0;
      return ++writes > 1 ? ENOSPC : 0;  // room for the first chunk only
    });
    auto result = download();
    ASSERT_FALSE(result);
    AppError expected = storage_full_error(StoragePlace::kDataFolder);
    expected.safe_details->emplace("neededBytes", std::to_string(content_.size()));
    EXPECT_EQ(result.error(), expected);
    EXPECT_GE(writes.load(), 2);
    EXPECT_FALSE(fs::exists(partial_file()));
    EXPECT_FALSE(fs::exists(final_file()));
  }
}

TEST_F(ModelDownloadTest, FollowsRedirectsToTheContentDomainWithTheRange) {
  serve([this](const FakeRequest& r, int index) {
    if (index == 0) return FakeAnswer{.status = 302, .location = "https://hf.co/step"};
    if (index == 1) return FakeAnswer{.status = 301, .location = "/relative"};
    if (index == 2) {
      return FakeAnswer{.status = 307, .location = "https://cdn-lfs.hf.co/blob?sig=1"};
    }
    return rest_from(std::stoul(r.range->substr(6)));
  });
  write_bytes(partial_file(), content_.substr(0, 500));
  ASSERT_TRUE(download());
  auto requests = host_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].host, "hf.co");
  EXPECT_EQ(requests[2].host, "hf.co");
  EXPECT_EQ(requests[2].path, "/relative");
  EXPECT_EQ(requests[3].host, "cdn-lfs.hf.co");
  for (const FakeRequest& r : requests) EXPECT_EQ(r.range, "bytes=500-");
  EXPECT_EQ(read_text(final_file()), content_);
}

TEST_F(ModelDownloadTest, FollowsFiveRedirectsButNotASixth) {
  for (int redirects : {5, 6}) {
    SCOPED_TRACE(redirects);
    fs::remove_all(root());
    const std::size_t before = host_.requests().size();
    int hops = 0;
    serve([&](const FakeRequest&, int) {
      if (hops++ < redirects) {
        return FakeAnswer{.status = 302, .location = "https://hf.co/hop" + std::to_string(hops)};
      }
      return FakeAnswer{.body = content_};
    });
    auto result = download();
    EXPECT_EQ(result.has_value(), redirects == 5);
    // Six addresses either way: five redirects and the file, or six redirects.
    EXPECT_EQ(host_.requests().size() - before, 6u);
    if (redirects == 6) {
      EXPECT_EQ(result.error().code, "network_redirected");
    }
  }
}

TEST_F(ModelDownloadTest, ANameAndPasswordInTheModelsAddressAreNeverSent) {
  catalog_[0].url = "https://user:secret@" + std::string(kModelHost) + kModelPath;
  serve_model();
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), make_error("whisper_download_failed", "error.generic", true));
  EXPECT_TRUE(host_.requests().empty());
  EXPECT_FALSE(fs::exists(final_file()));
}

TEST_F(ModelDownloadTest, UnknownModelSendsNothing) {
  auto result = download("base-en");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "validation_failed");
  EXPECT_EQ(result.error().safe_details->at("field"), "stt_model");
  EXPECT_TRUE(host_.requests().empty());
}

TEST(ModelRedirectPolicyTest, HostsSchemesAndChainLength) {
  struct Case {
    const char* target;
    int requested;
    bool follow;
  };
  const Case cases[] = {
      {"https://huggingface.co/x", 1, true},
      {"https://hf.co/x", 5, true},
      {"https://hf.co/x", 6, false},
      {"https://cdn-lfs.hf.co/x?a=b", 2, true},
      {"https://a.b.hf.co:8443/x", 2, true},
      {"https://hf.co:0/x", 2, false},
      {"https://evil-hf.co/x", 1, false},
      {"https://hf.co.example/x", 1, false},
      {"https://sub.huggingface.co/x", 1, false},
      {"http://hf.co/x", 1, false},
      {"ftp://hf.co/x", 1, false},
      {"https://user:secret@cdn-lfs.hf.co/x", 2, false},
      {"https://user@hf.co/x", 1, false},
      {"https://:secret@hf.co/x", 1, false},
      // Read two ways: the host before "\\" is ours, the one after "@" libcurl's.
      {"https://hf.co\\@evil.example/x", 1, false},
      {"https://hf.co:443\\@evil.example/x", 1, false},
      {"https://hf.co\\@hf.co/x", 1, false},
      {"https://@hf.co/x", 1, false},
      {"HTTPS://CDN-LFS.HF.CO/x", 1, true},
      {"not a url", 1, false},
      {"", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(model_redirect_policy(c.target, c.requested), c.follow);
  }
}

}  // namespace
}  // namespace quorlen::whisper
