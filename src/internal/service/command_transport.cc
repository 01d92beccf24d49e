#include "internal/service/command_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "http/message.h"
#include "internal/ingest/redact.h"

namespace trel::internal::service {

namespace {

// Idle transfer handles kept for their connections.
constexpr size_t kIdleHandles = 8;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "POST" -> "Post", as the error texts of HTTP clients name the operation.
std::string Operation(std::string_view method) {
  std::string op = base::ToLowerAscii(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 32);
  return op;
}

bool ValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return http::IsTokenByte(c); });
}

// No control characters but the tab: a line break would end the field and
// let the value write fields (or a request) of its own.
bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// What the callbacks of one transfer collect.
struct Exchange {
  const CommandLimits* limits;
  const base::Context* ctx;
  CommandResponse resp;
  bool interim = false;      // the head being read is a 1xx answer's
  bool head_done = false;    // a final answer's head arrived
  int64_t header_bytes = 0;  // all head lines so far
  int64_t fields = 0;        // fields of the current head
  std::string last_name;     // for folded continuation lines
  bool over_headers = false;
  bool over_fields = false;
  bool over_body = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto& ex = *static_cast<Exchange*>(p);
  const size_t len = size * n;
  ex.header_bytes += static_cast<int64_t>(len);
  if (ex.limits->max_header_bytes > 0 && ex.header_bytes > ex.limits->max_header_bytes) {
    ex.over_headers = true;
    return 0;
  }
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new head: an interim answer's fields are not the final answer's.
    size_t sp = line.find(' ');
    int code = 0;
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      for (size_t i = sp + 1; i < sp + 4; ++i) code = code * 10 + (line[i] - '0');
    }
    ex.interim = code >= 100 && code < 200;
    ex.resp.headers.clear();
    ex.fields = 0;
    ex.last_name.clear();
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    if (!ex.interim) ex.head_done = true;
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous field's value.
    auto it = ex.resp.headers.find(ex.last_name);
    if (it != ex.resp.headers.end() && !it->second.empty()) {
      it->second.back() += ' ';
      it->second.back() += TrimBlanks(line);
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  if (++ex.fields > ex.limits->max_headers && ex.limits->max_headers > 0) {
    ex.over_fields = true;
    return 0;
  }
  std::string name = http::CanonicalHeaderKey(TrimBlanks(line.substr(0, colon)));
  ex.resp.headers[name].emplace_back(TrimBlanks(line.substr(colon + 1)));
  ex.last_name = std::move(name);
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto& ex = *static_cast<Exchange*>(p);
  const size_t len = size * n;
  const int64_t limit = ex.limits->max_response_bytes;
  if (limit > 0 && static_cast<int64_t>(ex.resp.body.size() + len) > limit) {
    ex.over_body = true;
    return 0;
  }
  ex.resp.body.append(data, len);
  return len;
}

int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(p)->ctx->Done() ? 1 : 0;
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

base::Result<CommandLimits> ReadCommandLimits(const config::Store& store) {
  CommandLimits limits;
  base::Status result = base::Ok();
  base::ForEachField<CommandLimits>([&](const auto& field) {
    if (!result.ok()) return;
    const std::string key = "server.command." + std::string(field.json);
    if (base::Status st = store.Decode(key, limits.*(field.ptr)); !st.ok()) {
      result = base::Errorf("%s: %s", key, st.error().message());
    }
  });
  RETURN_IF_ERROR(result);
  return limits;
}

CommandTransport::CommandTransport(CommandLimits limits) : limits_(limits) {
  GlobalInit();
  share_ = curl_share_init();
  if (share_ != nullptr) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CommandTransport::LockShared);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CommandTransport::UnlockShared);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    // Connections are not shared: libcurl does not support using shared
    // connections from concurrent threads. Each handle keeps its own.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
}

CommandTransport::~CommandTransport() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void CommandTransport::LockShared(void*, int data, int, void* self) {
  auto* t = static_cast<CommandTransport*>(self);
  t->share_locks_[static_cast<size_t>(data) % t->share_locks_.size()].lock();
}

void CommandTransport::UnlockShared(void*, int data, void* self) {
  auto* t = static_cast<CommandTransport*>(self);
  t->share_locks_[static_cast<size_t>(data) % t->share_locks_.size()].unlock();
}

void* CommandTransport::TakeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void CommandTransport::GiveHandle(void* handle) {
  curl_easy_reset(static_cast<CURL*>(handle));  // options only: its connections stay open
  std::lock_guard lock(mu_);
  if (idle_.size() >= kIdleHandles) {
    curl_easy_cleanup(static_cast<CURL*>(handle));
    return;
  }
  idle_.push_back(handle);
}

