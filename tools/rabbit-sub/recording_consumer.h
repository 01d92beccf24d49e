// A subscriber that sees exactly what a RabbitMQ broker delivers.
//
//   auto sub = RecordingConsumer::Start({.port = port, .username = u, .password = p,
//                                        .exchange = "trelmovan", .binding_keys = {"data.#"}});
//   ASSERT_TRUE(sub.ok());
//   ... publish ...
//   auto msgs = (*sub)->WaitFor(1, std::chrono::seconds(5));
//
// Start declares the exchange (topic, durable, as the driver's subscriptions
// do) and a queue of its own (server-named, exclusive, auto-delete) bound
// with each binding key, then consumes without acknowledgements on a thread
// of its own. Messages are kept, or handed to `on_message` when it is set.
// The consumer ends when the broker goes away; the destructor stops it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace trel::tools::rabbit_sub {

struct Message {
  std::string exchange;
  std::string routing_key;
  std::string body;
  std::string content_type;  // empty when not set
  int delivery_mode = 0;     // 0 when not set
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 5672;
  std::string vhost = "/";
  std::string username;
  std::string password;
  std::string exchange;
  std::vector<std::string> binding_keys = {"#"};
  // Called on the consumer's thread for every message instead of keeping it.
  std::function<void(const Message&)> on_message;
};

class RecordingConsumer {
 public:
  // Connects, declares and binds; fails with the step and the broker's or
  // the library's reason.
  static base::Result<std::unique_ptr<RecordingConsumer>> Start(Options options);
  ~RecordingConsumer();
  RecordingConsumer(const RecordingConsumer&) = delete;
  RecordingConsumer& operator=(const RecordingConsumer&) = delete;

  // Waits until at least `n` messages arrived or `timeout` passed; returns
  // all kept so far.
  std::vector<Message> WaitFor(size_t n, std::chrono::milliseconds timeout);
  std::vector<Message> Messages();
  // Messages received, kept or handed on.
  uint64_t count();
  // Whether the consumer still runs (the broker has not gone away).
  bool running();

 private:
  RecordingConsumer() = default;
  void Run();

  Options options_;
  void* conn_ = nullptr;  // amqp_connection_state_t, used by the thread once started
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
  uint64_t count_ = 0;
  bool running_ = true;
};

}  // namespace trel::tools::rabbit_sub
