#pragma once
// libcurl, loaded when the first S3 client is made. Most commands never talk to a store,
// and linking libcurl would make every one of them (even --version) load it and the
// thirty-odd libraries it depends on (TLS, LDAP, Kerberos, SSH, IDN...) at start-up.

#include <curl/curl.h>

#include "base/error.hpp"

namespace kelmor::cloud::s3 {

// The libcurl entry points the client uses; the variadic ones take the same arguments
// as their libcurl namesakes (long, pointer or curl_off_t, as each option requires).
struct CurlApi {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLcode (*easy_pause)(CURL*, int);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  const char* (*multi_strerror)(CURLMcode);
};

// Loads and initialises libcurl once per process; later calls return the same table (or
// the same error). Thread-safe.
base::Result<const CurlApi*> loadCurl();
// The table loadCurl filled; only valid once it succeeded.
const CurlApi& curlTable();

}  // namespace kelmor::cloud::s3
