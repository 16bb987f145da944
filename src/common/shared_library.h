#pragma once

#include <expected>
#include <string>

namespace quorlen {

// A shared object loaded at run time, for libraries the program needs only for some
// work. Opened with every symbol bound at once and kept to itself (RTLD_NOW | RTLD_LOCAL);
// never closed, since threads may still run its code at exit. Errors carry the loader's
// own text.
class SharedLibrary {
 public:
  static std::expected<SharedLibrary, std::string> open(const std::string& name);

  // The address of a symbol the library defines.
  std::expected<void*, std::string> symbol(const char* name) const;

  // The symbol as a function of type Fn.
  template <typename Fn>
  std::expected<Fn*, std::string> function(const char* name) const {
    auto found = symbol(name);
    if (!found) return std::unexpected(found.error());
    return reinterpret_cast<Fn*>(*found);
  }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace quorlen
