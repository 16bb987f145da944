/*
 * Wraps dlopen and dlsym so that a failure comes back as an error string, with a text of its own
 * where the loader has none.
 */
#include "common/shared_library.h"

#include <dlfcn.h>

namespace quorlen {
namespace {

std::string loader_error(const std::string& what) {
  const char* text = dlerror();
  return text ? std::string(text) : what;
}

}  // namespace

std::expected<SharedLibrary, std::string> SharedLibrary::open(const std::string& name) {
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(loader_error(name + ": cannot be loaded"));
  return SharedLibrary(handle);
}

std::expected<void*, std::string> SharedLibrary::symbol(const char* name) const {
  // Clears any older loader error, so loader_error cannot report it as the reason this lookup
  // failed.
  dlerror();
  void* address = dlsym(handle_, name);
  if (!address) return std::unexpected(loader_error(std::string(name) + ": not defined"));
  return address;
}

}  // namespace quorlen
