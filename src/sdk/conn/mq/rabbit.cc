/*
 * Publishes and consumes over one current AMQP connection and replaces it when it is lost.
 * Operations copy the shared pointer conn_ under mu_ and then work without the lock, so a redial
 * can swap it meanwhile. A loss reaches OnLost on the connection's thread, is parked in lost_ and
 * wakes Supervise, which tells the observers, redials with pauses and installs the next
 * connection. A subscription has its own thread and stays tied to the connection it began on.
 * Connect must succeed before any operation, since conn_ is null until then.
 */
#include "sdk/conn/mq/rabbit.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "logger/logger.h"
#include "sdk/conn/mq/amqp_timing.h"

namespace trel::sdk::conn::mq {
namespace {

// The name under `key` in the context, else the configured one.
const std::string* NameOf(const base::Context& ctx, const base::ContextKey& key, const std::string& configured) {
  // An empty text under `key` counts as none. The result points into the context or `configured`,
  // so both must outlive its use.
  if (const std::string* s = ctx.Value<std::string>(key); s != nullptr && !s->empty()) return s;
  return configured.empty() ? nullptr : &configured;
}

class Rabbit final : public MQ {
 public:
  Rabbit(const RabbitMQConfig& config, const RabbitOptions& options)
      : config_(config), options_(options), now_(amqp::ClockOrSteady(options.clock)) {
    settings_.host = config.host;
    settings_.port = static_cast<int>(config.port);
    settings_.vhost = config.vhost.empty() ? "/" : config.vhost;
    settings_.username = config.username;
    settings_.password = config.password;
    settings_.heartbeat = options.heartbeat;
    settings_.connect_timeout = options.connect_timeout;
    settings_.max_channels_in_flight = options.max_channels_in_flight;
    settings_.publish_channels = options.publish_channels;
    settings_.clock = options.clock;
  }

  ~Rabbit() override {
    Close();  // ends every subscription
    std::vector<std::unique_ptr<Subscription>> ended;
    {
      std::lock_guard lk(subs_mu_);
      ended = std::move(subs_);
      std::move(orphans_.begin(), orphans_.end(), std::back_inserter(ended));
    }
    // Joined without subs_mu_: a handler still running may be in UnSubscription, which takes it.
    for (auto& s : ended) s->Join();
    // The connection's thread may still be calling OnLost (a loss just
    // before Close): the connection joins it, while this object's members
    // are still there to take the call.
    std::shared_ptr<AmqpConnection> conn;
    {
      std::lock_guard lk(mu_);
      conn = std::move(conn_);
    }
    // Released outside mu_, because OnLost takes that lock on the very thread being joined here.
    conn.reset();
  }

  // The first connection; later ones are the supervisor's.
  base::Status Connect() {
    ASSIGN_OR_RETURN(std::shared_ptr<AmqpConnection> conn, Dial());
    {
      std::lock_guard lk(mu_);
      conn_ = std::move(conn);
    }
    up_.store(true);
    logger::Default().Infof("RabbitMQ 已连接: %s", config_.MaskedDNS());
    // Started last, so a failed first dial leaves no thread behind and is not retried.
    supervisor_ = std::thread([this] { Supervise(); });
    return base::Ok();
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      if (closing_) return;
      closing_ = true;
    }
    cv_.notify_all();
    // The supervisor may be inside a dial, where cv_ cannot wake it.
    abort_.Fire();
    // Joined before conn_ is read, so that a connection dialled at the last moment is the one
    // closed. Not joinable when the first dial failed.
    if (supervisor_.joinable()) supervisor_.join();
    std::shared_ptr<AmqpConnection> conn;
    {
      std::lock_guard lk(mu_);
      conn = conn_;
    }
    if (!conn) return;
    if (base::Status st = conn->Close(options_.close_timeout); !st.ok()) {
      logger::Default().Errorf("rabbitmq close error: %s", st.error().message());
    }
  }

  // --- MQ ---
  void Callback(std::shared_ptr<mq::Callback> cb) override {
    // The first connection was made before the caller had the client, so the Connect of `cb` runs
    // for later ones only.
    std::unique_lock lk(callbacks_mu_);
    callbacks_.push_back(std::move(cb));
  }

