// HTTP request and reply as the server (listener.h) hands them to handlers.
//
// The listener (listener.h) reads one request at a time from a
// connection into an `HttpRequest`, lets the router (router.h) pick a
// handler, and gives that handler a `ResponseWriter` for its reply:
//
//   void ServeHTTP(ResponseWriter& w, HttpRequest& r) override {
//     w.Header().Set("Content-Type", "application/json");
//     w.WriteHeader(201);
//     if (auto st = w.Write(R"({"ok":true})"); !st.ok()) { ... peer gone ... }
//   }
//
// A handler that writes nothing produces status 200 with an empty body.
// A reply without a Content-Type gets one sniffed from the first bytes of
// the body (content_type.h).
//
// Lifetime and threads: a request and its writer belong to the connection
// thread that calls the handler and are valid only during that call; the
// listener reuses their buffers for the next request of the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace trel::http {

// Whether `c` may appear in an HTTP token (header and cookie names, methods).
constexpr bool IsTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// "content-type" -> "Content-Type": the first letter and every letter after
// a hyphen upper case, the others lower case. A name holding a byte that may
// not appear in a header name (blank, colon...) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
void CanonicalizeHeaderKey(std::string& name);

// An ordered list of header fields under canonical names; a name may occur
// several times (one entry per value). Clearing keeps the storage, so a list
// reused for every request of a connection stops allocating after the first.
class HttpHeader {
 public:
  struct Entry {
    std::string name;
    std::string value;
  };

  // Appends a value under the canonical form of `name`.
  void Add(std::string_view name, std::string_view value);
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string_view value);
  // Removes every value of `name`.
  void Del(std::string_view name);
  // The first value of `name` (any letter case), or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;

  std::span<const Entry> entries() const { return {entries_.data(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void Clear() { size_ = 0; }
  // Bytes of storage the list keeps, for entries in use or not.
  std::size_t storage() const;
  // Clears the list and gives back its storage.
  void Release();

 private:
  // Appends an entry whose name is already canonical.
  Entry& Append(std::string_view canonical_name, std::string_view value);

  std::vector<Entry> entries_;  // [0, size_) are live; the rest keep capacity
  std::size_t size_ = 0;
};

// One request, read whole (the body included) before the handler runs.
struct HttpRequest {
  std::string method;     // as sent ("GET", "post", ...)
  std::string target;     // request target as received ("/a%20b?x=1")
  std::string scheme;     // absolute-form targets only ("http"), else empty
  std::string host;       // authority of an absolute-form target, else the Host header
  std::string raw_path;   // path part of the target, still percent-encoded
  std::string path;       // decoded path; what the router matches
  std::string raw_query;  // text after "?", undecoded; empty if none
  int version = 11;       // 10 for HTTP/1.0, 11 for HTTP/1.1
  HttpHeader headers;     // every field as received, names canonical, Host included
  std::string remote_addr;  // peer as "host:port" ("[::1]:5000" for IPv6)
  std::string body;         // the whole body (de-chunked)
  std::optional<uint64_t> content_length;  // declared Content-Length, if any
  bool chunked = false;                    // body came with chunked transfer coding
  // Variables of the matched route template, in template order; set by the router.
  std::vector<std::pair<std::string, std::string>> path_vars;
  // What the request counts under in the listener's metrics (a table's id),
  // set by the handler that takes it; the text must outlive the reply
  // (a handler's own member does). Empty until then.
  std::string_view metrics_label;
  // Base context of the server (deadline-free; carries no cancellation).
  const base::Context* context = nullptr;

  std::string_view proto() const { return version == 10 ? "HTTP/1.0" : "HTTP/1.1"; }
  // The target re-encoded: scheme and host for absolute targets, the escaped
  // path, and "?" with the raw query when there is one.
  std::string URL() const;
};

// Query parameters: name -> values in order, decoded ("+" as blank). Pairs
// that do not decode (bad escapes, a ';') are left out.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw_query);

// Percent-decoding of a path ("+" stays "+"); false on a malformed escape.
bool UnescapePath(std::string_view in, std::string& out);
// Percent-encoding of a decoded path for use in a target or a Location header.
std::string EscapePath(std::string_view path);

// The reason phrase of a status ("Not Found"), or empty for an unknown one.
std::string_view StatusText(int status);

class ResponseWriter;

// A reply its handler finishes after it has returned (ResponseWriter::Defer),
// from any thread: when what the reply depends on completes elsewhere, the
// handler's thread need not wait for it.
class DeferredReply {
 public:
  virtual ~DeferredReply() = default;
  // Makes the reply: `write` runs once, on one of the server's threads,
  // with the request's writer, as the handler would have written to it;
  // then the reply goes out. Later calls do nothing. An object destroyed
  // without a Finish answers 500.
  virtual void Finish(std::function<void(ResponseWriter&)> write) = 0;
};

// What a handler writes its reply through. Headers must be set before the
// status is written; the first Write writes status 200 if none was written.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The reply's headers; changes after WriteHeader have no effect.
  virtual HttpHeader& Header() = 0;
  // Sets the status. Only the first call counts. Codes outside 100..999
  // are refused (nothing is written).
  virtual base::Status WriteHeader(int status) = 0;
  // Appends body bytes. Fails when the peer is gone or the status allows
  // no body (1xx, 204, 304).
  virtual base::Status Write(std::string_view data) = 0;
  // Lets the handler return before its reply is made: the reply is what
  // the returned object's Finish writes, and the connection waits for it
  // (its next request is not read meanwhile). Null when this writer cannot
  // wait so: the handler then replies before it returns. Called at most
  // once per request; the request itself is not kept for the reply, and
  // nothing else may be written to this writer after the call.
  virtual std::shared_ptr<DeferredReply> Defer() { return nullptr; }
};

// Anything that answers requests: the router, a table's handler.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Called on one of the server's threads, which serves other connections
  // too: a wait for something outside the process belongs in a
  // base::BlockingScope (see listener.h). An exception ends the
  // request: the connection is closed without a reply.
  virtual void ServeHTTP(ResponseWriter& w, HttpRequest& r) = 0;
};

}  // namespace trel::http
