#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"

namespace quorlen::provider::testing {

// A programmable speech tool in a folder of its own (see fake_say_main.cpp): tests
// point the engine at tool(), set its behaviour and read back how it was run.
class FakeSay {
 public:
  FakeSay();

  const std::filesystem::path& tool() const { return tool_; }
  // Sets one behaviour key ("exit", "delay_ms", ...) for every later run.
  void set(const std::string& key, const std::string& value);
  // What "-v ?" prints.
  void set_listing(const std::string& text);

  // The arguments of every run so far, in order.
  std::vector<std::vector<std::string>> runs() const;
  // The pids of every run so far.
  std::vector<pid_t> pids() const;
  // True once a run has started.
  bool started() const;

 private:
  void write_conf() const;

  quorlen::testing::TempDir dir_;
  std::filesystem::path tool_;
  std::map<std::string, std::string> conf_;
};

}  // namespace quorlen::provider::testing