  base::Status Consume(const base::Context& ctx, const std::vector<std::string>& topic_params, int split_n,
                       Handler handler) override {
    const std::string* queue = NameOf(ctx, kQueueKey, config_.queue);
    if (queue == nullptr) return base::Error("context queue not found");
    const std::string* exchange = NameOf(ctx, kExchangeKey, config_.exchange);
    if (exchange == nullptr) return base::Error("context exchange not found");
    // The key also serves as consumer tag, which is how UnSubscription finds the subscription from
    // the topic alone.
    std::string key = JoinTopic(topic_params, ".");
    std::shared_ptr<AmqpConnection> conn = Current();
    auto deliveries = std::make_shared<Deliveries>();
    ConsumerSetup setup{.queue = *queue, .exchange = *exchange, .binding_key = key, .consumer_tag = key, .prefetch = 1};
    base::Result<uint16_t> channel = conn->Consume(ctx, setup, deliveries);
    if (!channel.ok()) {
      deliveries->Close();
      return channel.error();
    }
    auto sub = std::make_unique<Subscription>();
    sub->tag = key;
    sub->channel = *channel;
    sub->conn = conn;
    sub->deliveries = deliveries;
    // The thread may keep this pointer: the Subscription stays put on the heap while its
    // unique_ptr moves between lists, and the thread is joined before it is destroyed.
    Subscription* raw = sub.get();
    sub->thread = std::thread([raw, split_n, handler = std::move(handler)] {
      while (std::optional<AmqpDelivery> d = raw->deliveries->Pop()) {
        handler(d->routing_key, SplitTopic(d->routing_key, split_n, '.'), d->body);
        // Acknowledged only after the handler returned, so the prefetch of 1 holds back further
        // messages until then. With the connection gone there is nothing to acknowledge on.
        if (auto c = raw->conn.lock()) c->Ack(raw->channel, raw->deliveries, d->delivery_tag);
      }
    });
    std::lock_guard lk(subs_mu_);
    subs_.push_back(std::move(sub));
    return base::Ok();
  }

  base::Status Publish(const base::Context& ctx, const std::vector<std::string>& topic_params,
                       std::string_view payload) override {
    const std::string* exchange = NameOf(ctx, kExchangeKey, config_.exchange);
    if (exchange == nullptr) return base::Error("context exchange not found");
    return Current()->Publish(ctx, *exchange, JoinTopic(topic_params, "."), payload);
  }

  void PublishAsync(const base::Context& ctx, const std::vector<std::string>& topic_params, std::string_view payload,
                    std::function<void(base::Status)> done) override {
    const std::string* exchange = NameOf(ctx, kExchangeKey, config_.exchange);
    if (exchange == nullptr) {
      done(base::Error("context exchange not found"));
      return;
    }
    Current()->PublishAsync(ctx, *exchange, JoinTopic(topic_params, "."), payload, std::move(done));
  }

  AwaitOutcomes PublishAcknowledged(const base::Context& ctx, std::span<const Message> messages) override {
    const std::string* exchange = NameOf(ctx, kExchangeKey, config_.exchange);
    std::shared_ptr<AmqpConnection> conn = Current();
    return PublishEach(messages.size(), [&](size_t i, std::function<void(base::Status)> done) {
      // Undeliverable tells a caller such as the spool's forwarder to drop the message instead of
      // trying it again.
      if (exchange == nullptr) return done(Undeliverable(base::Error("context exchange not found")));
      conn->PublishAsync(ctx, *exchange, JoinTopic(*messages[i].topic, "."), messages[i].payload, std::move(done),
                         /*in_order=*/true);
    });
  }

  bool Connected() const override { return up_.load(); }

  base::Status UnSubscription(const base::Context& ctx, const std::vector<std::string>& topic_params) override {
    std::string key = JoinTopic(topic_params, ".");
    std::vector<std::unique_ptr<Subscription>> ending;
    {
      std::lock_guard lk(subs_mu_);
      // Moves the matches to the end: tags a, b, a with key a become b, then a, a. Taking them out
      // under the lock means two calls cannot join the same thread.
      auto mid = std::stable_partition(subs_.begin(), subs_.end(), [&](const auto& s) { return s->tag != key; });
      std::move(mid, subs_.end(), std::back_inserter(ending));
      subs_.erase(mid, subs_.end());
    }
    base::Status result;
    for (auto& s : ending) {
      // The consumer lives on the channel that set it up; a connection that
      // is gone took it along.
      if (auto conn = s->conn.lock()) {
        base::Status st = conn->Cancel(ctx, s->channel, s->deliveries);
        if (!st.ok() && result.ok()) result = st;
      }
      // Closed even when Cancel failed: the thread leaves its loop once Pop yields nothing, and
      // Join below waits for that.
      s->deliveries->Close();
      if (s->thread.get_id() == std::this_thread::get_id()) {
        // Called from its own handler: the thread ends after it returns.
        std::lock_guard lk(subs_mu_);
        orphans_.push_back(std::move(s));
      } else {
        s->Join();
      }
    }
    return result;
  }

 private:
  struct Subscription {
    std::string tag;
    uint16_t channel = 0;
    // Weak, so that a subscription does not hold on to a connection the supervisor has replaced.
    std::weak_ptr<AmqpConnection> conn;
    std::shared_ptr<Deliveries> deliveries;
    std::thread thread;
    void Join() {
      if (thread.joinable()) thread.join();
    }
  };

  base::Result<std::shared_ptr<AmqpConnection>> Dial() {
    uint64_t generation;
    {
      std::lock_guard lk(mu_);
      // Numbered before dialling, so OnLost can tell a late report: if connection 1 is lost, dial
      // 2 fails and dial 3 succeeds, a call carrying 1 no longer matches.
      generation = ++generation_;
    }
    return AmqpConnection::Dial(settings_, &abort_,
                                [this, generation](const base::Error& cause) { OnLost(generation, cause); });
  }

