// The diagnostics endpoint: the process's figures on a listener of its
// own, each wait on a peer bounded, and what Start reports.
#include "http/diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <string>

#include "http/test_client.h"

namespace trel::http {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::HttpGet;

TEST(DiagnosticsTest, ServesProcessFigures) {
  auto srv = DiagnosticsServer::Start("127.0.0.1:0");
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  int port = (*srv)->port();

  EXPECT_THAT(HttpGet(port, "/debug/pprof/"), HasSubstr("<a href=\"status\">"));
  std::string status = HttpGet(port, "/debug/pprof/status");
  EXPECT_THAT(status, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(status, HasSubstr("VmRSS:"));
  EXPECT_THAT(HttpGet(port, "/debug/pprof/threads"), MatchesRegex("(.|\r|\n)*\r\n\r\n[1-9][0-9]*\n"));
  EXPECT_THAT(HttpGet(port, "/debug/pprof/memory"), MatchesRegex("(.|\r|\n)*\r\n\r\n[1-9][0-9]*\n"));
  EXPECT_THAT(HttpGet(port, "/debug/pprof/fds"), MatchesRegex("(.|\r|\n)*\r\n\r\n[1-9][0-9]*\n"));
  std::string vars = HttpGet(port, "/debug/vars");
  EXPECT_THAT(vars, HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_THAT(vars, HasSubstr("\r\n\r\n{\"pid\":" + std::to_string(getpid()) + ",\"threads\":"));
  EXPECT_THAT(vars, HasSubstr(",\"openFds\":"));
  EXPECT_THAT(HttpGet(port, "/nope"), ::testing::StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(HttpGet(port, "/debug/vars", "DELETE"), ::testing::StartsWith("HTTP/1.1 405 Method Not Allowed\r\n"));
  std::string head = HttpGet(port, "/debug/vars", "HEAD");
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(head, ::testing::EndsWith("\r\n\r\n"));
}

// The figures are asked for when something is wrong: a peer that sends
// nothing is cut at the policy's header time-out and holds nobody up
// meanwhile, and once the server goes, its port is free again.
TEST(DiagnosticsTest, ASilentPeerIsCutAtItsTimeOutWhileOthersAreServed) {
  HttpListenerOptions policy = DiagnosticsPolicy();
  policy.read_header_timeout = std::chrono::milliseconds(300);
  auto srv = DiagnosticsServer::Start("127.0.0.1:0", nullptr, policy);
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  const int port = (*srv)->port();
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_THAT(HttpGet(port, "/debug/pprof/threads"), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  timeval limit{10, 0};
  setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  char b;
  EXPECT_EQ(read(silent, &b, 1), 0);  // closed by the server, not by the 10 s above
  close(silent);

  srv->reset();
  auto again = DiagnosticsServer::Start("127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(again.ok()) << again.error().message();
}

TEST(DiagnosticsTest, StartReportsAnAddressInUseOrAnAddressWithoutPort) {
  auto first = DiagnosticsServer::Start("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  std::string address = "127.0.0.1:" + std::to_string((*first)->port());
  auto second = DiagnosticsServer::Start(address);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "listen tcp " + address + ": bind: address already in use");
  auto no_port = DiagnosticsServer::Start("127.0.0.1");
  ASSERT_FALSE(no_port.ok());
  EXPECT_EQ(no_port.error().message(), "listen tcp 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace trel::http
