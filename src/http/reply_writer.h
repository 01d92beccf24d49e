// Writes replies to a connection's socket: the status line and headers the
// handler set, the framing the server decides (Content-Length for small
// replies, chunked coding past 64 KiB, Connection), a sniffed Content-Type
// and a Date when the handler gave none. Part of the listener's insides.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/message.h"

namespace trel::http {

// Writes as much of `parts` (at most four) to the non-blocking socket `fd`
// as it takes now, in order, without waiting. The bytes written; errno's
// text on failure.
base::Result<std::size_t> SendParts(int fd, std::initializer_list<std::string_view> parts);

// The ResponseWriter of one connection, reused for each of its requests,
// and the connection's way out: every byte for the peer (interim replies,
// replies, the server's own refusals) goes through it, in order. Nothing in
// it waits for the peer. What the socket does not take at once stays here
// until SendReady finds room for it, so a handler that writes a reply
// larger than the socket holds is not held up by a peer that reads slowly;
// the reply waits in memory meanwhile.
// Used by the runner that has the connection only.
class ReplyWriter final : public ResponseWriter {
 public:
  ReplyWriter(int fd, const std::string& remote) : fd_(fd), remote_(remote) {}

  // Begins the reply to `r`. Nothing of an earlier reply may still wait.
  void Reset(const HttpRequest& r, bool keep_alive);

  HttpHeader& Header() override { return header_; }

  base::Status WriteHeader(int status) override;

  base::Status Write(std::string_view data) override;

  // Defer makes what it returns with `make` (the connection sets it once);
  // without it Defer returns null.
  void SetDeferrer(std::function<std::shared_ptr<DeferredReply>()> make) { deferrer_ = std::move(make); }
  bool has_deferrer() const { return static_cast<bool>(deferrer_); }
  std::shared_ptr<DeferredReply> Defer() override;
  // Whether the handler deferred the current reply and it has not been
  // taken up again (Resume).
  bool deferred() const { return deferred_; }
  // The deferred reply is made now: writes are accepted again.
  void Resume() { deferred_ = false; }

  enum class End { kKeepAlive, kClose, kFailed };

  // Completes the reply and says how the connection goes on. The reply's
  // last bytes wait for SendReady.
  End Finish(bool closing);
  // The status of the reply Finish completed (or of the last refusal).
  int status() const { return status_; }

  // Makes an answer of the server's own that ends the connection:
  // `status_text` ("413 Request Entity Too Large") as status line and as
  // plain-text body, `extra_headers` (whole lines) among its headers;
  // status() is its code. It waits for SendReady.
  void Refuse(std::string_view status_text, std::string_view extra_headers = {});

  // Queues bytes that go ahead of the reply ("HTTP/1.1 100 Continue"); what
  // the socket takes of them goes out at once.
  base::Status Interim(std::string_view bytes);

  // Whether bytes wait for the peer.
  bool pending() const;

  enum class Sent { kAll, kPart, kFailed };

  // Sends as much of what waits as the socket takes now. kPart: the rest
  // still waits, for a later call once the socket has room.
  Sent SendReady();

  // Gives back the storage kept for reuse when together it passes `keep`
  // bytes. Only while nothing waits.
  void Trim(std::size_t keep);

 private:
  // A buffer of bytes for the peer of which the first `sent` went out.
  struct Out {
    std::string bytes;
    std::size_t sent = 0;

    std::string_view rest() const { return std::string_view(bytes).substr(sent); }
    bool done() const { return sent == bytes.size(); }
    // Counts up to `n` more bytes as sent; the bytes left of `n`.
    std::size_t Advance(std::size_t n);
  };

  void AppendStatusLine(std::string& out, int status);

  // The handler's headers, minus the framing ones the server decides and
  // any that could not be sent safely.
  void AppendHandlerHeaders(std::string& out);

  // Status line, headers and framing; `length` is the Content-Length to
  // declare (none while streaming or when the status has no body).
  void AppendFinalHead(std::optional<uint64_t> length);

  static void AppendChunkHeader(std::string& out, std::size_t n);

  // Sends `parts` after whatever waits: straight to the socket when nothing
  // does, else (and for what the socket does not take) queued.
  base::Status Push(std::initializer_list<std::string_view> parts);

  // A write failed: the connection ends.
  base::Status Fail(const base::Error& err);

  const int fd_;
  const std::string& remote_;
  HttpHeader header_;
  // What goes to the peer, in this order: `early_` (interim replies), then,
  // once the reply is committed, its head `head_` and `body_`. Until then
  // `body_` collects a reply small enough to go out with Content-Length.
  Out early_;
  Out head_;
  Out body_;
  bool committed_ = false;
  int status_ = 0;
  bool streaming_ = false;
  bool chunked_ = false;
  bool head_request_ = false;
  bool http10_ = false;
  bool keep_alive_ = true;
  uint64_t head_len_ = 0;
  std::optional<base::Error> failed_;
  std::function<std::shared_ptr<DeferredReply>()> deferrer_;
  bool deferred_ = false;
};

}  // namespace trel::http
