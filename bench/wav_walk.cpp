// Processor time of one chunk walk (the one every WAV reader takes) over the largest file an
// import accepts: a sparse 20 GiB file holding a 16 kHz mono header, a data chunk of 4 GiB
// less its header and then 16 GiB of zero bytes, which walk as 2^31 empty 8-byte chunks. The
// file is made with ftruncate in a scratch folder under the system temporary folder, walked
// once and removed. The last line is "cpu_seconds X".

#include "infrastructure/audio/wav_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench_util.h"
#include "infrastructure/audio/audio_file.h"

using namespace quorlen;

namespace {

constexpr std::uint64_t kFileBytes = 21474836480ull;  // 20 GiB
constexpr std::uint64_t kZeroTail = 17179869184ull;   // 16 GiB
constexpr std::uint64_t kHeaderBytes = 44;
constexpr std::uint32_t kDataBytes =
    static_cast<std::uint32_t>(kFileBytes - kZeroTail - kHeaderBytes);

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string header() {
  std::string out = "RIFF";
  put_u32(out, 0xFFFFFFFFu);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, 16000);
  put_u32(out, 32000);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, kDataBytes);
  return out;
}

}  // namespace

int main() {
  bench::ScratchDir dir;
  const std::string path = (dir.path() / "zero-tail.wav").string();
  {
    const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw < 0) {
      std::perror("open");
      return 1;
    }
    audio::UniqueFd out(raw);
    const std::string bytes = header();
    if (::pwrite(out.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
        ::ftruncate(out.get(), static_cast<off_t>(kFileBytes)) != 0 || !out.close()) {
      std::perror("write");
      return 1;
    }
  }
  auto in = audio::open_for_reading(path);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return 1;
  }
  std::expected<sentarill::WavLayout, sentarill::WavWalkError> layout;
  const bench::Timing timing =
      bench::time_call([&] { layout = audio::walk_wav_file(in->get(), kFileBytes); });
  in->close();
  ::unlink(path.c_str());
  if (!layout || layout->data_offset != kHeaderBytes || layout->data_size != kDataBytes) {
    std::fprintf(stderr, "the walk did not find the data chunk\n");
    return 1;
  }
  std::printf("file %llu bytes: data chunk of %u bytes at %llu, then %llu empty chunks\n",
              static_cast<unsigned long long>(kFileBytes), kDataBytes,
              static_cast<unsigned long long>(layout->data_offset),
              static_cast<unsigned long long>(kZeroTail / 8));
  std::printf("one walk: %.6f s wall\n", timing.wall);
  std::printf("cpu_seconds %.6f\n", timing.cpu);
  return 0;
}
