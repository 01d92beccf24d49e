// Pure pieces of the HTTP layer: content sniffing, query and header forms.
#include "http/message.h"

#include <gtest/gtest.h>

#include <string>

#include "http/content_type.h"

namespace trel::http {
namespace {

using namespace std::string_literals;

TEST(DetectContentTypeTest, RecognisesCommonSignatures) {
  // Bodies with a NUL inside need the `s` suffix, since a plain literal would end at the first NUL
  // when made a string. A literal is split after an escape where the next letter is a hex digit:
  // "\x18ftyp" would read the f as part of the number.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"temperature": 21.5})", "text/plain; charset=utf-8"},
      {"[1,2,3]", "text/plain; charset=utf-8"},
      {"ok", "text/plain; charset=utf-8"},
      {"温度 21.5", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html></html>", "text/html; charset=utf-8"},
      {"<HTML><body>", "text/html; charset=utf-8"},
      {"<p>para</p>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // not a tag that marks HTML
      {"\n<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"%PDF-1.7 ...", "application/pdf"},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x01\0\x01\0"s, "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"\x1F\x8B\x08\0\0\0"s, "application/x-gzip"},
      {"\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s, "video/mp4"},
      {"\xEF\xBB\xBFhello"s, "text/plain; charset=utf-8"},
      {"\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
      {"\x01\x02\x03\x04" "binary"s, "application/octet-stream"},
      {"text with a NUL \0 byte"s, "application/octet-stream"},
  };
  for (const auto& [body, type] : cases) EXPECT_EQ(DetectContentType(body), type) << body;
}

TEST(DetectContentTypeTest, LooksAtTheFirst512BytesOnly) {
  // The a's fill indices 0 to 511, so the control byte at index 512 is the first one outside the
  // window; inside it, such a byte gives application/octet-stream, as in the table above.
  std::string body(512, 'a');
  body += '\x01';
  EXPECT_EQ(DetectContentType(body), "text/plain; charset=utf-8");
}

TEST(ParseQueryTest, DecodesPairsAndDropsMalformedOnes) {
  // Split at '&', "bad=%zz" goes for its broken escape, "semi=1;2" for its semicolon, and the
  // empty piece in "&&" adds nothing. "=v" stays under an empty name, and "flag" gets one empty
  // value.
  auto q = ParseQuery("a=1&a=2&b=x+y%21&bad=%zz&semi=1;2&&=v&flag&c%20d=e");
  std::map<std::string, std::vector<std::string>> want{
      {"a", {"1", "2"}}, {"b", {"x y!"}}, {"", {"v"}}, {"flag", {""}}, {"c d", {"e"}}};
  // Comparing whole maps also proves that a dropped pair leaves no key behind.
  EXPECT_EQ(q, want);
  EXPECT_TRUE(ParseQuery("").empty());
}

TEST(HttpHeaderTest, KeepsRepeatedValuesUnderCanonicalNames) {
  HttpHeader h;
  h.Add("x-trace-id", "1");
  h.Add("X-TRACE-ID", "2");
  h.Add("content-type", "a");
  EXPECT_EQ(h.Values("X-Trace-Id"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.entries()[0].name, "X-Trace-Id");
  // Set replaces the "a" added above, where Add would have kept both values.
  h.Set("Content-Type", "b");
  EXPECT_EQ(h.Values("content-type"), (std::vector<std::string>{"b"}));
  h.Del("x-trace-id");
  // Del takes both trace values with it, whatever the case of the name, so Content-Type alone is
  // left.
  EXPECT_EQ(h.size(), 1u);
  h.Clear();
  EXPECT_FALSE(h.Get("Content-Type").has_value());
  // A name that is not a token stays as written.
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  EXPECT_EQ(CanonicalHeaderKey("www-authenticate"), "Www-Authenticate");
}

TEST(HttpRequestTest, UrlReencodesTheTarget) {
  struct Case {
    const char* scheme;
    const char* host;
    const char* target;
    // Kept beside the decoded path because decoding loses information: "/a%2fb" decodes to "/a/b",
    // from which the escaped slash could not be restored.
    const char* raw_path;
    const char* path;
    // Empty for "/a%2fb" and "/a?" alike; of these fields only the target tells them apart, and
    // the URL must keep the bare '?'.
    const char* raw_query;
    const char* url;
  };
  const Case cases[] = {
      {"", "", "/a%20b?x=1", "/a%20b", "/a b", "x=1", "/a%20b?x=1"},
      {"", "", "/a%2fb", "/a%2fb", "/a/b", "", "/a%2fb"},
      {"", "", "/\xC3\xA4", "/\xC3\xA4", "/\xC3\xA4", "", "/%C3%A4"},
      {"", "", "/a?", "/a", "/a", "", "/a?"},
      {"http", "h:1", "http://h:1/p?q", "/p", "/p", "q", "http://h:1/p?q"},
  };
  for (const Case& c : cases) {
    // The fields are filled by hand, without the parser, so a failure here points at URL() itself.
    HttpRequest r;
    r.scheme = c.scheme;
    r.host = c.host;
    r.target = c.target;
    r.raw_path = c.raw_path;
    r.path = c.path;
    r.raw_query = c.raw_query;
    EXPECT_EQ(r.URL(), c.url) << c.target;
  }
}

}  // namespace
}  // namespace trel::http
