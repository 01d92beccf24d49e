/*
 * Runs a real mosquitto as a child process and records what it delivers through a small MQTT
 * client written directly on a socket. Start makes a temporary directory and picks a port; Launch
 * writes the configuration there, spawns the broker and waits until the port accepts connections.
 * The subscriber's constructor sends its two packets and then starts a reader thread, which parses
 * incoming packets and stores messages under mu_, waking the callers that wait on cv_.
 */
#include "support/mosquitto.h"
#include "support/ports.h"
#include "support/process.h"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"

namespace trel::testsupport {
namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";

// The readiness probe for Launch: a completed TCP connect is enough, and the connection is closed
// at once without any MQTT exchange.
bool Accepts(int port) {
  int fd = ConnectLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

}  // namespace

base::Result<std::unique_ptr<MosquittoBroker>> MosquittoBroker::Start(std::vector<std::string> extra_config) {
  std::unique_ptr<MosquittoBroker> b(new MosquittoBroker());
  b->extra_config_ = std::move(extra_config);
  char tmpl[] = "/tmp/tm-mosquitto-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return base::Error("mkdtemp failed");
  b->dir_ = tmpl;
  // The broker drops root privileges; it must still be able to read here.
  ::chmod(tmpl, 0755);
  // The port is free when probed; another process may take it before the
  // broker binds it, so try a few ports.
  base::Status st = base::Error("no attempt");
  // Any failure of Launch leads to another try, not just a taken port; the configuration is
  // rewritten with the new port, and the last error is the one returned.
  for (int attempt = 0; attempt < 5; ++attempt) {
    b->port_ = FreeLoopbackPort();
    if (b->port_ <= 0) return base::Error("no free loopback port");
    st = b->Launch();
    if (st.ok()) return b;
  }
  return st.error();
}

MosquittoBroker::~MosquittoBroker() {
  // Files first: a test may end the process while the broker is being
  // stopped (its clients see the loss at once).
  std::error_code ec;
  // Given `ec`, remove_all reports file system errors there instead of throwing, which must not
  // happen in a destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  Stop();
}

std::string MosquittoBroker::address() const { return base::Sprintf("tcp://%s:%d", host_, port_); }

base::Status MosquittoBroker::Launch() {
  auto conf = dir_ / "mosquitto.conf";
  {
    // The inner scope closes the stream, so the whole file is on disk before the broker is spawned
    // to read it.
    std::ofstream out(conf);
    out << "listener " << port_ << " " << host_ << "\n"
        << "allow_anonymous true\n"
        << "persistence false\n";
    for (const auto& line : extra_config_) out << line << "\n";
  }
  ::chmod(conf.c_str(), 0644);
  auto log = (dir_ / "mosquitto.log").string();
  ASSIGN_OR_RETURN(pid_, SpawnLogged({kMosquitto, "-c", conf.string()}, log));
  switch (WaitReady(pid_, std::chrono::seconds(10), std::chrono::milliseconds(10), [this] { return Accepts(port_); })) {
    case Readiness::kReady:
      return base::Ok();
    case Readiness::kExited:
      // Clearing the id keeps Stop from signalling a process that has already ended.
      pid_ = -1;
      return base::Errorf("mosquitto exited at start: %s", Log());
    case Readiness::kTimedOut:
      break;
  }
  // The child is still running after a timeout, so it is stopped before Start tries another port.
  Stop();
  return base::Errorf("mosquitto did not accept connections on port %d", port_);
}

void MosquittoBroker::Stop() {
  if (pid_ <= 0) return;
  Resume();  // a frozen process would not see the signal
  StopChild(pid_);
  pid_ = -1;
}

void MosquittoBroker::Pause() {
  if (pid_ > 0) SuspendAndWait(pid_);
}

// SIGCONT does not disturb a process that is already running, so Stop can call this without
// knowing whether Pause came before.
void MosquittoBroker::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// Launch reuses port_ and the extra lines. Unlike Start, this makes a single attempt and never
// moves to another port.
base::Status MosquittoBroker::Restart() {
  Stop();
  return Launch();
}

std::string MosquittoBroker::Log() const {
  std::ifstream in(dir_ / "mosquitto.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// An MQTT string is a two-byte length, high byte first, and then the bytes: "MQTT" becomes 00 04
// and four letters. `s` must not exceed 65535 bytes.
void PutString(std::string& out, std::string_view s) {
  out += static_cast<char>(s.size() >> 8);
  out += static_cast<char>(s.size() & 0xff);
  out += s;
}

// The body length goes out seven bits at a time, lowest first, with the top bit set while more
// follow. A body of 321 bytes gives 321 % 128 = 65, sent as 0xC1, then 2, sent as 0x02.
std::string Packet(uint8_t header, const std::string& body) {
  std::string out(1, static_cast<char>(header));
  size_t len = body.size();
  do {
    uint8_t b = len % 128;
    len /= 128;
    if (len > 0) b |= 0x80;
    out += static_cast<char>(b);
  } while (len > 0);
  return out + body;
}

bool ReadFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, buf, n);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

RecordingSubscriber::RecordingSubscriber(const std::string& host, int port, const std::string& filter) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    status_ = base::Errorf("subscriber: cannot connect to %s:%d", host, port);
    return;
  }
  // CONNECT: protocol "MQTT" level 4, clean session, keep-alive 0, empty client id.
  std::string connect;
  PutString(connect, "MQTT");
  connect += '\x04';
  connect += '\x02';
  // The explicit size is needed: without it the string would end at the first zero byte and be
  // empty.
  connect += std::string("\x00\x00", 2);
  PutString(connect, "");
  // SUBSCRIBE: packet id 1, one filter at QoS 0.
  std::string subscribe("\x00\x01", 2);
  PutString(subscribe, filter);
  subscribe += '\x00';
  // SUBSCRIBE follows without waiting for the CONNACK, which MQTT 3.1.1 permits; ReadLoop reads
  // that reply and ignores it.
  if (!WriteFull(fd_, Packet(0x10, connect)) || !WriteFull(fd_, Packet(0x82, subscribe))) {
    status_ = base::Error("subscriber: write failed");
    return;
  }
  reader_ = std::thread([this] { ReadLoop(); });
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, std::chrono::seconds(10), [this] { return subscribed_; })) {
    status_ = base::Error("subscriber: no subscription acknowledgement");
  }
}

