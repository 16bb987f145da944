// libcurl, loaded at the first call of one of its functions rather than with the program:
// each function the program uses is defined here and forwards to the library's own. A
// library that cannot be loaded makes the calls that create something answer as curl does
// when it cannot (no handle, CURLE_FAILED_INIT); every other call needs such a handle.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/shared_library.h"

namespace {

const quorlen::SharedLibrary* curl_library() {
  static const std::optional<quorlen::SharedLibrary> library = [] {
    auto opened = quorlen::SharedLibrary::open("libcurl.so.4");
    return opened ? std::optional(*opened) : std::nullopt;
  }();
  return library ? &*library : nullptr;
}

// The library's own function, or none when the library is missing.
template <typename Fn>
Fn* find(const char* name) {
  const quorlen::SharedLibrary* library = curl_library();
  if (!library) return nullptr;
  auto found = library->function<Fn>(name);
  return found ? *found : nullptr;
}

// For calls on something the library made: it is loaded and has the function.
template <typename Fn>
Fn* require(const char* name) {
  Fn* fn = find<Fn>(name);
  if (!fn) {
    std::fprintf(stderr, "fatal: libcurl has no %s\n", name);
    std::abort();
  }
  return fn;
}

}  // namespace

#define QUORLEN_CURL_FORWARD(ret, name, params, args)                   \
  extern "C" ret name params {                                          \
    static decltype(&name) const real = require<decltype(name)>(#name); \
    return real args;                                                   \
  }
#define QUORLEN_CURL_MAKER(ret, name, params, args, missing)         \
  extern "C" ret name params {                                       \
    static decltype(&name) const real = find<decltype(name)>(#name); \
    return real ? real args : missing;                               \
  }

QUORLEN_CURL_MAKER(CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
QUORLEN_CURL_MAKER(CURL*, curl_easy_init, (void), (), nullptr)
QUORLEN_CURL_MAKER(CURLM*, curl_multi_init, (void), (), nullptr)
QUORLEN_CURL_MAKER(CURLU*, curl_url, (void), (), nullptr)
QUORLEN_CURL_MAKER(curl_slist*, curl_slist_append, (curl_slist * list, const char* text),
                   (list, text), nullptr)
QUORLEN_CURL_MAKER(const char*, curl_easy_strerror, (CURLcode code), (code),
                   "libcurl cannot be loaded")

QUORLEN_CURL_FORWARD(void, curl_slist_free_all, (curl_slist * list), (list))
QUORLEN_CURL_FORWARD(void, curl_free, (void* p), (p))
QUORLEN_CURL_FORWARD(CURLcode, curl_easy_perform, (CURL * curl), (curl))
QUORLEN_CURL_FORWARD(void, curl_easy_cleanup, (CURL * curl), (curl))
QUORLEN_CURL_FORWARD(void, curl_easy_reset, (CURL * curl), (curl))
QUORLEN_CURL_FORWARD(CURLcode, curl_easy_pause, (CURL * curl, int bitmask), (curl, bitmask))
QUORLEN_CURL_FORWARD(CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* easy), (multi, easy))
QUORLEN_CURL_FORWARD(CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* easy),
                     (multi, easy))
QUORLEN_CURL_FORWARD(CURLMcode, curl_multi_perform, (CURLM * multi, int* running), (multi, running))
QUORLEN_CURL_FORWARD(CURLMcode, curl_multi_poll,
                     (CURLM * multi, curl_waitfd* extra, unsigned int count, int timeout_ms,
                      int* numfds),
                     (multi, extra, count, timeout_ms, numfds))
QUORLEN_CURL_FORWARD(CURLMsg*, curl_multi_info_read, (CURLM * multi, int* left), (multi, left))
QUORLEN_CURL_FORWARD(CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi))
QUORLEN_CURL_FORWARD(void, curl_url_cleanup, (CURLU * url), (url))
QUORLEN_CURL_FORWARD(CURLUcode, curl_url_get,
                     (CURLU * url, CURLUPart what, char** part, unsigned int flags),
                     (url, what, part, flags))
QUORLEN_CURL_FORWARD(CURLUcode, curl_url_set,
                     (CURLU * url, CURLUPart what, const char* part, unsigned int flags),
                     (url, what, part, flags))

// The option's number says the type of its one argument, as the library reads it.
extern "C" CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  static decltype(&curl_easy_setopt) const real =
      require<decltype(curl_easy_setopt)>("curl_easy_setopt");
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = real(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = real(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = real(curl, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = real(curl, option, va_arg(args, curl_off_t));
  } else {
    result = real(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

// Every information item is read through a pointer.
extern "C" CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  static decltype(&curl_easy_getinfo) const real =
      require<decltype(curl_easy_getinfo)>("curl_easy_getinfo");
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return real(curl, info, out);
}
