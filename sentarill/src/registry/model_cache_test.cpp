#include "sentarill/model_cache.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/testing/temp_dir.h"
#include "common/testing/test_tls.h"

namespace sentarill {
namespace {

namespace fs = std::filesystem;
using quorlen::testing::read_text;
using quorlen::testing::write_text;

void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

std::string sha256_of(const fs::path& file) {
  std::string out;
  FILE* pipe = ::popen(("sha256sum '" + file.string() + "'").c_str(), "r");
  char buffer[128] = {};
  if (pipe && std::fgets(buffer, sizeof buffer, pipe)) out.assign(buffer, 64);
  if (pipe) ::pclose(pipe);
  return out;
}

// The loopback HTTPS host of the models. Its answers: /model.bin the whole body, /to-http a
// redirect to plain HTTP, /to-user one to an address with a user and password, /stall the first
// part of the body and then nothing until the host ends, /cut the first part under the whole length
// and then a dropped connection.
class ModelHost {
 public:
  static constexpr std::size_t kFirstPart = 1000;

  ModelHost(const fs::path& dir, std::string body) : body_(std::move(body)) {
    tls_ = quorlen::testing::make_test_tls(dir, {"models.example.test"});
    server_ = std::make_unique<httplib::SSLServer>(tls_.cert_file.c_str(), tls_.key_file.c_str());
    if (!server_->is_valid()) throw std::runtime_error("model host: TLS setup failed");
    server_->set_keep_alive_timeout(1);
    server_->Get("/model.bin", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content(body_, "application/octet-stream");
    });
    server_->Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://models.example.test/model.bin");
    });
    server_->Get("/to-user", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://user:secret@models.example.test/model.bin");
    });
    server_->Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset < kFirstPart)
                                           return sink.write(body_.data(), kFirstPart);
                                         hold();
                                         return false;
                                       });
    });
    server_->Get("/cut", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body_.size(), "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < kFirstPart)
                                   return sink.write(body_.data(), kFirstPart);
                                 return false;
                               });
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("model host: no port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop() before the server runs is lost, and the end would wait for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running()) {
      if (std::chrono::steady_clock::now() > deadline) std::abort();
      std::this_thread::yield();
    }
  }

  ~ModelHost() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    server_->stop();
    thread_.join();
  }

  DownloadSeam seam(long low_speed_seconds) const {
    return DownloadSeam{tls_.ca_file.string(),
                        {"models.example.test:443:127.0.0.1:" + std::to_string(port_)},
                        low_speed_seconds};
  }
  int requests() const { return requests_.load(); }
  int held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  // Keeps an answer waiting until the host ends.
  void hold() {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.wait(lock, [this] { return ending_; });
  }

  std::string body_;
  quorlen::testing::TestTls tls_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool ending_ = false;
};

class ModelCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path d = dir_.path();
    write_text(d / "model.bin", std::string(3000, 'm'));
    write_text(d / "other.bin", "something else");
    sha_ = sha256_of(d / "model.bin");
    // Two key pairs made by minisign itself; no password.
    for (const char* name : {"a", "b"}) {
      run("minisign -G -W -p " + (d / (std::string(name) + ".pub")).string() + " -s " +
          (d / (std::string(name) + ".key")).string());
    }
    auto sign = [&](const char* key, const char* file, const char* out) {
      run("minisign -S -s " + (d / key).string() + " -m " + (d / file).string() + " -x " +
          (d / out).string() + " -t 'model release'");
    };
    sign("a.key", "model.bin", "good.sig");
    sign("a.key", "other.bin", "wrong.sig");
    sign("b.key", "model.bin", "foreign.sig");
    std::string pub = read_text(d / "a.pub");
    key_ = pub.substr(pub.find('\n') + 1, 56);
    good_ = read_text(d / "good.sig");
    host_ = std::make_unique<ModelHost>(d, read_text(d / "model.bin"));
  }

  ModelEntry entry(std::string path, std::optional<std::string> signature) const {
    return ModelEntry{"https://models.example.test" + path, sha_, "model.onnx", std::nullopt,
                      std::move(signature)};
  }

  std::expected<fs::path, ModelError> resolve(
      ModelEntry e, long low_speed_seconds = DownloadSeam{}.low_speed_seconds) {
    ModelManifest manifest{"sentarill-models-v2", {{"powerset_int8", std::move(e)}}, {}, {}};
    auto registry = ModelCacheRegistry::create(manifest, dir_ / "cache", key_);
    EXPECT_TRUE(registry);
    registry->set_download_seam_for_testing(host_->seam(low_speed_seconds));
    return registry->resolve_model("powerset_int8");
  }

  quorlen::testing::TempDir dir_;
  std::unique_ptr<ModelHost> host_;
  std::string sha_, key_, good_;
};

