// Test support: a real RabbitMQ broker on free loopback ports.
//
//   auto broker = RabbitBroker::Shared();   // ASSERT_TRUE(broker.ok())
//   cfg.host = (*broker)->host(); cfg.port = (*broker)->port();
//   cfg.username = (*broker)->username(); cfg.password = (*broker)->password();
//
// The broker runs under scripts/rabbitmq.sh with its own node name, data,
// logs, Erlang distribution port and epmd, no plugins, and one user whose
// password holds '@', ':' and '/'. Starting one takes seconds (an Erlang
// VM boots), so a test program shares one: Shared starts it at first use and
// it is stopped when the program ends. The runner script also stops it when
// the program dies without cleaning up (its standard input, a pipe from this
// process, ends then), so no broker, epmd or data directory outlives a test.
// Stop/Restart keep ports, user and data (exchanges declared durable stay).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"

namespace trel::testsupport {

class RabbitBroker {
 public:
  // The broker shared by the tests of this program (not thread-safe on first
  // use: call it from the test's thread).
  static base::Result<RabbitBroker*> Shared();
  // A broker of the caller's own.
  static base::Result<std::unique_ptr<RabbitBroker>> Start();
  ~RabbitBroker();
  RabbitBroker(const RabbitBroker&) = delete;
  RabbitBroker& operator=(const RabbitBroker&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

  // Stops the broker gracefully and waits until it has ended.
  void Stop();
  // Starts it again on the same ports and data and waits until it takes a
  // login.
  base::Status Restart();
  // Freezes the broker's processes (SIGSTOP): connections stay open and
  // nothing answers, once every thread has stopped. Resume lets them go on.
  void Pause();
  void Resume();
  // The broker's own log so far.
  std::string Log() const;
  // User and system CPU time the broker's processes have used so far.
  std::chrono::microseconds Cpu() const;
  // How long the last start took until the broker took a login.
  std::chrono::milliseconds start_time() const { return start_time_; }

 private:
  RabbitBroker() = default;
  base::Status Launch();

  std::filesystem::path dir_;
  std::string host_ = "127.0.0.1";
  int port_ = 0, dist_port_ = 0, epmd_port_ = 0;
  std::string username_ = "tm-user";
  std::string password_ = "p@ss:w/rd";
  pid_t runner_ = -1;  // scripts/rabbitmq.sh
  int runner_stdin_ = -1;
  pid_t owner_ = -1;   // the process that started it (not a forked child)
  std::chrono::milliseconds start_time_{0};
};

}  // namespace trel::testsupport
