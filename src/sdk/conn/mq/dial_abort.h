// Lets another thread abort an AMQP dial in progress: the TCP connection
// attempt ends at once and a handshake under way fails. Thread-safe.
//
//   DialAbort abort;
//   std::thread dialer([&] { auto conn = AmqpConnection::Dial(settings, &abort, nullptr); });
//   abort.Fire();  // the dial fails with "dial aborted" (or "dial tcp ...: aborted")
#pragma once

#include <mutex>

namespace trel::sdk::conn::mq {

class DialAbort {
 public:
  DialAbort();
  ~DialAbort();
  DialAbort(const DialAbort&) = delete;
  DialAbort& operator=(const DialAbort&) = delete;

  // Aborts the dial in progress and every later one.
  void Fire();
  bool fired() const;

  // For the dialer: readable once fired (poll it beside the connecting socket).
  int event_fd() const { return event_fd_; }
  // For the dialer: a socket whose handshake Fire must interrupt (shut down);
  // false when already fired.
  bool Attach(int fd);
  void Detach();

 private:
  int event_fd_ = -1;
  mutable std::mutex mu_;
  int attached_ = -1;
  bool fired_ = false;
};

}  // namespace trel::sdk::conn::mq
