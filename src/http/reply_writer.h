// Writes replies to a connection's socket: the status line and headers the
// handler set, the framing the server decides (Content-Length for small
// replies, chunked coding past 64 KiB, Connection), a sniffed Content-Type
// and a Date when the handler gave none. Part of the listener's insides.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/deadlines.h"
#include "http/message.h"

namespace trel::http {

// Writes `parts` to the non-blocking socket `fd`: all of them, waiting while
// the socket is full (the wait counts as blocking, and starts the write
// time-out of `ww`), or with `wait` false as much as the socket takes now.
// At most four parts. The bytes written; errno's text on failure.
base::Result<std::size_t> SendParts(int fd, std::initializer_list<std::string_view> parts, const WriteWait& ww,
                                    bool wait = true);

// The ResponseWriter of one connection, reused for each of its requests.
// Used by the runner that has the connection only.
class ReplyWriter final : public ResponseWriter {
 public:
  ReplyWriter(int fd, const std::string& remote, WriteWait ww) : fd_(fd), remote_(remote), ww_(ww) {}

  void Reset(const HttpRequest& r, bool keep_alive);

  HttpHeader& Header() override { return header_; }

  base::Status WriteHeader(int status) override;

  base::Status Write(std::string_view data) override;

  enum class End { kKeepAlive, kClose, kFailed };

  // Completes the reply and says how the connection goes on. A complete
  // keep-alive reply is only made ready: Flush sends it. Any other reply
  // goes out here.
  End Finish(bool closing);

  // Whether a finished reply waits for Flush.
  bool pending() const { return pending_; }

  enum class Sent { kAll, kPart, kFailed };

  // Sends as much of the finished reply as the socket takes without
  // waiting. After kPart the rest is still pending, for Flush.
  Sent SendReady() { return SendPending(/*wait=*/false); }

  // Sends the finished reply, if any, waiting while the socket is full;
  // false when the connection failed.
  bool Flush() { return SendPending(/*wait=*/true) == Sent::kAll; }

 private:
  void AppendStatusLine(int status);

  // The handler's headers, minus the framing ones the server decides and
  // any that could not be sent safely.
  void AppendHandlerHeaders();

  // Status line, headers and framing; `length` is the Content-Length to
  // declare (none while streaming or when the status has no body).
  void AppendFinalHead(std::optional<uint64_t> length);

  static void AppendChunkHeader(std::string& out, std::size_t n);

  base::Status SendChunk(std::string_view data);

  base::Status Send(std::initializer_list<std::string_view> parts);

  // A write failed: the connection ends.
  base::Status Fail(const base::Error& err);

  Sent SendPending(bool wait);

  const int fd_;
  const std::string& remote_;
  const WriteWait ww_;
  HttpHeader header_;
  std::string body_;
  std::string out_;
  int status_ = 0;
  bool streaming_ = false;
  bool chunked_ = false;
  bool head_ = false;
  bool http10_ = false;
  bool keep_alive_ = true;
  bool pending_ = false;  // out_ and body_ hold a finished reply not yet sent
  uint64_t head_len_ = 0;
  std::optional<base::Error> failed_;
};

}  // namespace trel::http
