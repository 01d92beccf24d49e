/*
 * Runs blocking HTTP transfers on libcurl easy handles and keeps finished handles idle so that
 * later calls can reuse their connections. Do takes a handle, sets its options, performs the
 * transfer and gives the handle back before it looks at the outcome. During the transfer curl
 * calls OnHeader, OnBody and OnProgress, which share one Exchange on Do's stack: they collect the
 * answer, enforce the limits and watch for cancellation. `mu_` guards the idle list, and a
 * separate set of locks guards the DNS cache that handles may share.
 */
#include "httpclient/pool.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>

#include "base/format.h"

namespace trel::httpclient {

namespace {

// The end also loses CR and LF, because header lines arrive with their line ending.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// What the callbacks of one transfer collect.
struct Exchange {
  const ResponseLimits* limits;
  const base::Context* ctx;
  Response resp;
  bool interim = false;      // the head being read is a 1xx answer's
  bool head_done = false;    // a final answer's head arrived
  // Not reset by a new head, so a run of interim answers counts against one bound, whereas
  // `fields` starts again with each head.
  int64_t header_bytes = 0;  // all head lines so far
  int64_t fields = 0;        // fields of the current head
  // Set just before a callback returns 0. Curl reports that as a general write error, so Do needs
  // this to name the real cause.
  std::optional<TransferError::Kind> over;  // the bound the peer passed
};

// Curl passes one header line per call, without a terminating null. Returning anything but the
// full length aborts the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto& ex = *static_cast<Exchange*>(p);
  const size_t len = size * n;
  ex.header_bytes += static_cast<int64_t>(len);
  if (ex.limits->max_header_bytes > 0 && ex.header_bytes > ex.limits->max_header_bytes) {
    ex.over = TransferError::Kind::kHeadTooLarge;
    return 0;
  }
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new head: an interim answer's fields are not the final answer's.
    const size_t sp = line.find(' ');
    int code = 0;
    // Parses at most three digits after the first space: in "HTTP/1.1 200 OK" the space is at 8
    // and the range is 9 to 12. An unreadable code stays 0 and counts as a final answer.
    if (sp != std::string_view::npos) {
      (void)std::from_chars(line.data() + sp + 1, line.data() + std::min(line.size(), sp + 4), code);
    }
    ex.interim = code >= 100 && code < 200;
    ex.resp.headers.clear();
    ex.resp.head.assign(line);
    ex.fields = 0;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    // The blank line after a 1xx head does not count, as the final head is still to come.
    if (!ex.interim) ex.head_done = true;
    return len;
  }
  ex.resp.head.append(line);
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous field's value.
    if (!ex.resp.headers.empty()) {
      std::string& value = ex.resp.headers.back().second;
      value += ' ';
      value += TrimBlanks(line);
    }
    return len;
  }
  size_t colon = line.find(':');
  // A line without a colon stays in the raw head but yields no field and does not end the
  // transfer.
  if (colon == std::string_view::npos) return len;
  if (++ex.fields > ex.limits->max_headers && ex.limits->max_headers > 0) {
    ex.over = TransferError::Kind::kTooManyHeaders;
    return 0;
  }
  ex.resp.headers.emplace_back(TrimBlanks(line.substr(0, colon)), TrimBlanks(line.substr(colon + 1)));
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto& ex = *static_cast<Exchange*>(p);
  const size_t len = size * n;
  const int64_t limit = ex.limits->max_body_bytes;
  // Checked before appending, so the kept body never passes the limit. With a limit of 10 and 8
  // bytes held, a block of 4 is refused whole and 8 bytes remain. Zero or less means no limit.
  if (limit > 0 && static_cast<int64_t>(ex.resp.body.size() + len) > limit) {
    ex.over = TransferError::Kind::kBodyTooLarge;
    return 0;
  }
  ex.resp.body.append(data, len);
  return len;
}

// A nonzero return makes curl abort. Curl also calls this while no data moves, so a stalled
// transfer can still be cancelled.
int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(p)->ctx->Done() ? 1 : 0;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool Append(const std::string& line) {
    // On failure the old list is still intact and owned here, so `list` must not be overwritten
    // with null.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

base::Error Failed(TransferError::Kind kind, std::string message, std::string summary) {
  auto detail = std::make_shared<TransferError>();
  detail->kind = kind;
  detail->summary = std::move(summary);
  return base::Error(std::move(message)).WithDetail(std::move(detail));
}

}  // namespace

// Goes through call_once because pools may be created on several threads and curl's global setup
// is to run once.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::chrono::milliseconds> TimeLimit(std::chrono::nanoseconds timeout,
                                                   std::optional<base::Clock::time_point> deadline,
                                                   base::Clock::time_point now) {
  std::optional<std::chrono::milliseconds> limit;
  // Rounded up, since curl reads 0 ms as no limit: 1500 microseconds become 2 ms.
  if (timeout.count() > 0) limit = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  if (deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
    if (!limit || left < *limit) limit = left;
  }
  // A deadline already past gives zero or a negative number; 1 ms makes the transfer fail promptly
  // where 0 would let it run without end.
  if (limit) limit = std::max(*limit, std::chrono::milliseconds(1));
  return limit;
}