TEST_F(ModelCacheTest, SignedModelIsDownloadedOnceAndVerified) {
  auto got = resolve(entry("/model.bin", good_));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, dir_ / "cache" / "model.onnx");
  EXPECT_EQ(read_text(*got), std::string(3000, 'm'));
  EXPECT_FALSE(fs::exists(dir_ / "cache" / ".model.onnx.partial"));
  auto again = resolve(entry("/model.bin", good_));
  ASSERT_TRUE(again);
  EXPECT_EQ(host_->requests(), 1);
}

TEST_F(ModelCacheTest, Refusals) {
  const std::string sig = good_;
  std::string tampered = sig;
  tampered.replace(tampered.find("model release"), 13, "model relax  ");
  struct Case {
    const char* what;
    ModelEntry e;
    std::function<bool(const ModelError&)> expected;
  };
  auto download = [](const ModelError& e) -> const DownloadError* {
    const auto* d = e.get_if<ModelError::Download>();
    return d ? &d->error : nullptr;
  };
  auto signature_invalid = [download](const ModelError& e) {
    auto* d = download(e);
    return d && d->is<DownloadError::SignatureInvalid>();
  };
  auto too_large = entry("/model.bin", sig);
  too_large.size = 1000;
  auto wrong_sha = entry("/model.bin", sig);
  wrong_sha.sha256 = std::string(64, '0');
  auto plain_http = entry("/model.bin", sig);
  plain_http.url = "http://models.example.test/model.bin";
  auto escape = entry("/model.bin", sig);
  escape.file = "../model.onnx";
  const Case cases[] = {
      {"signature of other content", entry("/model.bin", read_text(dir_ / "wrong.sig")),
       signature_invalid},
      {"foreign key", entry("/model.bin", read_text(dir_ / "foreign.sig")), signature_invalid},
      {"tampered comment", entry("/model.bin", tampered), signature_invalid},
      {"unsigned", entry("/model.bin", std::nullopt),
       [](const ModelError& e) { return e.is<ModelError::UnsignedModel>(); }},
      {"outside the cache", escape, [](const ModelError& e) { return e.is<ModelError::Io>(); }},
      {"cap of twice the size", too_large,
       [download](const ModelError& e) {
         auto* d = download(e);
         return d && d->is<DownloadError::TooLarge>() &&
                d->get_if<DownloadError::TooLarge>()->max_bytes == 2000;
       }},
      {"digest", wrong_sha,
       [download](const ModelError& e) {
         auto* d = download(e);
         return d && d->is<DownloadError::ChecksumMismatch>();
       }},
      {"plain http", plain_http,
       [download](const ModelError& e) {
         auto* d = download(e);
         return d && d->is<DownloadError::InsecureScheme>();
       }},
      {"redirect to http", entry("/to-http", sig),
       [download](const ModelError& e) {
         auto* d = download(e);
         return d && d->is<DownloadError::Network>();
       }},
      // Its credentials would go out with the request: nobody gave them.
      {"redirect carrying a user and password", entry("/to-user", sig),
       [download](const ModelError& e) {
         auto* d = download(e);
         return d && d->is<DownloadError::Network>();
       }},
  };
  for (const Case& c : cases) {
    auto got = resolve(c.e);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(c.expected(got.error())) << c.what << ": " << got.error().message();
    EXPECT_FALSE(fs::exists(dir_ / "cache" / "model.onnx")) << c.what;
    EXPECT_FALSE(fs::exists(dir_ / "cache" / ".model.onnx.partial")) << c.what;
  }
}

TEST(DownloadSeam, TheLowSpeedWindowIsThirtySeconds) {
  EXPECT_EQ(DownloadSeam{}.low_speed_seconds, 30);
}

