/*
 * Compiles route templates as they are added and later dispatches requests against them in that
 * order. Add turns a template into a Route, either plain text or one RE2 pattern, and keeps it
 * even when it is rejected. ServeHTTP first answers an unclean path with a redirect, then asks
 * Match for a handler, and replies 404 itself when there is none. Match also writes the path
 * variables into the request, so the handler finds them filled in. Serving changes nothing in the
 * routes, which is what lets threads share them.
 */
#include "http/router.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

namespace trel::http {

struct Router::Route {
  std::string tmpl;
  bool prefix = false;
  bool valid = false;
  // Without variables the template is compared as text; otherwise `re`
  // holds the whole template with one group per variable.
  std::unique_ptr<re2::RE2> re;
  std::string literal_head;  // text before the first variable: a cheap pre-check
  std::vector<std::string> var_names;
  std::vector<int> var_groups;  // submatch index of each variable
  int groups = 0;               // capturing groups in `re`
  std::shared_ptr<HttpHandler> handler;
};

namespace {

constexpr std::string_view kDefaultVarPattern = "[^/]+";

// Error logging is off because a bad pattern is reported through ok() and ends as a rejected
// template.
re2::RE2::Options PatternOptions() {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  return opts;
}

// Splits the template into literal text and variables; false when rejected.
bool CompileTemplate(std::string_view tmpl, Router::Route* route) {
  if (tmpl.empty() || tmpl.front() != '/') return false;

  // Outermost brace pairs; braces may nest inside a pattern ("{n:[0-9]{2}}").
  std::vector<std::pair<std::size_t, std::size_t>> vars;  // [open, close]
  // Only level 0 opens and closes a variable. In "/v/{n:[0-9]{2}}" the inner braces move the level
  // from 1 to 2 and back, which leaves the single pair (3, 14). A "}" with nothing open takes the
  // level to -1 and rejects the template.
  int level = 0;
  std::size_t open = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{') {
      if (level++ == 0) open = i;
    } else if (tmpl[i] == '}') {
      if (--level == 0) {
        vars.emplace_back(open, i);
      } else if (level < 0) {
        return false;
      }
    }
  }
  if (level != 0) return false;
  // Leaves `re` null, which is how Match knows to compare text.
  if (vars.empty()) return true;
  route->literal_head.assign(tmpl.substr(0, vars.front().first));

  std::string pattern;
  std::size_t literal_start = 0;
  // Numbering starts at 1 because submatch 0 is the whole match. For "/{a:(x|y)}/{b}", a gets
  // group 1, its own inner group is 2, and b gets 3.
  int group = 1;
  for (const auto& [start, end] : vars) {
    pattern += re2::RE2::QuoteMeta(tmpl.substr(literal_start, start - literal_start));
    std::string_view inner = tmpl.substr(start + 1, end - start - 1);
    // The first colon ends the name, so a pattern may contain further colons.
    std::size_t colon = inner.find(':');
    std::string_view name = inner.substr(0, colon);
    std::string_view var_pattern = colon == std::string_view::npos ? kDefaultVarPattern : inner.substr(colon + 1);
    if (name.empty() || var_pattern.empty()) return false;
    if (std::find(route->var_names.begin(), route->var_names.end(), name) != route->var_names.end()) return false;
    // Groups inside a variable's own pattern shift the index of later ones.
    re2::RE2 alone(var_pattern, PatternOptions());
    if (!alone.ok()) return false;
    route->var_names.emplace_back(name);
    route->var_groups.push_back(group);
    group += 1 + alone.NumberOfCapturingGroups();
    pattern += '(';
    pattern += var_pattern;
    pattern += ')';
    literal_start = end + 1;
  }
  pattern += re2::RE2::QuoteMeta(tmpl.substr(literal_start));

  route->re = std::make_unique<re2::RE2>(pattern, PatternOptions());
  if (!route->re->ok()) return false;
  route->groups = route->re->NumberOfCapturingGroups();
  // The indices in `var_groups` hold only if the joined pattern has exactly the groups counted
  // piece by piece; a template where they differ is rejected.
  return route->groups == group - 1;
}

}  // namespace

