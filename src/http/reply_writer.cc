/*
 * Turns a handler's calls into HTTP reply bytes on a socket. Body bytes are held back until Finish
 * can state their length; past kStreamThreshold the head is committed early and the rest is
 * streamed. Three buffers go out in order: early_, head_ and body_, the last two only once
 * committed_ is set. What the socket does not take stays there for a later SendReady. Reset
 * prepares the writer for a request, and a failed send sticks until then.
 */
#include "http/reply_writer.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "base/format.h"
#include "base/text.h"
#include "http/content_type.h"

namespace trel::http {

namespace {

// Replies up to this size go out in one write with Content-Length; larger
// ones are streamed.
constexpr std::size_t kStreamThreshold = 64 * 1024;
// A buffer of bytes for a slow peer drops what went out once that is this
// much and half of it.
constexpr std::size_t kCompactAt = 64 * 1024;

// Whether a comma-separated header value holds `token` (any letter case).
bool HasToken(std::string_view value, std::string_view token) {
  // Items are compared whole after trimming: "keep-alive, Close" holds "close", while "closed"
  // does not.
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (base::EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool IsHeaderNameByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsHeaderNameByte(c)) return false;
  }
  return true;
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  (void)ec;
  out.append(buf, end);
}

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once per second per thread.
std::string_view HttpDate() {
  // The returned view points into this thread's buffer, which a later call may overwrite, so
  // callers copy it at once.
  thread_local std::time_t cached_sec = -1;
  thread_local char cached[32];
  thread_local std::size_t cached_len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_sec) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int n = std::snprintf(cached, sizeof(cached), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                          tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_len = n > 0 ? static_cast<std::size_t>(n) : 0;
    cached_sec = now;
  }
  return {cached, cached_len};
}

bool BodyAllowed(int status) { return !((status >= 100 && status <= 199) || status == 204 || status == 304); }

}  // namespace

// Gathers the parts into one send and returns how many bytes the socket took, fewer than their sum
// when it would block. Only the first four non-empty parts are sent; calls in this file pass at
// most three.
base::Result<std::size_t> SendParts(int fd, std::initializer_list<std::string_view> parts) {
  std::array<iovec, 4> iov{};
  std::size_t n = 0;
  for (std::string_view p : parts) {
    if (p.empty() || n == iov.size()) continue;
    iov[n++] = iovec{const_cast<char*>(p.data()), p.size()};
  }
  std::size_t first = 0;
  std::size_t total = 0;
  while (first < n) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = n - first;
    // MSG_NOSIGNAL makes a closed peer an error code instead of a SIGPIPE, which by default ends
    // the process.
    ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return base::Error(std::error_code(errno, std::system_category()).message());
    }
    auto left = static_cast<std::size_t>(sent);
    total += left;
    while (first < n && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    // The first unfinished part is moved on: of 10 and 20 bytes with 15 sent, the second resumes
    // at offset 5 with 15 left.
    if (first < n) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return total;
}

// Returns the bytes this buffer could not account for, to be charged to the next one: 100 sent
// against 30 waiting gives 70.
std::size_t ReplyWriter::Out::Advance(std::size_t n) {
  const std::size_t took = std::min(n, bytes.size() - sent);
  sent += took;
  // The front is erased only when at least half has gone, so an erase moves no more bytes than it
  // drops: a 200 KiB buffer is first cut once 100 KiB are out.
  if (sent == bytes.size()) {
    bytes.clear();
    sent = 0;
  } else if (sent >= kCompactAt && sent * 2 >= bytes.size()) {
    // A long reply to a slow peer: what went out is not kept.
    bytes.erase(0, sent);
    sent = 0;
  }
  return n - took;
}

// early_ is left alone: interim bytes the socket has not taken yet still go out ahead of the next
// head.
void ReplyWriter::Reset(const HttpRequest& r, bool keep_alive) {
  header_.Clear();
  head_.bytes.clear();
  body_.bytes.clear();
  head_.sent = body_.sent = 0;
  committed_ = false;
  status_ = 0;
  streaming_ = false;
  chunked_ = false;
  failed_.reset();
  head_request_ = r.method == "HEAD";
  http10_ = r.version < 11;
  keep_alive_ = keep_alive;
  head_len_ = 0;
  deferred_ = false;
}

std::shared_ptr<DeferredReply> ReplyWriter::Defer() {
  if (!deferrer_ || deferred_) return nullptr;
  deferred_ = true;
  return deferrer_();
}

