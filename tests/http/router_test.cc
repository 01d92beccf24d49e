/*
 * Runs the router against an in-memory recorder, so no socket is opened. The tests fill a router
 * with handlers that write their own name, pass a request through ServeHTTP, and read from the
 * recorded body which route answered. Together they pin down four rules: how templates match and
 * bind variables, that a refused template still holds its place, that the order of adding decides
 * between matching routes, and that an unclean path is redirected instead of served. CleanPath is
 * also checked directly.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/test_client.h"

namespace trel::http {
namespace {

using testing::FuncHandler;
using testing::ResponseRecorder;
using Vars = std::vector<std::pair<std::string, std::string>>;

// The name is captured by value, so the handler stays valid after this call returns. It never
// calls WriteHeader; the recorder sets the code to 200 on the first Write, and Serve takes that as
// a match.
std::shared_ptr<HttpHandler> Named(std::string name) {
  return std::make_shared<FuncHandler>([name](ResponseWriter& w, HttpRequest&) { (void)w.Write(name); });
}

HttpRequest RequestFor(std::string path, std::string raw_query = "") {
  HttpRequest r;
  r.method = "GET";
  r.path = std::move(path);
  r.raw_query = std::move(raw_query);
  return r;
}

// Which route (by its handler's name) serves a path, and with which variables.
std::pair<std::string, Vars> Serve(Router& router, const std::string& path) {
  HttpRequest r = RequestFor(path);
  ResponseRecorder w;
  router.ServeHTTP(w, r);
  // A reply other than 200 comes back as its code in text with no variables, so a miss reads "404"
  // and a redirect "301".
  if (w.code != 200) return {std::to_string(w.code), {}};
  // The router stores the variables in the request it was given, so they are read after ServeHTTP
  // has run.
  return {w.body, r.path_vars};
}

TEST(RouterTest, MatchesTemplatesAsDocumented) {
  struct Case {
    const char* tmpl;
    bool prefix;
    const char* path;
    bool match;
    Vars vars;
  };
  const Case cases[] = {
      {"/demo", false, "/demo", true, {}},
      {"/demo", false, "/demo/", false, {}},
      {"/demo", false, "/demo2", false, {}},
      // Prefix routes compare plain text: /demo also takes /demo2.
      {"/demo", true, "/demo", true, {}},
      {"/demo", true, "/demo/", true, {}},
      {"/demo", true, "/demo/1", true, {}},
      {"/demo", true, "/demo2", true, {}},
      {"/demo/", true, "/demo", false, {}},
      {"/de.mo", false, "/deXmo", false, {}},  // literal text, not a pattern
      {"/dev/{id}", false, "/dev/42", true, {{"id", "42"}}},
      {"/dev/{id}", false, "/dev/4/2", false, {}},
      {"/dev/{id}", false, "/dev/", false, {}},
      {"/dev/{id}", true, "/dev/4/2", true, {{"id", "4"}}},
      {"/dev/{id}/{tag}", false, "/dev/a/b", true, {{"id", "a"}, {"tag", "b"}}},
      {"/v/{n:[0-9]+}", false, "/v/123", true, {{"n", "123"}}},
      {"/v/{n:[0-9]+}", false, "/v/12a", false, {}},
      {"/v/{n:[0-9]{2}}/x", false, "/v/12/x", true, {{"n", "12"}}},
      // Groups inside a pattern do not shift the variables after it.
      {"/g/{a:(x|y)+}/{b}", false, "/g/xyx/z", true, {{"a", "xyx"}, {"b", "z"}}},
      {"/f/{file:.+}", false, "/f/a/b.txt", true, {{"file", "a/b.txt"}}},
  };
  for (const Case& c : cases) {
    // A new router for each case keeps the routes of earlier cases from answering.
    Router router;
    if (c.prefix) {
      EXPECT_TRUE(router.AddPrefix(c.tmpl, Named("hit"))) << c.tmpl;
    } else {
      EXPECT_TRUE(router.AddExact(c.tmpl, Named("hit"))) << c.tmpl;
    }
    auto [who, vars] = Serve(router, c.path);
    EXPECT_EQ(who, c.match ? "hit" : "404") << c.tmpl << " " << c.path;
    // Variables are compared only on a match, since Serve returns none for a miss.
    if (c.match) {
      EXPECT_EQ(vars, c.vars) << c.tmpl << " " << c.path;
    }
  }
}

TEST(RouterTest, RejectedTemplatesNeverMatch) {
  const char* rejected[] = {
      "device/data",   // no leading slash
      "",              //
      "/a/{id",        // unbalanced
      "/a/id}",        //
      "/a/{}",         // no name
      "/a/{:[0-9]+}",  //
      "/a/{id:}",      // no pattern
      "/a/{id}/{id}",  // name used twice
      "/a/{id:(}",     // pattern RE2 refuses
  };
  for (const char* tmpl : rejected) {
    Router router;
    EXPECT_FALSE(router.AddPrefix(tmpl, Named("bad"))) << tmpl;
    EXPECT_TRUE(router.AddPrefix("/", Named("fallback")));
    // The refused route still counts: one refused plus the fallback makes 2.
    EXPECT_EQ(router.size(), 2u);
    // Whatever the rejected template would have matched goes to the next route.
    for (const char* path : {"/a/1", "/a/1/1", "/a/id}", "/device/data"}) {
      EXPECT_EQ(Serve(router, path).first, "fallback") << tmpl << " " << path;
    }
  }
}

TEST(RouterTest, FirstAddedRouteWins) {
  Router router;
  router.AddExact("/same", Named("first"));
  router.AddExact("/same", Named("second"));
  // "/same" also begins with "/s", so all three routes could take it and only the order of adding
  // decides. "/sx" fits the prefix route alone.
  router.AddPrefix("/s", Named("prefix"));
  EXPECT_EQ(Serve(router, "/same").first, "first");
  EXPECT_EQ(Serve(router, "/sx").first, "prefix");
}

TEST(RouterTest, NoMatchAnswers404PlainText) {
  Router router;
  router.AddExact("/a", Named("a"));
  HttpRequest r = RequestFor("/b");
  ResponseRecorder w;
  router.ServeHTTP(w, r);
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.body, "404 page not found");
  EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(RouterTest, UncleanPathsRedirectToCleanForm) {
  struct Case {
    const char* path;
    const char* query;
    const char* location;
  };
  const Case cases[] = {
      {"/a//b", "", "/a/b"},
      {"//a", "x=1&y=2", "/a?x=1&y=2"},
      {"/a/./b/", "", "/a/b/"},
      {"/a/b/../c", "", "/a/c"},
      {"/../a", "", "/a"},
      {"/a/..", "", "/"},
      {"/a//", "", "/a/"},
      {"/a b//c", "", "/a%20b/c"},  // Location is sent encoded
  };
  Router router;
  // This route takes any clean path, so a 301 below shows that the path check comes before the
  // route's handler.
  router.AddPrefix("/", Named("any"));
  for (const Case& c : cases) {
    HttpRequest r = RequestFor(c.path, c.query);
    ResponseRecorder w;
    router.ServeHTTP(w, r);
    EXPECT_EQ(w.code, 301) << c.path;
    // The query is carried over unchanged: "//a" with "x=1&y=2" gives "/a?x=1&y=2".
    EXPECT_EQ(w.header.Get("Location"), c.location) << c.path;
    EXPECT_EQ(w.body, "") << c.path;
  }
  // Clean paths, trailing slash included, are served as they are.
  for (const char* path : {"/", "/a", "/a/", "/a/b.c/.d", "/a...b"}) {
    // A redirect would show here as "301" instead of "any".
    EXPECT_EQ(Serve(router, path).first, "any") << path;
  }
}

TEST(RouterTest, CleanPathFollowsPathCleaningRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},          {"/", "/"},          {"a/b", "/a/b"},         {"/a/b/", "/a/b/"},
      {"/a/./", "/a/"},   {"/a/b/..", "/a"},   {"/a/b/../", "/a/"},     {"/../../x", "/x"},
      {"/a/./././b", "/a/b"}, {"/abc/../def", "/def"}, {"///", "/"}, {"/..a/b", "/..a/b"},
  };
  // A trailing slash survives cleaning and ".." does not add one: "/a/b/../" gives "/a/", but
  // "/a/b/.." gives "/a".
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace trel::http