namespace {

// Cheap test for the common case, so clean paths cost no allocation.
bool IsCleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  std::size_t i = 1;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    // An empty segment is allowed at the very end, where it stands for the trailing slash: "/a/"
    // passes and "/a//b" does not.
    if (seg.empty()) return j == p.size();
    if (seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Rooted form of Go's path.Clean, then the trailing slash put back.
  std::string out;
  out.reserve(p.size() + 1);
  out += '/';
  const std::size_t n = p.size();
  std::size_t r = p.front() == '/' ? 1 : 0;
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      // Reading p[r + 1] above stays in range because a dot at the end of the path was taken by
      // the branch before. ".." drops the last segment with its slash: "/a/b" shrinks to "/a/" and
      // then "/a". At the root nothing is dropped, so a path cannot climb above "/".
      r += 2;
      if (out.size() > 1) {
        out.pop_back();
        while (out.size() > 1 && out.back() != '/') out.pop_back();
        if (out.size() > 1) out.pop_back();
      }
    } else {
      if (out.size() != 1) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (p.back() == '/' && out != "/") out += '/';
  return out;
}

// Defined here because destroying the routes needs the complete Route type, which the header only
// declares.
Router::Router() = default;
Router::~Router() = default;

bool Router::AddExact(std::string_view tmpl, std::shared_ptr<HttpHandler> handler) {
  return Add(tmpl, false, std::move(handler));
}

bool Router::AddPrefix(std::string_view tmpl, std::shared_ptr<HttpHandler> handler) {
  return Add(tmpl, true, std::move(handler));
}

bool Router::Add(std::string_view tmpl, bool prefix, std::shared_ptr<HttpHandler> handler) {
  auto route = std::make_unique<Route>();
  route->tmpl.assign(tmpl);
  route->prefix = prefix;
  route->handler = std::move(handler);
  route->valid = CompileTemplate(tmpl, route.get());
  if (!route->valid) {
    route->re.reset();
    route->var_names.clear();
    route->var_groups.clear();
  }
  // Read before the move below, after which `route` is null.
  bool valid = route->valid;
  routes_.push_back(std::move(route));
  return valid;
}

// The returned pointer is owned by its route and stays valid as long as the router does. Without a
// match, `path_vars` is left as it was.
HttpHandler* Router::Match(HttpRequest& r) const {
  const std::string_view path = r.path;
  for (const auto& route : routes_) {
    if (!route->valid) continue;
    if (!route->re) {
      bool hit = route->prefix ? path.starts_with(route->tmpl) : path == route->tmpl;
      if (!hit) continue;
      r.path_vars.clear();
      return route->handler.get();
    }
    if (!path.starts_with(route->literal_head)) continue;
    // One more than the groups, for the whole match in slot 0. Up to 15 groups fit the array on
    // the stack; larger patterns use the vector.
    const int n = route->groups + 1;
    std::array<re2::StringPiece, 16> small;
    std::vector<re2::StringPiece> large;
    re2::StringPiece* sub = small.data();
    if (n > static_cast<int>(small.size())) {
      large.resize(n);
      sub = large.data();
    }
    auto anchor = route->prefix ? re2::RE2::ANCHOR_START : re2::RE2::ANCHOR_BOTH;
    if (!route->re->Match(re2::StringPiece(path.data(), path.size()), 0, path.size(), anchor, sub, n)) continue;
    r.path_vars.clear();
    for (std::size_t i = 0; i < route->var_names.size(); ++i) {
      const re2::StringPiece& m = sub[route->var_groups[i]];
      // Copied, since the submatches are views into `r.path`.
      r.path_vars.emplace_back(route->var_names[i], std::string(m.data(), m.size()));
    }
    return route->handler.get();
  }
  return nullptr;
}

void Router::ServeHTTP(ResponseWriter& w, HttpRequest& r) {
  if (r.path != "*" && !IsCleanPath(r.path)) {
    std::string clean = CleanPath(r.path);
    if (clean != r.path) {
      // `r.path` is decoded, so it is escaped again for the header; `raw_query` is still as the
      // client sent it and is appended unchanged.
      std::string location = EscapePath(clean);
      if (!r.raw_query.empty()) {
        location += '?';
        location += r.raw_query;
      }
      w.Header().Set("Location", location);
      (void)w.WriteHeader(301);
      return;
    }
  }
  if (HttpHandler* h = Match(r)) {
    h->ServeHTTP(w, r);
    return;
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  (void)w.WriteHeader(404);
  (void)w.Write(kNotFoundBody);
}

}  // namespace trel::http