  // On the lost connection's own thread: hand over to the supervisor.
  void OnLost(uint64_t generation, const base::Error& cause) {
    {
      std::lock_guard lk(mu_);
      if (generation != generation_) return;
      lost_ = cause;
      up_.store(false);
    }
    cv_.notify_all();
  }

  // The connection in use; during an outage the lost one, which fails every
  // operation at once with the loss.
  std::shared_ptr<AmqpConnection> Current() {
    std::lock_guard lk(mu_);
    return conn_;
  }

  // One turn of the outer loop handles one loss. mu_ is held while waiting and touching state, and
  // released around logging, observers and Dial, which takes it itself.
  void Supervise() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return lost_.has_value() || closing_; });
      if (closing_) return;
      base::Error cause = *lost_;
      // Cleared before the redial, so a loss of the next connection is seen as a new one.
      lost_.reset();
      lk.unlock();
      logger::Default().Errorf("RabbitMQ Lost错误: %s", cause.message());
      Notify(&mq::Callback::Lost, "lost callback err, %s");
      auto pause = options_.min_backoff;
      for (;;) {
        lk.lock();
        if (PauseUntil(lk, now_() + pause)) return;
        lk.unlock();
        base::Result<std::shared_ptr<AmqpConnection>> next = Dial();
        if (next.ok()) {
          std::shared_ptr<AmqpConnection> old;
          lk.lock();
          // Installed before the observers' Connect runs, because they subscribe again through
          // Current().
          old = std::exchange(conn_, std::move(*next));
          up_.store(true);
          lk.unlock();
          old.reset();  // its thread has ended with the loss
          logger::Default().Infof("RabbitMQ 已连接: %s", config_.MaskedDNS());
          CountReconnect(kRabbitType);
          Notify(&mq::Callback::Connect, "connect callback err, %s");
          break;
        }
        logger::Default().Debugf("RabbitMQ 重连失败: %s", next.error().message());
        pause = amqp::NextRedialPause(pause, options_.min_backoff, options_.max_backoff);
      }
      lk.lock();
    }
  }

  // Waits with `lk` held until the clock reaches `until`; true when the
  // client closes first. Looks at the clock at least every 50 ms, so that
  // an injected clock moved on by a test is noticed.
  bool PauseUntil(std::unique_lock<std::mutex>& lk, base::Clock::time_point until) {
    for (auto now = now_(); now < until; now = now_()) {
      auto slice = std::min<base::Clock::duration>(until - now, std::chrono::milliseconds(50));
      // Gives mu_ up while waiting, so Close and OnLost can get in.
      if (cv_.wait_for(lk, slice, [&] { return closing_; })) return true;
    }
    // Catches a close that came when the pause was already over.
    return closing_;
  }

  // Runs `event` on the observers in the order they registered, with callbacks_mu_ held
  // throughout, so an observer must not call Callback from there. `fatal` takes the error text as
  // its one %s.
  void Notify(base::Status (mq::Callback::*event)(MQ&), std::string_view fatal) {
    std::unique_lock lk(callbacks_mu_);
    for (const auto& cb : callbacks_) {
      base::Status st = ((*cb).*event)(*this);
      if (!st.ok()) logger::Default().Fatalf(fatal, st.error().message());
    }
  }

  const RabbitMQConfig config_;
  const RabbitOptions options_;
  const amqp::ClockFunc now_;
  AmqpSettings settings_;
  DialAbort abort_;

  std::shared_mutex callbacks_mu_;  // guards callbacks_
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::shared_ptr<AmqpConnection> conn_;
  uint64_t generation_ = 0;          // of the latest dial
  std::atomic<bool> up_{false};      // conn_ is a live connection
  std::optional<base::Error> lost_;  // a loss the supervisor has not seen yet
  bool closing_ = false;
  std::thread supervisor_;

  std::mutex subs_mu_;  // guards the members below
  std::vector<std::unique_ptr<Subscription>> subs_;
  std::vector<std::unique_ptr<Subscription>> orphans_;  // ended from their own handler
};

}  // namespace

base::Result<Queue> NewRabbitClient(const RabbitMQConfig& config, const RabbitOptions& options) {
  auto client = std::make_unique<Rabbit>(config, options);
  // On failure `client` is destroyed on return; its Close then finds neither a supervisor nor a
  // connection.
  if (base::Status st = client->Connect(); !st.ok()) {
    return base::Error(base::Sprintf("创建AMQP客户端错误: %+v", st.error()), st.error());
  }
  Rabbit* raw = client.get();
  // Moving the unique_ptr leaves the object where it is, so `raw` stays valid for as long as the
  // returned mq lives.
  return Queue{std::move(client), [raw] { raw->Close(); }};
}

}  // namespace trel::sdk::conn::mq
