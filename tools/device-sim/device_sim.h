// A stand-in for the HTTP endpoint of a device that commands are sent to:
// an HTTP/1.1 server on loopback that records every request as received and
// answers as it is told.
//
//   DeviceSim sim;                                  // answers 200 "ok"
//   RETURN_IF_ERROR(sim.Start());                   // binds 127.0.0.1:0
//   sim.SetAnswer([](const Request& r) { return Answer{.status = 404, .body = "nf"}; });
//   ... send to sim.url("/api/relay") ...
//   auto reqs = sim.WaitRequests(1, 5s);
//
// An answer can also come late (`delay`), never (`hang`: held until Release
// or Stop), cut short (`cut_body_after`: the declared length is sent, then
// fewer bytes and the connection closes) or as raw bytes. Connections are
// kept alive between requests unless the request or the answer says close;
// every request records which connection it came on.
//
// Threads: one accepting thread and one per connection, all owned and
// joined by Stop (or the destructor). Every member may be called from any
// thread; the answer function runs on connection threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace trel::tools::device_sim {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string body;
  int connection = 0;  // 1 for the first connection accepted, 2 for the next...

  // The values of the header `name` (letter case ignored), in order.
  std::vector<std::string> Header(std::string_view name) const;
};

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body = "ok";
  std::chrono::milliseconds delay{0};  // wait before answering
  bool hang = false;                   // never answer (until Release or Stop)
  bool close = false;                  // close the connection after answering
  // Declare the whole body, send only this many bytes of it, then close
  // (or, with stall, keep the connection silent until Release or Stop).
  std::optional<size_t> cut_body_after;
  bool stall = false;
  // Sent instead of a generated answer when not empty.
  std::string raw;
};

using Answerer = std::function<Answer(const Request&)>;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
};

class DeviceSim {
 public:
  explicit DeviceSim(Options options = {});
  ~DeviceSim();
  DeviceSim(const DeviceSim&) = delete;
  DeviceSim& operator=(const DeviceSim&) = delete;

  // Binds and starts accepting. Errors: the socket's.
  base::Status Start();
  // Closes every connection (hanging answers are dropped) and joins every
  // thread. Idempotent.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string url(std::string_view path = "/") const;

  // How later requests are answered (default: 200 "ok").
  void SetAnswer(Answerer answerer);
  // Lets the answers held by `hang` go (they are then sent as 200 "ok"
  // with the answer's body).
  void Release();
  // Called with each request as soon as it is recorded (on its connection
  // thread, before it is answered).
  void OnRequest(std::function<void(const Request&)> fn);

  std::vector<Request> Requests() const;
  // Waits until at least `n` requests arrived; returns all so far.
  std::vector<Request> WaitRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far.
  int Connections() const;

 private:
  void AcceptLoop();
  void Serve(int fd, int connection);
  // Waits for `d` or, with `hang`, for a Release after the one numbered
  // `released` (the count when the request arrived); false when stopping.
  bool Wait(std::chrono::milliseconds d, bool hang, uint64_t released);

  const Options options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;       // guarded by mu_
  uint64_t releases_ = 0;       // guarded by mu_
  Answerer answerer_;           // guarded by mu_
  std::function<void(const Request&)> on_request_;  // guarded by mu_
  std::vector<Request> requests_;                   // guarded by mu_
  std::vector<int> open_fds_;                       // guarded by mu_
  int accepted_ = 0;                                // guarded by mu_
  std::vector<std::thread> connections_;            // guarded by mu_
};

}  // namespace trel::tools::device_sim
