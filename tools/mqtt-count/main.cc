// mqtt-count: subscribes to an MQTT topic filter and counts what arrives,
// printing the running count as a line whenever it changed, at most every
// 100 ms, and once more when it ends. See --help.
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mqtt-count/publish_counter.h"

namespace {

constexpr const char* kUsage = R"(usage: mqtt-count [-h HOST] [-p PORT] -t FILTER

Subscribes to the topic filter FILTER at QoS 0 on the broker at HOST:PORT
(127.0.0.1:1883) and counts the messages that arrive, without printing them:
the running count goes to standard output as a line whenever it changed, at
most every 100 ms, and once more on SIGINT or SIGTERM. "subscribed" goes to
standard error once the broker has granted the subscription. It reads the
stream in bursts a millisecond apart, so that counting costs the machine
little beside what it counts.
)";

// The signal handler does nothing but set this flag, in a type the language lets a handler write;
// the main loop does the rest.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Exit status 2 means a wrong command line, while Fail gives 1 for errors at run time.
int Usage(const char* problem) {
  std::fprintf(stderr, "mqtt-count: %s\n%s", problem, kUsage);
  return 2;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "mqtt-count: %s\n", what.c_str());
  return 1;
}

// send may take only part of the bytes, so it repeats from where it stopped. MSG_NOSIGNAL turns a
// closed connection into an error return instead of a SIGPIPE that would end the program.
bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Tries the resolved addresses in order and keeps the first that connects, so "localhost" can fail
// on ::1 and still succeed on 127.0.0.1. The caller must judge by the returned descriptor: error
// may hold text from an earlier attempt even on success.
int Connect(const std::string& host, const std::string& port, std::string& error) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    error = "resolve " + host + ": " + ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      // Built before close, which may change errno.
      error = "connect " + host + ":" + port + ": " + std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", port = "1883", filter;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The only option without a value, so it is handled before the check for a missing one. Note
    // that -h is the host.
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) return Usage(("missing value of " + a).c_str());
    const std::string v = argv[++i];
    if (a == "-h") {
      host = v;
    } else if (a == "-p") {
      port = v;
    } else if (a == "-t") {
      filter = v;
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  if (filter.empty()) return Usage("-t FILTER is required");

  struct sigaction sa{};
  sa.sa_handler = OnSignal;  // no SA_RESTART: a signal ends the wait in poll
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  std::string error;
  const int fd = Connect(host, port, error);
  if (fd < 0) return Fail(error);
  namespace mc = trel::tools::mqtt_count;
  // MQTT lets a client send more packets without waiting for CONNACK, so both go out together. The
  // process id keeps client ids apart: a broker drops an older connection when a new one uses the
  // same id.
  if (!SendAll(fd, mc::ConnectPacket("mqtt-count-" + std::to_string(::getpid())) + mc::SubscribePacket(filter))) {
    return Fail(std::string("send: ") + std::strerror(errno));
  }

  mc::PublishCounter counter;
  std::vector<std::uint8_t> buffer(1 << 18);
  std::uint64_t printed = 0;
  bool subscribed = false;
  auto next_print = std::chrono::steady_clock::now();
  // Flushes each line, since output to a pipe would otherwise sit in the buffer.
  auto print = [&] {
    std::printf("%llu\n", static_cast<unsigned long long>(counter.publications()));
    std::fflush(stdout);
    printed = counter.publications();
  };
  print();
  while (g_stop == 0) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms limit keeps the loop turning when nothing arrives, so the last change is still
    // printed and a signal that came just before the wait is noticed.
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return Fail(std::string("poll: ") + std::strerror(errno));
    if (ready > 0) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno != EINTR) return Fail(std::string("read: ") + std::strerror(errno));
      if (n == 0) {
        print();
        return Fail("the broker closed the connection");
      }
      // On failure the count so far is printed first, so that it is not lost.
      if (n > 0 && !counter.Feed(buffer.data(), static_cast<std::size_t>(n))) {
        print();
        return Fail("malformed packet from the broker");
      }
      // Type 2 is CONNACK, which must be the first packet from a broker. While the value is 0 the
      // check is passed over.
      if (counter.first_type() != 0 && counter.first_type() != 2) return Fail("the broker did not answer CONNECT");
      // The first packet is the CONNACK; the second is taken as the answer to SUBSCRIBE.
      if (!subscribed && counter.packets() >= 2) {
        subscribed = true;
        std::fprintf(stderr, "mqtt-count: subscribed\n");
      }
      // Let the next messages gather: one read a millisecond instead of one
      // wake-up per message.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto now = std::chrono::steady_clock::now();
    // The time moves on even when nothing was printed. If the count changes 30 ms after a check,
    // it is printed about 70 ms later, together with whatever else arrived by then.
    if (now >= next_print) {
      if (counter.publications() != printed) print();
      next_print = now + std::chrono::milliseconds(100);
    }
  }
  // Printed even if unchanged, so the last line is the total.
  print();
  ::close(fd);
  return 0;
}
