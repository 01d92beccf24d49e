/*
 * Relays TCP bytes between clients and an upstream server on loopback, with one thread that polls
 * an eventfd, the listening socket and both sockets of the open links. The links and the stall and
 * refuse flags are locals of Run, so they need no lock; callers change them through Command, which
 * fills a one-entry slot under mu_, wakes the poll and waits on cv_ until the thread has acted.
 * Bytes read from one side go into that direction's buffer and are sent at once; what the kernel
 * does not take waits for POLLOUT. The controls do nothing until Start has succeeded.
 */
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "base/format.h"

namespace trel::testsupport {
namespace {

// Command passes these as int, and kNone has to stay 0 because command_ starts at 0, the empty
// slot.
enum CommandKind { kNone = 0, kDrop, kStall, kRefuse, kStop };

// One proxied connection: the client's side and the upstream side, with
// what each has sent that the other did not take yet.
struct Link {
  int client = -1;
  int upstream = -1;
  std::string to_upstream;
  std::string to_client;
};

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Sends what `pending` holds to `fd`; false when the connection failed.
bool Drain(int fd, std::string& pending, std::atomic<int64_t>& counter) {
  while (!pending.empty()) {
    ssize_t w = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (w > 0) {
      // Counted when the kernel takes the bytes, so what still waits in `pending` is not in the
      // totals.
      counter += w;
      pending.erase(0, static_cast<size_t>(w));
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      // A full socket buffer (EAGAIN) is no failure: the rest stays in `pending` until Run sees
      // POLLOUT.
      return w < 0 && errno == EAGAIN;
    }
  }
  return true;
}

// Reads what `from` offers and passes it on; false when the connection ended.
bool Forward(int from, int to, std::string& pending, std::atomic<int64_t>& counter) {
  char buf[64 << 10];
  ssize_t r = ::read(from, buf, sizeof(buf));
  if (r == 0) return false;
  if (r < 0) return errno == EAGAIN || errno == EINTR;
  pending.append(buf, static_cast<size_t>(r));
  return Drain(to, pending, counter);
}

}  // namespace

FaultProxy::~FaultProxy() {
  if (thread_.joinable()) {
    // Run sleeps in poll without a timeout, so a command has to wake it. It uses both descriptors
    // until it returns, hence the closing after the join.
    Command(kStop, true);
    thread_.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

base::Status FaultProxy::Start(int upstream_port) {
  upstream_port_ = upstream_port;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return base::Errorf("fault proxy: socket: %s", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The zeroed `addr` asks for port 0, so the kernel picks a free one; getsockname then reads it
  // back into `addr`.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Errorf("fault proxy: listen: %s", std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return base::Errorf("fault proxy: eventfd: %s", std::strerror(errno));
  // Started last, so a joinable thread means that the setup succeeded; Command and the destructor
  // rely on this.
  thread_ = std::thread([this] { Run(); });
  return base::Ok();
}

void FaultProxy::DropAll() { Command(kDrop, true); }
void FaultProxy::Stall(bool on) { Command(kStall, on); }
void FaultProxy::Refuse(bool on) { Command(kRefuse, on); }

void FaultProxy::Command(int what, bool on) {
  if (!thread_.joinable()) return;
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return command_ == kNone; });
  command_ = what;
  command_on_ = on;
  // A ticket for this command. With two callers, the first gets 1 and the second, held back until
  // the slot is empty, gets 2. The wait below tests >= because command 2 may be done before the
  // first caller wakes.
  uint64_t mine = ++commands_sent_;
  uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof(one));
  cv_.wait(lk, [&] { return commands_done_ >= mine; });
}

void FaultProxy::Run() {
  std::list<Link> links;
  bool stalled = false, refusing = false;
  auto close_link = [&](std::list<Link>::iterator it) {
    ::close(it->client);
    ::close(it->upstream);
    --open_;
    return links.erase(it);
  };
  while (true) {
    std::vector<pollfd> fds;
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const Link& l : links) {
      short c = 0, u = 0;
      if (!stalled) {
        // Read a side only once what it sent before has been taken.
        if (l.to_upstream.empty()) c |= POLLIN;
        if (l.to_client.empty()) u |= POLLIN;
        if (!l.to_client.empty()) c |= POLLOUT;
        if (!l.to_upstream.empty()) u |= POLLOUT;
      }
      fds.push_back({l.client, c, 0});
      fds.push_back({l.upstream, u, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;

    if (fds[0].revents != 0) {
      // Reading resets the eventfd to zero; otherwise the next poll would return at once.
      uint64_t n;
      (void)::read(wake_fd_, &n, sizeof(n));
      std::lock_guard lk(mu_);
      if (command_ != kNone) {
        switch (command_) {
          case kDrop:
            while (!links.empty()) close_link(links.begin());
            break;
          case kStall: stalled = command_on_; break;
          case kRefuse: refusing = command_on_; break;
          case kStop:
            while (!links.empty()) close_link(links.begin());
            break;
        }
        bool stop = command_ == kStop;
        command_ = kNone;
        ++commands_done_;
        cv_.notify_all();
        if (stop) return;
      }
      continue;  // the links may have changed under the poll set
    }

    // Entries 0 and 1 are the eventfd and the listener, so link k has its client at 2 + 2k and its
    // upstream at 3 + 2k. `i` advances even when a link is erased, which keeps later links matched
    // to their entries.
    size_t i = 2;
    for (auto it = links.begin(); it != links.end(); i += 2) {
      short c = fds[i].revents, u = fds[i + 1].revents;
      bool ok = true;
      if (c & POLLOUT) ok = ok && Drain(it->client, it->to_client, bytes_down_);
      if (u & POLLOUT) ok = ok && Drain(it->upstream, it->to_upstream, bytes_up_);
      if (ok && (c & (POLLIN | POLLHUP | POLLERR))) ok = Forward(it->client, it->upstream, it->to_upstream, bytes_up_);
      if (ok && (u & (POLLIN | POLLHUP | POLLERR))) ok = Forward(it->upstream, it->client, it->to_client, bytes_down_);
      it = ok ? std::next(it) : close_link(it);
    }

    // Accepting comes after the walk over the links, since a link added earlier would have no
    // entry in `fds`.
    if (fds[1].revents & POLLIN) {
      while (true) {
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) break;
        ++accepted_;
        if (refusing) {
          ++refused_;
          ::close(c);
          continue;
        }
        // Left blocking so that connect gives its final result here; the socket becomes
        // non-blocking once connected.
        int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(upstream_port_));
        if (u < 0 || ::connect(u, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
          if (u >= 0) ::close(u);
          ::close(c);
          continue;
        }
        SetNonBlocking(u);
        // Bytes leave as they come, as on a plain link: no Nagle delay of
        // the proxy's own on small frames.
        const int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        ::setsockopt(u, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        links.push_back(Link{c, u, {}, {}});
        ++open_;
      }
    }
  }
}

}  // namespace trel::testsupport
