/*
 * Loads libcurl at run time with dlopen, binds each entry point the client needs into one static
 * table, and runs curl_global_init. loadCurl runs this under std::call_once and keeps the Result,
 * so every caller gets the same table pointer or the same error, whichever came first. curlTable
 * hands out the same table without loading anything, so it may only be used after loadCurl has
 * returned success.
 */
#include "cloud/s3/curl_api.hpp"

#include <dlfcn.h>

#include <mutex>
#include <optional>

#include "base/format.hpp"

namespace kelmor::cloud::s3 {

namespace {

// The run-time name of the library that Debian's libcurl4-openssl-dev builds against.
constexpr const char* kCurlLibrary = "libcurl.so.4";

// Static storage filled in place, so the pointer load returns stays valid for the life of the
// process.
CurlApi table;

base::Result<const CurlApi*> load() {
  // Kept open for the life of the process: handles and callbacks may outlive any owner.
  void* lib = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  // With RTLD_NOW every symbol is resolved here, so a broken library fails at this point and not
  // at the first call.
  if (!lib) {
    const char* why = ::dlerror();
    return base::fail(base::Errorf("cloud: cannot load %s: %s", std::string(kCurlLibrary),
                                   std::string(why ? why : "unknown error")));
  }
  CurlApi& api = table;
  // Holds only the first missing symbol, so the error names one symbol even when several are
  // absent.
  std::optional<std::string> missing;
  // Every slot is still assigned (null when absent); each slot's own pointer type is the target of
  // the cast, so one lambda serves every signature.
  auto bind = [&](auto& slot, const char* name) {
    void* sym = ::dlsym(lib, name);
    if (!sym && !missing) missing = name;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
  };
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.easy_reset, "curl_easy_reset");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_perform, "curl_easy_perform");
  bind(api.easy_getinfo, "curl_easy_getinfo");
  bind(api.easy_strerror, "curl_easy_strerror");
  bind(api.easy_pause, "curl_easy_pause");
  bind(api.share_init, "curl_share_init");
  bind(api.share_setopt, "curl_share_setopt");
  bind(api.share_cleanup, "curl_share_cleanup");
  bind(api.slist_append, "curl_slist_append");
  bind(api.slist_free_all, "curl_slist_free_all");
  bind(api.multi_init, "curl_multi_init");
  bind(api.multi_add_handle, "curl_multi_add_handle");
  bind(api.multi_remove_handle, "curl_multi_remove_handle");
  bind(api.multi_cleanup, "curl_multi_cleanup");
  bind(api.multi_perform, "curl_multi_perform");
  bind(api.multi_info_read, "curl_multi_info_read");
  bind(api.multi_poll, "curl_multi_poll");
  bind(api.multi_strerror, "curl_multi_strerror");
  // Needed only once, here, so it is bound into a local and not kept in the table.
  CURLcode (*globalInit)(long) = nullptr;
  bind(globalInit, "curl_global_init");
  // Checked before globalInit is called, because a missing curl_global_init leaves that pointer
  // null.
  if (missing)
    return base::fail(base::Errorf("cloud: %s lacks %s", std::string(kCurlLibrary), *missing));
  if (CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return base::fail(base::Errorf("cloud: cannot initialise libcurl: %s",
                                   std::string(api.easy_strerror(rc))));
  return &api;
}

}  // namespace

const CurlApi& curlTable() { return table; }

base::Result<const CurlApi*> loadCurl() {
  static std::once_flag once;
  static std::optional<base::Result<const CurlApi*>> loaded;
  // load runs at most once even when several threads make clients together; later calls copy the
  // stored Result.
  std::call_once(once, [] { loaded = load(); });
  return *loaded;
}

}  // namespace kelmor::cloud::s3