base::Status ReplyWriter::WriteHeader(int status) {
  if (deferred_) return base::Error("http: the reply was deferred");
  if (status < 100 || status > 999) return base::Errorf("invalid WriteHeader code %d", status);
  if (status_ != 0) return base::Ok();
  // status_ stays 0 here, so several interim replies may precede the final one. 101 is left out
  // because it is itself the final answer.
  if (status >= 100 && status <= 199 && status != 101) {
    // Interim reply: goes out now; the final status is still to come.
    std::string interim;
    AppendStatusLine(interim, status);
    AppendHandlerHeaders(interim);
    interim += "\r\n";
    return Push({interim});
  }
  status_ = status;
  return base::Ok();
}

base::Status ReplyWriter::Write(std::string_view data) {
  if (deferred_) return base::Error("http: the reply was deferred");
  if (status_ == 0) RETURN_IF_ERROR(WriteHeader(200));
  if (failed_) return *failed_;
  if (!BodyAllowed(status_)) return base::Error("http: request method or response status code does not allow body");
  if (data.empty()) return base::Ok();
  // For HEAD the bytes are only counted, so that Finish can announce a length without sending a
  // body.
  if (head_request_) {
    head_len_ += data.size();
    return base::Ok();
  }
  if (streaming_) {
    if (!chunked_) return Push({data});
    // Each chunk's line ends the chunk before it, so that the bytes of a
    // large one waiting for the peer are never copied to add its end.
    std::string chunk_head = "\r\n";
    // A later write of 300 bytes thus goes out as CR LF, "12c", CR LF and the data.
    AppendChunkHeader(chunk_head, data.size());
    return Push({chunk_head, data});
  }
  body_.bytes.append(data);
  if (body_.bytes.size() <= kStreamThreshold) return base::Ok();
  // Too big to hold back: the head and what we have go now, the rest
  // streams.
  streaming_ = true;
  // HTTP/1.0 has no chunked coding, so closing the connection marks the end of the body;
  // keep_alive_ must be off before the head is written.
  chunked_ = !http10_;
  if (http10_) keep_alive_ = false;
  // This clears head_, so the first chunk's size line can only be added afterwards. That chunk is
  // the whole of body_ so far. committed_ must be set before SendReady, which would otherwise hold
  // both buffers back.
  AppendFinalHead(std::nullopt);
  if (chunked_) AppendChunkHeader(head_.bytes, body_.bytes.size());
  committed_ = true;
  if (SendReady() == Sent::kFailed) return *failed_;
  return base::Ok();
}

// An unstreamed reply is only put together here; the caller sends it with SendReady, again as long
// as that returns kPart.
ReplyWriter::End ReplyWriter::Finish(bool closing) {
  if (closing) keep_alive_ = false;
  if (failed_) return End::kFailed;
  if (streaming_) {
    // The first CR LF ends the last data chunk; the zero-size chunk and an empty trailer follow.
    if (chunked_ && !Push({"\r\n0\r\n\r\n"}).ok()) return End::kFailed;
    return keep_alive_ ? End::kKeepAlive : End::kClose;
  }
  if (status_ == 0) status_ = 200;
  if (status_ == 101) keep_alive_ = false;
  const bool allowed = BodyAllowed(status_);
  AppendFinalHead(allowed ? std::optional<uint64_t>(head_request_ ? head_len_ : body_.bytes.size()) : std::nullopt);
  committed_ = true;
  return keep_alive_ ? End::kKeepAlive : End::kClose;
}

// status_text must start with its three-digit code, and extra_headers must be whole lines ending
// in CR LF, since the blank line follows directly. No length is given: the close ends the body.
// The bytes wait for SendReady.
void ReplyWriter::Refuse(std::string_view status_text, std::string_view extra_headers) {
  head_.bytes.clear();
  head_.sent = 0;
  head_.bytes.append("HTTP/1.1 ").append(status_text);
  head_.bytes.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n");
  head_.bytes.append(extra_headers).append("\r\n");
  body_.bytes.assign(status_text);
  body_.sent = 0;
  committed_ = true;
  keep_alive_ = false;
  status_ = 0;
  (void)std::from_chars(status_text.data(), status_text.data() + std::min<std::size_t>(status_text.size(), 3), status_);
}

base::Status ReplyWriter::Interim(std::string_view bytes) { return Push({bytes}); }

// Before the commit, body_ is still being collected and does not count. After a failure nothing is
// pending, as it can no longer be sent.
bool ReplyWriter::pending() const {
  return !failed_ && (!early_.done() || (committed_ && (!head_.done() || !body_.done())));
}

ReplyWriter::Sent ReplyWriter::SendReady() {
  if (failed_) return Sent::kFailed;
  if (!pending()) return Sent::kAll;
  const std::string_view none;
  auto sent = SendParts(fd_, {early_.rest(), committed_ ? head_.rest() : none, committed_ ? body_.rest() : none});
  if (!sent.ok()) {
    (void)Fail(sent.error());
    return Sent::kFailed;
  }
  // The count is spread in the order of sending: with early_ empty, a head of 200 bytes and 500
  // taken, body_ advances by 300.
  std::size_t n = early_.Advance(*sent);
  if (committed_) body_.Advance(head_.Advance(n));
  return pending() ? Sent::kPart : Sent::kAll;
}

