/*
 * Joins topic segments with "/" and keeps a table of filters and handlers beside the MQTT client,
 * which does the network work. An incoming message passes from the client's session thread through
 * a match against that table to the handler pool. Connection changes reach the registered
 * observers on the client's event thread, and publications go to the client on the caller's
 * thread. The configuration is checked before connecting, and the queue object must stay alive
 * until the close function returned with it has run.
 */
#include "sdk/conn/mq/mqtt.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "sdk/conn/mq/handler_pool.h"
#include "sdk/conn/mq/mqtt_client.h"

namespace trel::sdk::conn::mq {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kKeepAliveSeconds = 60;
constexpr auto kConnectTimeout = 20s;
constexpr auto kPingTimeout = 10s;
// The client doubles this after each failed attempt up to the configured limit: with a limit of 5
// s the waits are 1, 2, 4, 5 and 5 s.
constexpr auto kMinReconnectDelay = 1s;
// Bounds the wait for another thread's write to finish; past it the connection closes without a
// DISCONNECT packet.
constexpr auto kDisconnectGrace = 250ms;

MqttClient::Options ClientOptions(const MQTTConfig& config) {
  MqttClient::Options o;
  o.host = config.host;
  o.port = static_cast<int>(config.port);
  // An empty client id lets the broker assign one (allowed with a clean session).
  o.connect.clean_session = true;
  o.connect.keep_alive_seconds = kKeepAliveSeconds;
  o.connect.username = config.username;
  o.connect.password = config.password;
  o.connect_timeout = kConnectTimeout;
  o.ping_timeout = kPingTimeout;
  o.min_reconnect_delay = kMinReconnectDelay;
  // At least the first wait, so that the waits never shrink.
  o.max_reconnect_delay = std::max<std::chrono::milliseconds>(
      kMinReconnectDelay, std::chrono::duration_cast<std::chrono::milliseconds>(config.max_reconnect_interval));
  // CheckMQTTConfig has run by now. Without it the narrowing would hide bad values: 256 would
  // become 0.
  o.qos = static_cast<uint8_t>(config.qos);
  return o;
}

class Mqtt final : public MQ {
 public:
  explicit Mqtt(HandlerPool::Limits limits) : handlers_(limits) {}

  ~Mqtt() override {
    // The client first: no message arrives after it; then the handlers still
    // queued run and their threads end with the pool.
    client_.reset();
  }

  base::Status Connect(const MQTTConfig& config) {
    // The lambdas hold this object's address, so it must not move while the client lives.
    MqttClient::Observer observer{
        .connected = [this] { OnConnected(); },
        .lost = [this](const base::Error& cause) { OnLost(cause); },
        .message = [this](std::string_view topic, std::string_view payload) { OnMessage(topic, payload); },
    };
    ASSIGN_OR_RETURN(client_, MqttClient::Connect(ClientOptions(config), std::move(observer)));
    return base::Ok();
  }

  void Disconnect() { client_->Disconnect(kDisconnectGrace); }

  // --- MQ ---
  void Callback(std::shared_ptr<mq::Callback> cb) override {
    // Observers run with lock_ held, so one that registers another from its own Connect or Lost
    // would block the event thread for good.
    std::unique_lock lk(lock_);
    callbacks_.push_back(std::move(cb));
  }

  base::Status Consume(const base::Context& ctx, const std::vector<std::string>& topic_params, int split_n,
                       Handler handler) override {
    std::string filter = JoinTopic(topic_params, "/");
    {
      // Registered before subscribing so that nothing sent right after the
      // acknowledgement is missed.
      std::lock_guard lk(subs_mu_);
      subs_.push_back(std::make_shared<const Subscription>(Subscription{filter, split_n, std::move(handler)}));
    }
    // Waits for the broker's SUBACK, so the handler may already be running on a pool thread before
    // Consume returns.
    if (auto st = client_->Subscribe(ctx, filter); !st.ok()) {
      RemoveSubscription(filter);
      return st;
    }
    return base::Ok();
  }

  base::Status Publish(const base::Context& ctx, const std::vector<std::string>& topic_params,
                       std::string_view payload) override {
    // Joined in a buffer the thread keeps: no allocation per message.
    thread_local std::string topic;
    topic.clear();
    for (size_t i = 0; i < topic_params.size(); ++i) {
      if (i > 0) topic += '/';
      topic += topic_params[i];
    }
    return client_->Publish(ctx, topic, payload);
  }

  AwaitOutcomes PublishAcknowledged(const base::Context& ctx, std::span<const Message> messages) override {
    std::vector<std::string> topics;
    // Needed for correctness, not just speed: `out` holds views into these strings, and a
    // reallocation would move short ones and leave the views dangling.
    topics.reserve(messages.size());
    std::vector<MqttMessage> out;
    out.reserve(messages.size());
    for (const Message& m : messages) {
      topics.push_back(JoinTopic(*m.topic, "/"));
      out.push_back(MqttMessage{topics.back(), m.payload});
    }
    // The client copies topic and payload into its own frames before returning, so both vectors
    // may go. The returned wait still uses the client and must run before the queue is destroyed.
    return client_->PublishAllAcknowledged(ctx, out);
  }

