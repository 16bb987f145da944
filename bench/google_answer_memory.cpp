// Peak memory of one Google synthesis against the size of its answer. Each size runs in a
// child process of its own: a loopback fake of the service sends one JSON answer whose
// audioContent is an MP3 in Base64 (made up as the answer is sent, so the fake holds none
// of it), and the synthesis writes the decoded audio into a scratch folder. Printed per
// size: the answer's bytes, the peak resident size (getrusage ru_maxrss) before and after
// the synthesis, their difference, and that difference against the answer's size. Reading
// the whole answer, its text and the decoded audio into memory would need about 2.5 times
// the answer.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_util.h"
#include "infrastructure/provider/cloud_synthesis.h"
#include "infrastructure/provider/provider_endpoints.h"
#include "infrastructure/provider/testing/fake_provider.h"

using namespace quorlen;
namespace fs = std::filesystem;

namespace {

double peak_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB
}

// One synthesis of an answer of about answer_bytes; the exit status says whether it worked.
int run_one(std::uint64_t answer_bytes) {
  bench::ScratchDir dir;
  provider::testing::FakeProvider fake;
  provider::ProviderTransport transport = fake.transport();
  // An empty ID3 tag and the first frame's header: "ID3\4\0\0\0\0\0\0\xFF\xFB".
  const std::string head = R"({"audioContent":")" + std::string("SUQzBAAAAAAAAP/7");
  const std::string tail = "\"}";
  provider::testing::FakeAnswer answer = provider::testing::FakeAnswer::json(head);
  answer.chunked = true;
  answer.filler_bytes = (answer_bytes - head.size() - tail.size()) / 4 * 4;
  answer.tail = tail;
  const std::uint64_t total = head.size() + answer.filler_bytes + tail.size();
  fake.push(answer);

  database::EngineProfile profile;
  profile.id = profile.engine_id = "google";
  profile.enabled = profile.acknowledged = true;
  SynthesisRequest request;
  request.engine_id = "google";
  request.voice_id = "google:en-US-Wavenet-A";
  request.locale = "en-US";
  request.text = "Hello.";
  request.rate = 1.0f;
  request.volume = 1.0f;
  request.output_format = AudioFormat::kMp3;
  request.cloud_acknowledged = true;
  auto endpoints = provider::provider_endpoints(profile);
  auto client = provider::build_provider_client(&transport);
  if (!endpoints || !client) return 2;
  const std::atomic<bool> cancel{false};
  const fs::path output = dir.path() / "speech.mp3";

  const double before = peak_mib();
  bench::Timing timing;
  Result<void> spoken;
  timing = bench::time_call([&] {
    spoken = provider::synthesize_with_provider(*client, endpoints->synthesis_url, profile,
                                                provider::SecretMaterial{"key", {}, {}}, request,
                                                request.text, output, cancel);
  });
  const double after = peak_mib();
  if (!spoken) {
    std::printf("answer %llu bytes: failed with %s\n", static_cast<unsigned long long>(total),
                spoken.error().code.c_str());
    return 1;
  }
  const double answer_mib = static_cast<double>(total) / 1048576.0;
  std::printf(
      "answer %8.1f MiB  audio %8.1f MiB  peak before %7.1f MiB  after %7.1f MiB  "
      "growth %7.1f MiB = %.3f x answer  (%.1f s)\n",
      answer_mib, static_cast<double>(fs::file_size(output)) / 1048576.0, before, after,
      after - before, (after - before) / answer_mib, timing.wall);
  return 0;
}

}  // namespace

int main() {
  const std::uint64_t sizes[] = {16ull << 20, 128ull << 20, 507'000'000ull};
  int status = 0;
  for (std::uint64_t size : sizes) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
      const int exit_status = run_one(size);
      std::fflush(stdout);
      _exit(exit_status);
    }
    int waited = 0;
    ::waitpid(child, &waited, 0);
    if (!WIFEXITED(waited) || WEXITSTATUS(waited) != 0) status = 1;
  }
  return status;
}
