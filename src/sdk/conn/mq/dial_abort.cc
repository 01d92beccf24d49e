#include "sdk/conn/mq/dial_abort.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace trel::sdk::conn::mq {

DialAbort::DialAbort() : event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DialAbort::~DialAbort() {
  if (event_fd_ >= 0) ::close(event_fd_);
}

void DialAbort::Fire() {
  std::lock_guard lk(mu_);
  if (fired_) return;
  fired_ = true;
  uint64_t one = 1;
  (void)!::write(event_fd_, &one, sizeof(one));
  if (attached_ >= 0) ::shutdown(attached_, SHUT_RDWR);
}

bool DialAbort::fired() const {
  std::lock_guard lk(mu_);
  return fired_;
}

bool DialAbort::Attach(int fd) {
  std::lock_guard lk(mu_);
  if (fired_) return false;
  attached_ = fd;
  return true;
}

void DialAbort::Detach() {
  std::lock_guard lk(mu_);
  attached_ = -1;
}

}  // namespace trel::sdk::conn::mq