  bool Connected() const override { return client_->connected(); }

  base::Status UnSubscription(const base::Context& ctx, const std::vector<std::string>& topic_params) override {
    std::string filter = JoinTopic(topic_params, "/");
    // On failure the entry stays, since the broker may still be sending messages for this filter.
    RETURN_IF_ERROR(client_->Unsubscribe(ctx, filter));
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
    // Handlers already given to the pool hold their own reference and still run after the removal.
    std::lock_guard lk(subs_mu_);
    std::erase_if(subs_, [&](const auto& s) { return s->filter == filter; });
  }

  void OnLost(const base::Error& cause) {
    lost_.store(true);
    logger::Default().Errorf("MQTT Lost错误: %s", cause.message());
    std::unique_lock lk(lock_);
    for (const auto& cb : callbacks_) {
      auto st = cb->Lost(*this);
      if (!st.ok()) logger::Default().Fatalf("lost callback err, %s", st.error().message());
    }
  }

  void OnConnected() {
    logger::Default().Infof("MQTT 已连接");
    // Clearing the flag as it is read counts one reconnection per loss and leaves out the first
    // connection.
    if (lost_.exchange(false)) CountReconnect(kMqttType);
    std::unique_lock lk(lock_);
    for (const auto& cb : callbacks_) {
      auto st = cb->Connect(*this);
      if (!st.ok()) logger::Default().Fatalf("connect callback err, %s", st.error().message());
    }
  }

  // On the client's session thread: hands each matching handler to the pool.
  void OnMessage(std::string_view topic, std::string_view payload) {
    // Copied out so that subs_mu_ is free during Submit, which can wait for room in the pool;
    // holding it there would stall Consume and UnSubscription.
    std::vector<std::shared_ptr<const Subscription>> matched;
    {
      std::lock_guard lk(subs_mu_);
      for (const auto& s : subs_) {
        if (TopicMatches(s->filter, topic)) matched.push_back(s);
      }
    }
    if (matched.empty()) return;
    // The views end with this call, so the handlers share one owned copy.
    auto msg = std::make_shared<const std::pair<std::string, std::string>>(topic, payload);
    for (auto& s : matched) {
      handlers_.Submit([s = std::move(s), msg] { s->handler(msg->first, SplitTopic(msg->first, s->split_n), msg->second); });
    }
  }

  std::shared_mutex lock_;  // guards callbacks_
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  std::atomic<bool> lost_{false};  // lost since the last connection

  // Separate from lock_, so that an observer can call Consume from Connect while lock_ is held.
  std::mutex subs_mu_;
  std::vector<std::shared_ptr<const Subscription>> subs_;

  // Declared before the client: destroyed after it, so that no message is
  // handed to a pool that is gone.
  HandlerPool handlers_;
  std::unique_ptr<MqttClient> client_;
};

}  // namespace

bool TopicMatches(std::string_view filter, std::string_view topic) {
  // Wildcards at the first level do not match topics reserved by the broker.
  if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#')) return false;
  size_t f = 0, t = 0;
  while (true) {
    size_t fe = filter.find('/', f);
    std::string_view flevel = filter.substr(f, fe == std::string_view::npos ? std::string_view::npos : fe - f);
    // Tested before the topic runs out, so "a/#" also matches "a" itself.
    if (flevel == "#") return true;
    if (t > topic.size()) return false;  // topic exhausted, filter has more levels
    size_t te = topic.find('/', t);
    std::string_view tlevel = topic.substr(t, te == std::string_view::npos ? std::string_view::npos : te - t);
    if (flevel != "+" && flevel != tlevel) return false;
    bool flast = fe == std::string_view::npos, tlast = te == std::string_view::npos;
    if (flast && tlast) return true;
    if (flast) return false;
    f = fe + 1;
    // One past the end marks a used-up topic, as opposed to an empty last level: "a/+" matches
    // "a/" (t is 2, size 2) but not "a" (t is 2, size 1).
    t = tlast ? topic.size() + 1 : te + 1;
  }
}

base::Status CheckMQTTConfig(const MQTTConfig& config) {
  if (config.qos != 0 && config.qos != 1) {
    return base::Errorf("mq.mqtt.qos: %d is not supported; use 0 (no acknowledgement) or 1 (wait for the broker's PUBACK)",
                        config.qos);
  }
  return base::Ok();
}

base::Result<Queue> NewMQTTClient(const MQTTConfig& config, HandlerPool::Limits handlers) {
  RETURN_IF_ERROR(CheckMQTTConfig(config));
  auto client = std::make_unique<Mqtt>(handlers);
  RETURN_IF_ERROR(client->Connect(config));
  // Taken before the move empties `client`; the object itself stays where it is.
  Mqtt* raw = client.get();
  return Queue{std::move(client), [raw] { raw->Disconnect(); }};
}

}  // namespace trel::sdk::conn::mq