void RecordingSubscriber::ReadLoop() {
  while (true) {
    char header;
    if (!ReadFull(fd_, &header, 1)) return;
    // Reverses the length coding in Packet: 0xC1 0x02 gives 65 + 2 * 128 = 321.
    size_t len = 0, mult = 1;
    char b;
    do {
      if (!ReadFull(fd_, &b, 1)) return;
      len += (static_cast<uint8_t>(b) & 0x7f) * mult;
      mult *= 128;
    } while (static_cast<uint8_t>(b) & 0x80);
    std::string body(len, '\0');
    if (!ReadFull(fd_, body.data(), len)) return;
    uint8_t type = static_cast<uint8_t>(header) >> 4;
    // Locked after the blocking reads, so callers can get at the messages while the thread waits
    // for data.
    std::lock_guard lk(mu_);
    if (type == 9) {  // SUBACK
      subscribed_ = true;
    } else if (type == 3 && body.size() >= 2) {  // PUBLISH at QoS 0
      // For the body 00 03 "a/b" "hi", tlen is 3: the topic is the three bytes from offset 2, the
      // payload the rest from offset 5.
      size_t tlen = (static_cast<uint8_t>(body[0]) << 8) | static_cast<uint8_t>(body[1]);
      messages_.push_back(Message{body.substr(2, tlen), body.substr(2 + tlen)});
    }
    cv_.notify_all();
  }
}

RecordingSubscriber::~RecordingSubscriber() {
  if (fd_ >= 0) {
    WriteFull(fd_, std::string("\xe0\x00", 2));  // DISCONNECT
    ::shutdown(fd_, SHUT_RDWR);
  }
  // The shutdown above ends a read the thread is blocked in. Closing waits for the join, so the
  // descriptor number cannot be reused under the reader.
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::vector<RecordingSubscriber::Message> RecordingSubscriber::WaitFor(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // The result is ignored: after a timeout the caller simply gets fewer than `n` messages.
  cv_.wait_for(lk, timeout, [&] { return messages_.size() >= n; });
  return messages_;
}

size_t RecordingSubscriber::WaitForCount(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return messages_.size() >= n; });
  return messages_.size();
}

std::vector<RecordingSubscriber::Message> RecordingSubscriber::Messages() {
  std::lock_guard lk(mu_);
  return messages_;
}

}  // namespace trel::testsupport
