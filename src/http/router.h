// The route table of an HTTP server.
//
// Routes are tried in the order they were added; the first that matches the
// decoded request path takes the request. The method plays no part.
//
//   Router router;
//   router.AddExact("/api/dev/{id}", handler);   // one segment
//   router.AddPrefix("/api/raw", other);         // also /raw2, /raw/x
//   router.AddExact("/v/{n:[0-9]+}", third);     // RE2 pattern
//
// Templates: "{name}" matches one path segment (no slash), "{name:pattern}"
// matches the RE2 pattern; everything else is literal text. A template that
// does not begin with "/", has unbalanced braces, a variable without a name,
// a name used twice or a pattern RE2 refuses is kept but never matches.
// Templates without variables are compared as plain text, without regex.
//
// Before matching, a path that is not in clean form (repeated slashes, "." or
// ".." segments) is answered 301 with the cleaned path (query kept, trailing
// slash kept). No match: 404 "404 page not found" (text/plain).
//
// Threads: routes are added before serving starts; afterwards ServeHTTP may
// be called from any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace re2 {
class RE2;
}

namespace trel::http {

// The body of the reply to a request that matches no route.
inline constexpr std::string_view kNotFoundBody = "404 page not found";

// The clean form of a request path: leading "/", no empty, "." or ".."
// segments, a trailing slash kept (except for the root).
std::string CleanPath(std::string_view path);

class Router final : public HttpHandler {
 public:
  Router();
  ~Router() override;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route matching the whole path. Returns false (and keeps a route
  // that never matches) when the template is rejected.
  bool AddExact(std::string_view tmpl, std::shared_ptr<HttpHandler> handler);
  // Adds a route matching every path that begins with the template.
  bool AddPrefix(std::string_view tmpl, std::shared_ptr<HttpHandler> handler);

  // The handler of the first matching route, with the request's path
  // variables filled in; nullptr when nothing matches.
  HttpHandler* Match(HttpRequest& r) const;

  // Redirects unclean paths, dispatches, or answers 404.
  void ServeHTTP(ResponseWriter& w, HttpRequest& r) override;

  std::size_t size() const { return routes_.size(); }

  struct Route;  // opaque: one compiled template

 private:
  bool Add(std::string_view tmpl, bool prefix, std::shared_ptr<HttpHandler> handler);

  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace trel::http