base::Result<CommandResponse> CommandTransport::RoundTrip(const base::Context& ctx, const Request& req) {
  const std::string op = Operation(req.method);
  // Errors are logged and reported: a password in the URL stays out of them.
  const std::string shown_url = ingest::UrlForLog(req.url);
  auto failed = [&](std::string_view reason) {
    return base::Errorf("请求失败, %+v", base::Errorf("%s %q: %s", op, shown_url, std::string(reason)));
  };

  UrlHandle url;
  if (url.h == nullptr) return base::Errorf("构建指令请求失败, %+v", base::Error("out of memory"));
  const std::string url_text(req.url);
  // Blanks and bytes beyond ASCII (a device name in the path) go out
  // percent-encoded; what is encoded already stays as it is.
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;
  if (CURLUcode uc = curl_url_set(url.h, CURLUPART_URL, url_text.c_str(), flags); uc != CURLUE_OK) {
    return base::Errorf("构建指令请求失败, %+v",
                        base::Errorf("parse %q: %s", shown_url, std::string(curl_url_strerror(uc))));
  }
  char* scheme_raw = nullptr;
  curl_url_get(url.h, CURLUPART_SCHEME, &scheme_raw, 0);
  std::string scheme = scheme_raw != nullptr ? base::ToLowerAscii(scheme_raw) : std::string();
  curl_free(scheme_raw);
  if (scheme != "http" && scheme != "https") return failed(base::Sprintf("unsupported protocol scheme %q", scheme));

  HeaderList headers;
  bool has_content_type = false;
  bool has_expect = false;
  if (req.headers != nullptr) {
    for (const auto& [name, values] : *req.headers) {
      if (!ValidHeaderName(name)) return failed(base::Sprintf("net/http: invalid header field name %q", name));
      for (const std::string& v : values) {
        if (!ValidHeaderValue(v)) return failed(base::Sprintf("net/http: invalid header field value for %q", name));
      }
      if (values.empty()) continue;
      if (base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Transfer-Encoding")) continue;
      has_content_type = has_content_type || base::EqualFold(name, "Content-Type");
      has_expect = has_expect || base::EqualFold(name, "Expect");
      for (const std::string& v : values) {
        // "Name;" is libcurl's way to send a field with an empty value.
        if (!headers.Append(v.empty() ? name + ";" : name + ": " + v)) return failed("out of memory");
      }
    }
  }
  // "Name:" removes a field libcurl would add by itself.
  if (!has_content_type && !headers.Append("Content-Type:")) return failed("out of memory");
  if (!has_expect && !headers.Append("Expect:")) return failed("out of memory");

  auto limit = std::max(req.timeout, std::chrono::milliseconds(1));
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Clock::now());
    limit = std::clamp(left, std::chrono::milliseconds(1), limit);
  }

  CURL* h = static_cast<CURL*>(TakeHandle());
  if (h == nullptr) return failed("out of memory");
  Exchange ex{.limits = &limits_, .ctx = &ctx};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_SHARE, share_);
  curl_easy_setopt(h, CURLOPT_CURLU, url.h);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // not from the environment either
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (req.body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // A POST, PUT or PATCH without a body still says Content-Length: 0.
    std::string_view body = req.body.value_or(std::string_view());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data() != nullptr ? body.data() : "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  const std::string method(req.method);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  GiveHandle(h);

  if (rc == CURLE_OK) {
    ex.resp.status_code = status;
    return std::move(ex.resp);
  }
  if (ex.over_headers) return failed(base::Sprintf("响应头超过 %d 字节的上限", limits_.max_header_bytes));
  if (ex.over_fields) return failed(base::Sprintf("响应头超过 %d 个字段的上限", limits_.max_headers));
  if (ex.over_body) return failed(base::Sprintf("响应内容超过 %d 字节的上限", limits_.max_response_bytes));
  std::string reason = rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done() ? ctx.Err().error().message()
                       : errbuf[0] != '\0'                          ? std::string(errbuf)
                                                                    : std::string(curl_easy_strerror(rc));
  if (ex.head_done) {
    return base::Errorf("读取请求响应内容失败, statusCode = %d, body = %s, %+v", static_cast<int64_t>(status),
                        ingest::BodyForLog(ex.resp.body), base::Error(std::move(reason)));
  }
  return failed(reason);
}

}  // namespace trel::internal::service
