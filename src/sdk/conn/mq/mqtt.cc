#include "sdk/conn/mq/mqtt.h"

#include <mqtt/async_client.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/blocking.h"
#include "base/format.h"
#include "logger/logger.h"

namespace trel::sdk::conn::mq {
namespace {

using namespace std::chrono_literals;

constexpr auto kKeepAlive = 60s;
constexpr auto kConnectTimeout = 20s;
constexpr auto kMinReconnectDelay = 1s;
constexpr auto kMaxReconnectDelay = 10min;
constexpr auto kDisconnectGrace = 250ms;

base::Error ClientError(const mqtt::exception& e) { return base::Error(e.what()); }

class Mqtt final : public MQ {
 public:
  explicit Mqtt(const MQTTConfig& config)
      // An empty client id lets the broker assign one (allowed with a clean session).
      : client_(std::make_unique<mqtt::async_client>(config.DNS(), "")) {
    opts_ = mqtt::connect_options_builder()
                .mqtt_version(MQTTVERSION_3_1_1)
                .clean_session(true)
                .keep_alive_interval(kKeepAlive)
                .connect_timeout(kConnectTimeout)
                .automatic_reconnect(kMinReconnectDelay, kMaxReconnectDelay)
                .user_name(config.username)
                .password(config.password)
                .finalize();
    client_->set_connection_lost_handler([this](const std::string& cause) { OnLost(cause); });
    client_->set_connected_handler([this](const std::string&) { OnConnected(); });
    client_->set_message_callback([this](mqtt::const_message_ptr msg) { OnMessage(std::move(msg)); });
  }

  ~Mqtt() override {
    // Destroying the client stops its callbacks; then wait for handlers still running.
    client_.reset();
    std::unique_lock lk(inflight_mu_);
    inflight_cv_.wait(lk, [this] { return inflight_ == 0; });
  }

  base::Status Connect() {
    try {
      client_->connect(opts_)->wait();
    } catch (const mqtt::exception& e) {
      return ClientError(e);
    }
    return base::Ok();
  }

  void Disconnect() {
    try {
      client_->disconnect(std::chrono::duration_cast<std::chrono::milliseconds>(kDisconnectGrace))->wait();
    } catch (const mqtt::exception&) {
      // Already disconnected: nothing left to close.
    }
  }

  // --- MQ ---
  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::unique_lock lk(lock_);
    callbacks_.push_back(std::move(cb));
  }

  base::Status Consume(const base::Context&, const std::vector<std::string>& topic_params, int split_n,
                       Handler handler) override {
    std::string filter = JoinTopic(topic_params, "/");
    {
      // Registered before subscribing so that nothing sent right after the
      // acknowledgement is missed.
      std::lock_guard lk(subs_mu_);
      subs_.push_back(Subscription{filter, split_n, std::move(handler)});
    }
    try {
      client_->subscribe(filter, 0)->wait();
    } catch (const mqtt::exception& e) {
      RemoveSubscription(filter);
      return ClientError(e);
    }
    return base::Ok();
  }

  base::Status Publish(const base::Context& ctx, const std::vector<std::string>& topic_params,
                       std::string_view payload) override {
    try {
      auto msg = mqtt::make_message(JoinTopic(topic_params, "/"), payload.data(), payload.size(), 0, false);
      mqtt::delivery_token_ptr tok = client_->publish(std::move(msg));
      // The client's own thread sends it; meanwhile this thread only waits.
      base::BlockingScope waiting;
      if (auto deadline = ctx.Deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now());
        if (left < 0ms || !tok->wait_for(left)) return base::Error("context deadline exceeded");
      } else {
        tok->wait();
      }
    } catch (const mqtt::exception& e) {
      return ClientError(e);
    }
    return base::Ok();
  }

  base::Status UnSubscription(const base::Context&, const std::vector<std::string>& topic_params) override {
    std::string filter = JoinTopic(topic_params, "/");
    try {
      client_->unsubscribe(filter)->wait();
    } catch (const mqtt::exception& e) {
      return ClientError(e);
    }
    RemoveSubscription(filter);
    return base::Ok();
  }

 private:
  struct Subscription {
    std::string filter;
    int split_n;
    Handler handler;
  };

  void RemoveSubscription(const std::string& filter) {
    std::lock_guard lk(subs_mu_);
    std::erase_if(subs_, [&](const Subscription& s) { return s.filter == filter; });
  }

  void OnLost(const std::string& cause) {
    // The client does not always name a cause; the loss is still worth a line.
    logger::Default().Errorf("MQTT Lost错误: %s", cause.empty() ? std::string("connection lost") : cause);
    std::unique_lock lk(lock_);
    for (const auto& cb : callbacks_) {
      auto st = cb->Lost(*this);
      if (!st.ok()) logger::Default().Fatalf("lost callback err, %s", st.error().message());
    }
  }

  void OnConnected() {
    logger::Default().Infof("MQTT 已连接");
    std::unique_lock lk(lock_);
    for (const auto& cb : callbacks_) {
      auto st = cb->Connect(*this);
      if (!st.ok()) logger::Default().Fatalf("connect callback err, %s", st.error().message());
    }
  }

  void OnMessage(mqtt::const_message_ptr msg) {
    const std::string& topic = msg->get_topic();
    std::vector<Subscription> matched;
    {
      std::lock_guard lk(subs_mu_);
      for (const auto& s : subs_) {
        if (TopicMatches(s.filter, topic)) matched.push_back(s);
      }
    }
    for (auto& s : matched) {
      {
        std::lock_guard lk(inflight_mu_);
        ++inflight_;
      }
      // One thread per message: a slow handler must not hold up the client.
      std::thread([this, s = std::move(s), msg] {
        s.handler(msg->get_topic(), SplitTopic(msg->get_topic(), s.split_n), msg->get_payload_str());
        std::lock_guard lk(inflight_mu_);
        if (--inflight_ == 0) inflight_cv_.notify_all();
      }).detach();
    }
  }

  std::shared_mutex lock_;  // guards callbacks_
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  std::unique_ptr<mqtt::async_client> client_;
  mqtt::connect_options opts_;

  std::mutex subs_mu_;
  std::vector<Subscription> subs_;

  std::mutex inflight_mu_;
  std::condition_variable inflight_cv_;
  int inflight_ = 0;
};

}  // namespace

bool TopicMatches(std::string_view filter, std::string_view topic) {
  // Wildcards at the first level do not match topics reserved by the broker.
  if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#')) return false;
  size_t f = 0, t = 0;
  while (true) {
    size_t fe = filter.find('/', f);
    std::string_view flevel = filter.substr(f, fe == std::string_view::npos ? std::string_view::npos : fe - f);
    if (flevel == "#") return true;
    if (t > topic.size()) return false;  // topic exhausted, filter has more levels
    size_t te = topic.find('/', t);
    std::string_view tlevel = topic.substr(t, te == std::string_view::npos ? std::string_view::npos : te - t);
    if (flevel != "+" && flevel != tlevel) return false;
    bool flast = fe == std::string_view::npos, tlast = te == std::string_view::npos;
    if (flast && tlast) return true;
    if (flast) return false;
    f = fe + 1;
    t = tlast ? topic.size() + 1 : te + 1;
  }
}

base::Result<Queue> NewMQTTClient(const MQTTConfig& config) {
  auto client = std::make_unique<Mqtt>(config);
  RETURN_IF_ERROR(client->Connect());
  Mqtt* raw = client.get();
  return Queue{std::move(client), [raw] { raw->Disconnect(); }};
}

}  // namespace trel::sdk::conn::mq
