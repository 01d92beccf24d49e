// Test support: a real mosquitto broker on a free loopback port, and a
// subscriber that records what the broker delivers.
//
//   auto broker = MosquittoBroker::Start();          // ASSERT_TRUE(broker.ok())
//   RecordingSubscriber sub((*broker)->host(), (*broker)->port(), "data/#");
//   ... publish ...
//   auto msgs = sub.WaitFor(1, std::chrono::seconds(5));
//
// The broker runs as a child process with a temporary configuration
// (anonymous access, no persistence) and is stopped by the destructor.
// Stop/Restart keep the same port so that clients can reconnect.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace trel::testsupport {

class MosquittoBroker {
 public:
  // `extra_config`: further lines of the broker's configuration file, for
  // instance "log_type all" or "allow_anonymous false" (a later line wins).
  static base::Result<std::unique_ptr<MosquittoBroker>> Start(std::vector<std::string> extra_config = {});
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // The broker's process id (-1 while stopped).
  pid_t pid() const { return pid_; }
  // "tcp://127.0.0.1:<port>"
  std::string address() const;

  // Stops the broker process (SIGTERM) and waits for it to end.
  void Stop();
  // Starts it again on the same port and waits until it accepts connections.
  base::Status Restart();
  // Freezes the broker process (SIGSTOP): connections stay open, nothing is
  // read or answered once it has stopped, until Resume (SIGCONT). Stop
  // resumes it first.
  void Pause();
  void Resume();
  // What the broker wrote to its standard output and error.
  std::string Log() const;

 private:
  MosquittoBroker() = default;
  base::Status Launch();

  std::filesystem::path dir_;
  std::vector<std::string> extra_config_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  pid_t pid_ = -1;
};

// A minimal MQTT 3.1.1 client of its own (QoS 0, no keep-alive) subscribed
// to one filter, keeping every message. It shares nothing with the client
// library under test, so it sees exactly the bytes the broker delivers.
class RecordingSubscriber {
 public:
  struct Message {
    std::string topic;
    std::string payload;
  };
  // Connects and waits for the subscription's acknowledgement; check ok()
  // before use.
  RecordingSubscriber(const std::string& host, int port, const std::string& filter);
  ~RecordingSubscriber();
  const base::Status& status() const { return status_; }
  bool ok() const { return status_.ok(); }

  // Waits until at least `n` messages arrived or `timeout` passed; returns
  // all messages received so far.
  std::vector<Message> WaitFor(size_t n, std::chrono::milliseconds timeout);
  // The same without copying them: how many arrived.
  size_t WaitForCount(size_t n, std::chrono::milliseconds timeout);
  std::vector<Message> Messages();

 private:
  void ReadLoop();
  int fd_ = -1;
  std::thread reader_;
  base::Status status_;
  bool subscribed_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
};

}  // namespace trel::testsupport