Pool::Pool(PoolOptions options) : options_(options) {
  GlobalInit();
  // If this fails, `share_` stays null and transfers run without a shared cache.
  if (options_.share_dns_cache) share_ = curl_share_init();
  if (share_ != nullptr) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::LockShared);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::UnlockShared);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
}

Pool::~Pool() {
  // Handles go first, because curl refuses to free a share that a handle still uses. A handle out
  // with a running Do is not in this list, so those calls must have ended.
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void Pool::LockShared(void*, int data, int, void* self) {
  auto* p = static_cast<Pool*>(self);
  // The kind of data picks the lock. UnlockShared must compute the same index, or it would release
  // a different mutex.
  p->share_locks_[static_cast<size_t>(data) % p->share_locks_.size()].lock();
}

void Pool::UnlockShared(void*, int data, void* self) {
  auto* p = static_cast<Pool*>(self);
  p->share_locks_[static_cast<size_t>(data) % p->share_locks_.size()].unlock();
}

size_t Pool::idle_handles() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void* Pool::TakeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // The handle returned last is taken first, as its connections are the likeliest to be still
      // open. When none is idle a new one is made, so the idle limit does not bound concurrent
      // transfers.
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Pool::GiveHandle(void* handle) {
  // Must come before the handle is stored: its options still point at the Exchange, error buffer
  // and header list of the finished Do.
  curl_easy_reset(static_cast<CURL*>(handle));  // options only: its connections stay open
  std::lock_guard lock(mu_);
  if (idle_.size() >= options_.max_idle_handles) {
    curl_easy_cleanup(static_cast<CURL*>(handle));
    return;
  }
  idle_.push_back(handle);
}

base::Result<Response> Pool::Do(const base::Context& ctx, const Request& req) {
  using Kind = TransferError::Kind;
  if (req.url.empty()) return Failed(Kind::kTransport, "no URL", "no URL");
  HeaderList headers;
  // Built before a handle is taken, so a failure here has none to give back.
  for (const std::string& line : req.header_lines) {
    if (!headers.Append(line)) return Failed(Kind::kTransport, "out of memory", "out of memory");
  }
  const auto limit = TimeLimit(req.timeout, ctx.Deadline(), base::Clock::now());

  CURL* h = static_cast<CURL*>(TakeHandle());
  if (h == nullptr) return Failed(Kind::kTransport, "out of memory", "out of memory");
  Exchange ex{.limits = &req.limits, .ctx = &ctx};
  char errbuf[CURL_ERROR_SIZE] = {0};
  if (share_ != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share_);
  curl_easy_setopt(h, CURLOPT_CURLU, req.url.handle());
  if (options_.http_only) {
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // not from the environment either
  }
  // Keeps curl from using signals for timeouts, which is unsuitable in a threaded program.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (limit) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
  if (req.body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    std::string_view body = req.body.value_or(std::string_view());
    // Curl does not copy the body, so `req` must outlive the transfer. A null pointer would make
    // curl ask its read callback for data, hence the "". The explicit size lets the body contain
    // null bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data() != nullptr ? body.data() : "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  // Must follow the choice above, because CURLOPT_HTTPGET switches the no-body mode off again.
  if (req.no_body) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  const std::string method(req.method);
  // Replaces just the method word; how the body is handled was settled by the options above.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  // Progress reporting is off by default, and OnProgress would not be called without this.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // Read before the handle goes back, since another thread may take it at once. Stays 0 when no
  // answer arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  GiveHandle(h);

  // An HTTP error status such as 404 also lands here; the error path is for transfers that did not
  // complete.
  if (rc == CURLE_OK) {
    ex.resp.status = static_cast<int>(status);
    return std::move(ex.resp);
  }
  const std::string summary = curl_easy_strerror(rc);
  base::Error error = Failed(Kind::kTransport, errbuf[0] != '\0' ? std::string(errbuf) : summary, summary);
  // A passed bound is checked before cancellation, so it wins when both happened. If curl's own
  // timer ends the transfer, the error stays kTransport.
  if (ex.over == Kind::kHeadTooLarge) {
    error = Failed(*ex.over, base::Sprintf("响应头超过 %d 字节的上限", req.limits.max_header_bytes), summary);
  } else if (ex.over == Kind::kTooManyHeaders) {
    error = Failed(*ex.over, base::Sprintf("响应头超过 %d 个字段的上限", req.limits.max_headers), summary);
  } else if (ex.over == Kind::kBodyTooLarge) {
    error = Failed(*ex.over, base::Sprintf("响应内容超过 %d 字节的上限", req.limits.max_body_bytes), summary);
  } else if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) {
    error = Failed(Kind::kCancelled, ctx.Err().error().message(), summary);
  }
  if (ex.head_done) {
    // The detail is shared and immutable: make the fuller one here.
    auto detail = std::make_shared<TransferError>(*error.As<TransferError>());
    // The final head had arrived, so the caller gets the status and whatever body was collected
    // along with the failure.
    detail->head_received = true;
    detail->status = static_cast<int>(status);
    detail->partial_body = std::move(ex.resp.body);
    error = base::Error(error.message()).WithDetail(std::move(detail));
  }
  return error;
}

}  // namespace trel::httpclient