// Gives up either everything or nothing. To be called only when no bytes are waiting, because the
// buffers are dropped with their contents and the sent offsets are not reset.
void ReplyWriter::Trim(std::size_t keep) {
  std::size_t held = header_.storage();
  for (const Out* out : {&early_, &head_, &body_}) held += out->bytes.capacity();
  if (held <= keep) return;
  for (Out* out : {&early_, &head_, &body_}) std::string().swap(out->bytes);
  header_.Release();
}

void ReplyWriter::AppendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  AppendUint(out, static_cast<uint64_t>(status));
  out += ' ';
  std::string_view text = StatusText(status);
  if (text.empty()) {
    out += "status code ";
    AppendUint(out, static_cast<uint64_t>(status));
  } else {
    out += text;
  }
  out += "\r\n";
}

void ReplyWriter::AppendHandlerHeaders(std::string& out) {
  for (const auto& e : header_.entries()) {
    // HttpHeader stores a name with forbidden bytes unchanged, so such names do arrive here and
    // are dropped.
    if (!ValidHeaderName(e.name)) continue;
    // The writer works out the framing itself, and a second value from the handler could
    // contradict it. From Connection only "close" is honoured, in AppendFinalHead.
    if (base::EqualFold(e.name, "Content-Length") || base::EqualFold(e.name, "Transfer-Encoding") ||
        base::EqualFold(e.name, "Connection")) {
      continue;
    }
    out += e.name;
    out += ": ";
    // A line break inside a value would end the field and start another, so CR and LF each become
    // a blank.
    for (char c : e.value) out += (c == '\r' || c == '\n') ? ' ' : c;
    out += "\r\n";
  }
}

void ReplyWriter::AppendFinalHead(std::optional<uint64_t> length) {
  std::string& out = head_.bytes;
  out.clear();
  head_.sent = 0;
  // Done first, because the Connection line below depends on keep_alive_.
  if (auto conn = header_.Get("Connection"); conn && HasToken(*conn, "close")) keep_alive_ = false;
  AppendStatusLine(out, status_);
  AppendHandlerHeaders(out);
  if (BodyAllowed(status_) && !header_.Has("Content-Type") && !body_.bytes.empty()) {
    out += "Content-Type: ";
    out += DetectContentType(body_.bytes);
    out += "\r\n";
  }
  if (!header_.Has("Date")) {
    out += "Date: ";
    out += HttpDate();
    out += "\r\n";
  }
  // Neither line is written for a status without a body or for a streamed HTTP/1.0 reply.
  if (length) {
    out += "Content-Length: ";
    AppendUint(out, *length);
    out += "\r\n";
  } else if (chunked_) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  // HTTP/1.1 connections persist unless told otherwise, while HTTP/1.0 needs keep-alive spelled
  // out.
  if (!keep_alive_) {
    out += "Connection: close\r\n";
  } else if (http10_) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

void ReplyWriter::AppendChunkHeader(std::string& out, std::size_t n) {
  char buf[20];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), n, 16);
  (void)ec;
  out.append(buf, end);
  out += "\r\n";
}

base::Status ReplyWriter::Push(std::initializer_list<std::string_view> parts) {
  if (failed_) return *failed_;
  // Bytes after the reply's head belong to the reply; before it, they go
  // ahead of it.
  Out& tail = committed_ ? body_ : early_;
  // New bytes must queue behind those already waiting, or they would overtake them.
  if (pending()) {
    for (std::string_view p : parts) tail.bytes.append(p);
    if (SendReady() == Sent::kFailed) return *failed_;
    return base::Ok();
  }
  auto sent = SendParts(fd_, parts);
  if (!sent.ok()) return Fail(sent.error());
  // Only what the socket left is copied: for parts of 5 and 100 bytes with 60 sent, the last 45
  // are kept.
  std::size_t skip = *sent;
  for (std::string_view p : parts) {
    const std::size_t gone = std::min(skip, p.size());
    skip -= gone;
    tail.bytes.append(p.substr(gone));
  }
  return base::Ok();
}

base::Status ReplyWriter::Fail(const base::Error& err) {
  // Once set, Write, Push and SendReady report this error without touching the socket again, until
  // Reset clears it.
  failed_ = base::Errorf("write tcp %s: %s", remote_, err.message());
  keep_alive_ = false;
  return *failed_;
}

}  // namespace trel::http
