// Test support: a real etcd server (/usr/bin/etcd) on free loopback ports
// with a temporary data directory, stopped and removed by the destructor.
//
//   auto etcd = EtcdServer::Start();            // ASSERT_TRUE(etcd.ok())
//   cfg.endpoints = {(*etcd)->endpoint()};      // "127.0.0.1:<port>"
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"

namespace trel::testsupport {

class EtcdServer {
 public:
  // Starts the server and waits (up to 20 s) until it reports healthy.
  static base::Result<std::unique_ptr<EtcdServer>> Start();
  ~EtcdServer();
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;

  int port() const { return client_port_; }
  // "127.0.0.1:<client port>"
  std::string endpoint() const;
  // What the server wrote to its standard output and error.
  std::string Log() const;

  void Stop();

 private:
  EtcdServer() = default;
  base::Status Launch();

  std::filesystem::path dir_;
  int client_port_ = 0;
  int peer_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace trel::testsupport
