/*
 * Gives tests temporary folders and environment settings that last as long as an object, with
 * small helpers to write, read and list files. The environment belongs to the whole process, so
 * the scoped settings also affect other threads.
 */
#include "common/testing/temp_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quorlen::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorlen-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and tmpl then
  // holds the real name.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedDataHome::ScopedDataHome() { setenv("XDG_DATA_HOME", dir_.path().c_str(), 1); }
// dir_ is destroyed after this body, so the variable is gone before the folder it named.
ScopedDataHome::~ScopedDataHome() { unsetenv("XDG_DATA_HOME"); }

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  const char* old = std::getenv(name);
  // Copied before setenv, which may invalidate the pointer from getenv. An unset variable leaves
  // saved_ empty, while one set to "" is saved and put back as "". Only the pointer to the name is
  // kept, so the name must outlive the object.
  if (old) saved_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    setenv(name_, saved_->c_str(), 1);
  } else {
    unsetenv(name_);
  }
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  // A file that cannot be opened reads as an empty string.
  return ss.str();
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives no fixed order, so sorting makes the result comparable with a list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quorlen::testing
