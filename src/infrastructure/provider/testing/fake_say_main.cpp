// A programmable stand-in of the speech tool for tests. It reads its behaviour from
// "<argv[0]>.conf" (key=value lines), records every run in "<argv[0]>.log" (the
// arguments, separated by a unit separator) and its pid in "<argv[0]>.pids", and
// creates "<argv[0]>.started" once both are written.
//
//   listing=<file>       what "-v ?" prints on standard output
//   stderr_bytes=<n>     bytes of noise on standard error first
//   exit=<n>             exit code (default 0)
//   delay_ms=<n>         sleep before writing the output
//   rate=<hz>            sample rate of the WAV written with -o (default 22050)
//   frames_per_char=<n>  frames per byte of input text (default 100)
//   value=<n>            every sample's value (default 1000)
//   skip_output=1        write no output file
//   garbage=1            write bytes that are not audio
//   fail_run=<n>         the n-th run (1-based, counted in the log) exits 1 and writes nothing

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::map<std::string, std::string> read_conf(const std::string& path) {
  std::map<std::string, std::string> conf;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) conf[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return conf;
}

long number(const std::map<std::string, std::string>& conf, const std::string& key, long fallback) {
  auto it = conf.find(key);
  return it == conf.end() ? fallback : std::stol(it->second);
}

void append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

void put(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string wav(uint32_t rate, uint32_t frames, int16_t value) {
  std::string out = "RIFF";
  put(out, 36 + frames * 2, 4);
  out += "WAVEfmt ";
  put(out, 16, 4);
  put(out, 1, 2);
  put(out, 1, 2);
  put(out, rate, 4);
  put(out, rate * 2, 4);
  put(out, 2, 2);
  put(out, 16, 2);
  out += "data";
  put(out, frames * 2, 4);
  for (uint32_t i = 0; i < frames; ++i) put(out, static_cast<uint16_t>(value), 2);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  const auto conf = read_conf(self + ".conf");
  int earlier_runs = 0;
  {
    std::ifstream log(self + ".log");
    std::string line;
    while (std::getline(log, line)) ++earlier_runs;
  }
  std::string record;
  for (int i = 1; i < argc; ++i) record += (i > 1 ? "\x1f" : "") + std::string(argv[i]);
  append(self + ".log", record + "\n");
  append(self + ".pids", std::to_string(getpid()) + "\n");
  // Last, so that a test that saw the start also finds the run and its pid.
  std::ofstream(self + ".started").put('1');

  std::string noise(static_cast<size_t>(number(conf, "stderr_bytes", 0)), 'e');
  if (!noise.empty()) fwrite(noise.data(), 1, noise.size(), stderr);

  const int exit_code = static_cast<int>(number(conf, "exit", 0));
  if (argc == 3 && std::string(argv[1]) == "-v" && std::string(argv[2]) == "?") {
    auto it = conf.find("listing");
    if (it != conf.end()) {
      std::ifstream in(it->second, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      std::string s = text.str();
      fwrite(s.data(), 1, s.size(), stdout);
    }
    return exit_code;
  }

  if (earlier_runs + 1 == number(conf, "fail_run", 0)) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(number(conf, "delay_ms", 0)));
  std::string output, input;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "-o") output = argv[i + 1];
    if (std::string(argv[i]) == "-f") input = argv[i + 1];
  }
  std::ifstream in(input, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!output.empty() && number(conf, "garbage", 0) != 0) {
    std::ofstream(output, std::ios::binary | std::ios::trunc) << "not audio at all";
  } else if (!output.empty() && number(conf, "skip_output", 0) == 0) {
    const auto frames =
        static_cast<uint32_t>(text.str().size() * number(conf, "frames_per_char", 100));
    std::ofstream(output, std::ios::binary | std::ios::trunc)
        << wav(static_cast<uint32_t>(number(conf, "rate", 22050)), frames,
               static_cast<int16_t>(number(conf, "value", 1000)));
  }
  return exit_code;
}
