/*
 * Steers the fake speech tool and reads back its runs through files beside it, since the tool is a
 * separate process. Settings reach only runs started after they are written.
 */
#include "infrastructure/provider/testing/fake_say.h"

#include <fstream>
#include <sstream>

namespace quorlen::provider::testing {

FakeSay::FakeSay() : tool_(dir_ / "say") {
  // The tool derives its file names from argv[0], so a link in a folder of its own keeps each
  // instance's settings and records apart.
  std::filesystem::create_symlink(QUORLEN_FAKE_SAY_BIN, tool_);
}

void FakeSay::set(const std::string& key, const std::string& value) {
  conf_[key] = value;
  // Rewrites the file from the whole map, so a key set twice appears once, with its last value.
  write_conf();
}

void FakeSay::set_listing(const std::string& text) {
  const auto path = dir_ / "listing.txt";
  quorlen::testing::write_text(path, text);
  set("listing", path.string());
}

void FakeSay::write_conf() const {
  std::ofstream out(tool_.string() + ".conf", std::ios::trunc);
  for (const auto& [key, value] : conf_) out << key << "=" << value << "\n";
}

std::vector<std::vector<std::string>> FakeSay::runs() const {
  std::vector<std::vector<std::string>> runs;
  std::ifstream in(tool_.string() + ".log");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> args;
    std::stringstream fields(line);
    std::string arg;
    while (std::getline(fields, arg, '\x1f')) args.push_back(arg);
    // getline yields nothing after a final separator, so an empty last argument is put back here.
    if (!line.empty() && line.back() == '\x1f') args.emplace_back();
    runs.push_back(std::move(args));
  }
  return runs;
}

std::vector<pid_t> FakeSay::pids() const {
  std::vector<pid_t> pids;
  std::ifstream in(tool_.string() + ".pids");
  pid_t pid;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

bool FakeSay::started() const {
  std::error_code ec;
  return std::filesystem::exists(tool_.string() + ".started", ec);
}

}  // namespace quorlen::provider::testing
