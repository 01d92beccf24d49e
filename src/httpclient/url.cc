/*
 * Wraps libcurl's URL parser: Parse stores one CURLU handle behind a shared pointer, which copies
 * of a Url share and the last one frees, and scheme reads back from it.
 */
#include "httpclient/url.h"

#include <curl/curl.h>

#include "base/text.h"
#include "httpclient/pool.h"

namespace trel::httpclient {

base::Result<Url> Url::Parse(std::string_view text, bool lenient) {
  GlobalInit();
  std::shared_ptr<void> handle(curl_url(), [](void* h) { curl_url_cleanup(static_cast<CURLU*>(h)); });
  if (handle == nullptr) return base::Error("out of memory");
  // curl_url_set reads up to a terminating NUL, which a string_view need not have.
  const std::string copy(text);
  const unsigned flags = lenient ? CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE : 0;
  if (CURLUcode uc = curl_url_set(static_cast<CURLU*>(handle.get()), CURLUPART_URL, copy.c_str(), flags);
      uc != CURLUE_OK) {
    return base::Error(curl_url_strerror(uc));
  }
  Url url;
  url.handle_ = std::move(handle);
  return url;
}

std::string Url::scheme() const {
  if (handle_ == nullptr) return "";
  char* raw = nullptr;
  curl_url_get(static_cast<CURLU*>(handle_.get()), CURLUPART_SCHEME, &raw, 0);
  // The text is copied before curl_free releases it; a failed lookup leaves raw null and gives an
  // empty string.
  std::string scheme = raw != nullptr ? base::ToLowerAscii(raw) : std::string();
  curl_free(raw);
  return scheme;
}

}  // namespace trel::httpclient
