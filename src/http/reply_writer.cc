#include "http/reply_writer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "base/blocking.h"
#include "base/format.h"
#include "base/text.h"
#include "http/content_type.h"

namespace trel::http {

namespace {

// Replies up to this size go out in one write with Content-Length; larger
// ones are streamed.
constexpr std::size_t kStreamThreshold = 64 * 1024;
// Reply buffers that grew past this for one big reply are given back
// afterwards.
constexpr std::size_t kKeepCapacity = 1 << 20;

// Whether a comma-separated header value holds `token` (any letter case).
bool HasToken(std::string_view value, std::string_view token) {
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

// Waits until `fd` can take more bytes; the wait counts as blocking. A
// connection cut at its deadline wakes it (the socket reads as hung up).
void WaitWritable(int fd, const WriteWait& ww) {
  ww.Begin();
  base::BlockingScope waiting;
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

base::Result<std::size_t> SendParts(int fd, std::initializer_list<std::string_view> parts, const WriteWait& ww,
                                    bool wait) {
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
    ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait) break;
        WaitWritable(fd, ww);
        continue;
      }
      return base::Error(std::error_code(errno, std::system_category()).message());
    }
    auto left = static_cast<std::size_t>(sent);
    total += left;
    while (first < n && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < n) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return total;
}

void ReplyWriter::Reset(const HttpRequest& r, bool keep_alive) {
  header_.Clear();
  body_.clear();
  status_ = 0;
  streaming_ = false;
  chunked_ = false;
  failed_.reset();
  head_ = r.method == "HEAD";
  http10_ = r.version < 11;
  keep_alive_ = keep_alive;
  head_len_ = 0;
}

base::Status ReplyWriter::WriteHeader(int status) {
  if (status < 100 || status > 999) return base::Errorf("invalid WriteHeader code %d", status);
  if (status_ != 0) return base::Ok();
  if (status >= 100 && status <= 199 && status != 101) {
    // Interim reply: goes out now; the final status is still to come.
    out_.clear();
    AppendStatusLine(status);
    AppendHandlerHeaders();
    out_ += "\r\n";
    return Send({out_});
  }
  status_ = status;
  return base::Ok();
}

base::Status ReplyWriter::Write(std::string_view data) {
  if (status_ == 0) RETURN_IF_ERROR(WriteHeader(200));
  if (failed_) return *failed_;
  if (!BodyAllowed(status_)) return base::Error("http: request method or response status code does not allow body");
  if (data.empty()) return base::Ok();
  if (head_) {
    head_len_ += data.size();
    return base::Ok();
  }
  if (streaming_) return SendChunk(data);
  body_.append(data);
  if (body_.size() <= kStreamThreshold) return base::Ok();
  // Too big to hold: send the head and what we have, then stream.
  streaming_ = true;
  chunked_ = !http10_;
  if (http10_) keep_alive_ = false;
  out_.clear();
  AppendFinalHead(std::nullopt);
  std::string chunk_head;
  if (chunked_) AppendChunkHeader(chunk_head, body_.size());
  base::Status st = Send({out_, chunk_head, body_, chunked_ ? std::string_view("\r\n") : std::string_view()});
  body_.clear();
  return st;
}

ReplyWriter::End ReplyWriter::Finish(bool closing) {
  if (closing) keep_alive_ = false;
  if (failed_) return End::kFailed;
  if (streaming_) {
    if (chunked_ && !Send({"0\r\n\r\n"}).ok()) return End::kFailed;
    return keep_alive_ ? End::kKeepAlive : End::kClose;
  }
  if (status_ == 0) status_ = 200;
  if (status_ == 101) keep_alive_ = false;
  const bool allowed = BodyAllowed(status_);
  out_.clear();
  AppendFinalHead(allowed ? std::optional<uint64_t>(head_ ? head_len_ : body_.size()) : std::nullopt);
  pending_ = true;
  if (!keep_alive_) return Flush() ? End::kClose : End::kFailed;
  return End::kKeepAlive;
}

void ReplyWriter::AppendStatusLine(int status) {
  out_ += "HTTP/1.1 ";
  AppendUint(out_, static_cast<uint64_t>(status));
  out_ += ' ';
  std::string_view text = StatusText(status);
  if (text.empty()) {
    out_ += "status code ";
    AppendUint(out_, static_cast<uint64_t>(status));
  } else {
    out_ += text;
  }
  out_ += "\r\n";
}

void ReplyWriter::AppendHandlerHeaders() {
  for (const auto& e : header_.entries()) {
    if (!ValidHeaderName(e.name)) continue;
    if (base::EqualFold(e.name, "Content-Length") || base::EqualFold(e.name, "Transfer-Encoding") ||
        base::EqualFold(e.name, "Connection")) {
      continue;
    }
    out_ += e.name;
    out_ += ": ";
    for (char c : e.value) out_ += (c == '\r' || c == '\n') ? ' ' : c;
    out_ += "\r\n";
  }
}

void ReplyWriter::AppendFinalHead(std::optional<uint64_t> length) {
  if (auto conn = header_.Get("Connection"); conn && HasToken(*conn, "close")) keep_alive_ = false;
  AppendStatusLine(status_);
  AppendHandlerHeaders();
  if (BodyAllowed(status_) && !header_.Has("Content-Type") && !body_.empty()) {
    out_ += "Content-Type: ";
    out_ += DetectContentType(body_);
    out_ += "\r\n";
  }
  if (!header_.Has("Date")) {
    out_ += "Date: ";
    out_ += HttpDate();
    out_ += "\r\n";
  }
  if (length) {
    out_ += "Content-Length: ";
    AppendUint(out_, *length);
    out_ += "\r\n";
  } else if (chunked_) {
    out_ += "Transfer-Encoding: chunked\r\n";
  }
  if (!keep_alive_) {
    out_ += "Connection: close\r\n";
  } else if (http10_) {
    out_ += "Connection: keep-alive\r\n";
  }
  out_ += "\r\n";
}

void ReplyWriter::AppendChunkHeader(std::string& out, std::size_t n) {
  char buf[20];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), n, 16);
  (void)ec;
  out.append(buf, end);
  out += "\r\n";
}

base::Status ReplyWriter::SendChunk(std::string_view data) {
  if (!chunked_) return Send({data});
  std::string chunk_head;
  AppendChunkHeader(chunk_head, data.size());
  return Send({chunk_head, data, "\r\n"});
}

base::Status ReplyWriter::Send(std::initializer_list<std::string_view> parts) {
  auto sent = SendParts(fd_, parts, ww_);
  if (!sent.ok()) return Fail(sent.error());
  return base::Ok();
}

base::Status ReplyWriter::Fail(const base::Error& err) {
  failed_ = base::Errorf("write tcp %s: %s", remote_, err.message());
  keep_alive_ = false;
  return *failed_;
}

ReplyWriter::Sent ReplyWriter::SendPending(bool wait) {
  if (!pending_) return failed_ ? Sent::kFailed : Sent::kAll;
  auto sent = SendParts(fd_, {out_, body_}, ww_, wait);
  if (!sent.ok()) {
    pending_ = false;
    (void)Fail(sent.error());
    return Sent::kFailed;
  }
  // What went out leaves the buffers, so a later call goes on from there.
  const std::size_t from_head = std::min(*sent, out_.size());
  out_.erase(0, from_head);
  body_.erase(0, *sent - from_head);
  if (!out_.empty() || !body_.empty()) return Sent::kPart;
  pending_ = false;
  if (body_.capacity() > kKeepCapacity) std::string().swap(body_);
  return Sent::kAll;
}

}  // namespace trel::http
