// A URL as the HTTP client sends it, parsed once by libcurl's URL parser so
// that a caller can check it (its scheme, say) before the request goes out.
//
//   ASSIGN_OR_RETURN(httpclient::Url url, httpclient::Url::Parse(text, /*lenient=*/true));
//   if (url.scheme() != "https") ...
//
// A Url is a cheap handle to an immutable parse: copy it freely, read it
// from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trel::httpclient {

class Url {
 public:
  // No URL: a request with it fails.
  Url() = default;

  // Parses `text`. Lenient parsing takes what a person writes: blanks and
  // bytes beyond ASCII go out percent-encoded (what is encoded already
  // stays as it is) and a scheme libcurl does not know still parses, so the
  // caller can name it. The error is libcurl's reason ("Port number was
  // not a decimal number between 0 and 65535").
  static base::Result<Url> Parse(std::string_view text, bool lenient = false);

  // The scheme in lower case ("http"); empty without a URL.
  std::string scheme() const;
  bool empty() const { return handle_ == nullptr; }
  // The CURLU handle, for the pool.
  void* handle() const { return handle_.get(); }

 private:
  std::shared_ptr<void> handle_;
};

}  // namespace trel::httpclient