// A body that stops after its first part fails as a read of the body, on the temporary
// file, and leaves nothing behind: a stalled one (held for ever) once the low-speed window
// set short has passed, a cut one at once, long before the program's window could.
TEST_F(ModelCacheTest, BodyThatStopsPartWayFailsOnTheTemporaryFile) {
  struct Case {
    const char* path;
    long low_speed_seconds;
    std::errc code;
  };
  const Case cases[] = {{"/stall", 1, std::errc::timed_out},
                        {"/cut", DownloadSeam{}.low_speed_seconds, std::errc::io_error}};
  const fs::path partial = dir_ / "cache" / ".model.onnx.partial";
  for (const Case& c : cases) {
    auto got = resolve(entry(c.path, good_), c.low_speed_seconds);
    ASSERT_FALSE(got) << c.path;
    const auto* d = got.error().get_if<ModelError::Download>();
    ASSERT_TRUE(d) << c.path << ": " << got.error().message();
    const auto* io = d->error.get_if<DownloadError::Io>();
    ASSERT_TRUE(io) << c.path << ": " << got.error().message();
    EXPECT_EQ(io->path, partial) << c.path;
    EXPECT_EQ(io->source.code, std::make_error_code(c.code)) << c.path;
    EXPECT_FALSE(fs::exists(partial)) << c.path;
    EXPECT_FALSE(fs::exists(dir_ / "cache" / "model.onnx")) << c.path;
  }
  EXPECT_EQ(host_->held(), 1);
}

TEST_F(ModelCacheTest, EmptyBuiltInKeyRefusesEverySignature) {
  ModelManifest manifest{"sentarill-models-v1", {{"m", entry("/model.bin", good_)}}, {}, {}};
  auto registry = ModelCacheRegistry::create(manifest, dir_ / "cache");
  ASSERT_TRUE(registry);
  registry->set_download_seam_for_testing(host_->seam(DownloadSeam{}.low_speed_seconds));
  auto got = registry->resolve_model("m");
  ASSERT_FALSE(got);
  const auto* d = got.error().get_if<ModelError::Download>();
  ASSERT_TRUE(d);
  const auto* invalid = d->error.get_if<DownloadError::SignatureInvalid>();
  ASSERT_TRUE(invalid);
  EXPECT_TRUE(invalid->source.is<VerifyError::BadPublicKey>());
  EXPECT_EQ(host_->requests(), 0);
  auto unknown = registry->resolve_model("nothing");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is<ModelError::ModelNotFound>());
}

TEST_F(ModelCacheTest, EmptyBase64TextsAreMalformed) {
  // The signature's four lines with one of them emptied.
  auto with_empty_line = [this](std::size_t emptied) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t line = 0; line < 4; ++line) {
      const std::size_t end = good_.find('\n', at);
      if (line != emptied) out += good_.substr(at, end - at);
      out += '\n';
      at = end + 1;
    }
    return out;
  };
  ASSERT_TRUE(MinisignVerifier::start(key_, with_empty_line(0)));
  EXPECT_TRUE(MinisignVerifier::start("", good_).error().is<VerifyError::BadPublicKey>());
  EXPECT_TRUE(
      MinisignVerifier::start(key_, with_empty_line(1)).error().is<VerifyError::BadSignature>());
  EXPECT_TRUE(
      MinisignVerifier::start(key_, with_empty_line(3)).error().is<VerifyError::BadSignature>());
}

TEST(ModelManifestCheck, SchemaDigestsAndReferences) {
  const ModelEntry ok{"https://x.test/m", std::string(64, 'a'), "m.onnx", std::nullopt, "sig"};
  ModelManifest manifest{"sentarill-models-v2", {{"m", ok}}, {{"fast", {{"seg", "m"}}}}, {}};
  EXPECT_TRUE(check_manifest(manifest));
  ModelManifest schema = manifest;
  schema.schema = "sentarill-models-v3";
  EXPECT_TRUE(check_manifest(schema).error().is<ManifestError::UnsupportedSchema>());
  ModelManifest sha = manifest;
  sha.models["m"].sha256 = std::string(64, 'A');
  EXPECT_TRUE(check_manifest(sha).error().is<ManifestError::InvalidSha256>());
  ModelManifest dangling = manifest;
  dangling.profiles["fast"]["emb"] = "missing";
  EXPECT_TRUE(check_manifest(dangling).error().is<ManifestError::DanglingModelRef>());
  ModelManifest alias = manifest;
  alias.aliases.push_back({"seg", "small", "missing"});
  EXPECT_TRUE(check_manifest(alias).error().is<ManifestError::DanglingAliasRef>());
}

}  // namespace
}  // namespace sentarill
