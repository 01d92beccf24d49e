/*
 * Tests PublishCounter on MQTT byte streams built in memory, then the counting program as a child
 * process against a real Mosquitto broker. The last test must keep its order: start the broker,
 * start the program, wait for its subscription, publish, stop it and read its output file.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "mqtt-count/publish_counter.h"
#include "support/mosquitto.h"
#include "support/ports.h"
#include "support/process.h"

namespace trel::tools::mqtt_count {
namespace {

std::string Publish(const std::string& topic, std::size_t payload_size) {
  return PublishPacket(topic, std::string(payload_size, 'x'));
}

// A broker's stream: CONNACK, SUBACK, then publications whose remaining
// lengths take one, two and three bytes, with a PINGRESP (no body) between.
std::string BrokerStream() {
  // The length is given because the bytes hold zeros, at which a plain literal would end.
  std::string s("\x20\x02\x00\x00", 4);
  s += std::string("\x90\x03\x00\x01\x00", 5);
  s += Publish("data/a", 10);
  s += Publish("data/b", 200);
  s += std::string("\xd0\x00", 2);
  s += Publish("data/c", 20000);
  s += Publish("data/d", 0);
  return s;
}

TEST(PublishCounterTest, CountsPublicationsWhereverTheStreamIsCut) {
  const std::string stream = BrokerStream();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(stream.data());
  // Pieces of one byte cut inside each header and length field; the last size hands over the whole
  // stream in one call.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    PublishCounter c;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(c.Feed(bytes + at, std::min(piece, stream.size() - at)));
    }
    EXPECT_EQ(c.publications(), 4u);
    // CONNACK, SUBACK, four publications and PINGRESP make 7; the first byte 0x20 holds type 2 in
    // its upper four bits.
    EXPECT_EQ(c.packets(), 7u);
    EXPECT_EQ(c.first_type(), 2);
  }
}

TEST(PublishCounterTest, RefusesALengthOfMoreThanFourBytes) {
  // Each 0xff has the continuation bit set, so the length would go on into a fifth byte, and MQTT
  // allows four.
  const std::string stream = Publish("data/a", 1) + std::string("\x30\xff\xff\xff\xff\x01", 6) + Publish("data/b", 1);
  PublishCounter c;
  EXPECT_FALSE(c.Feed(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()));
  EXPECT_EQ(c.publications(), 1u);
  // A refusal lasts: even a well-formed header is turned down afterwards.
  EXPECT_FALSE(c.Feed(reinterpret_cast<const std::uint8_t*>("\x30\x00"), 2));
}

// The program against a real broker: it subscribes, counts what a plain
// publisher sends on matching topics only, and prints the count.
TEST(MqttCountTest, CountsWhatTheBrokerDeliversOnTheFilter) {
  auto broker = testsupport::MosquittoBroker::Start();
  ASSERT_TRUE(broker.ok()) << broker.error().message();
  const std::string out = ::testing::TempDir() + "mqtt-count-" + std::to_string(::getpid()) + ".out";
  // SpawnLogged appends, so a leftover file could already hold "subscribed" and end the wait too
  // early.
  std::remove(out.c_str());
  auto pid = testsupport::SpawnLogged(
      {TM_MQTT_COUNT, "-h", (*broker)->host(), "-p", std::to_string((*broker)->port()), "-t", "data/#"}, out);
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  auto log = [&] {
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  // The broker hands a publication to the subscriptions it has at that moment, so publishing
  // sooner could lose some of the count.
  ASSERT_EQ(testsupport::WaitReady(*pid, std::chrono::seconds(10), std::chrono::milliseconds(20),
                                   [&] { return log().find("subscribed") != std::string::npos; }),
            testsupport::Readiness::kReady)
      << log();

  const int fd = testsupport::ConnectLoopback((*broker)->port());
  ASSERT_GE(fd, 0);
  std::string bytes = ConnectPacket("publisher");
  // Every fifth message goes to other/x: 100 of the 500 miss the filter data/# and 400 match.
  for (int i = 0; i < 500; ++i) bytes += Publish(i % 5 == 0 ? "other/x" : "data/p/t/d", 64);
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  // The newlines on both sides keep 1400 or 4000 from matching. The result is only stored here, so
  // the cleanup below runs either way.
  const bool counted = testsupport::WaitReady(*pid, std::chrono::seconds(10), std::chrono::milliseconds(20), [&] {
                         return log().find("\n400\n") != std::string::npos;
                       }) == testsupport::Readiness::kReady;
  ::close(fd);
  testsupport::StopChild(*pid);
  EXPECT_TRUE(counted) << log();
  // The last line, printed on SIGTERM, is the final count.
  const std::string text = log();
  EXPECT_NE(text.rfind("400\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 4), "400\n") << text;
  std::remove(out.c_str());
}

}  // namespace
}  // namespace trel::tools::mqtt_count
