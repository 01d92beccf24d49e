#include "sdk/conn/mq/spooled.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/flush.h"
#include "base/format.h"
#include "logger/logger.h"
#include "logger/throttle.h"
#include "spool/spool.h"

namespace trel::sdk::conn::mq {
namespace {

using namespace std::chrono_literals;

constexpr auto kLogInterval = 1min;
// How often a paused forwarder looks whether the broker's connection is back.
constexpr std::chrono::milliseconds kReconnectLook{50};
// Forwarding without a configured "mq.timeout" still gives up on a batch.
constexpr auto kDefaultForwardTimeout = 60s;

base::Result<spool::SyncMode> SyncModeOf(const std::string& name) {
  if (name == "batch") return spool::SyncMode::kBatch;
  if (name == "always") return spool::SyncMode::kAlways;
  if (name == "never") return spool::SyncMode::kNever;
  return base::Errorf("mq.spool.sync: \"%s\" is not one of batch, always, never", name);
}

class Spooled final : public MQ {
 public:
  Spooled(const Config& config, std::unique_ptr<spool::Spool> spool, spool::SyncMode sync,
          std::function<base::Result<Queue>()> connect, const SpooledOptions& options)
      : dir_(config.spool.dir),
        wait_(config.timeout.count() > 0 ? std::min(config.spool.wait, config.timeout) : config.spool.wait),
        forward_timeout_(config.timeout.count() > 0 ? config.timeout : kDefaultForwardTimeout),
        sync_(sync),
        options_(options),
        spool_(std::move(spool)),
        connect_(std::move(connect)) {
    std::tie(life_, end_life_) = base::Context::Background().WithCancel();
    sync_link_->owner = this;
    if (spool_->records() > 0) {
      logger::Default().Infof("spool %s: %d messages from before wait to be forwarded", dir_, spool_->records());
    }
  }

  ~Spooled() override { Close(); }

  void Start() {
    dialer_ = std::thread([this] { Dial(); });
    forwarder_ = std::thread([this] { Forward(); });
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    end_life_();
    cv_.notify_all();
    if (dialer_.joinable()) dialer_.join();
    if (forwarder_.joinable()) forwarder_.join();
    {
      std::lock_guard lk(sync_link_->mu);
      sync_link_->owner = nullptr;
    }
    if (inner_.clean) inner_.clean();
    SyncNow();
  }

  // --- MQ ---
  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::lock_guard lk(mu_);
    if (MQ* live = live_.load()) live->Callback(cb);
    callbacks_.push_back(std::move(cb));
  }

  base::Status Consume(const base::Context& ctx, const std::vector<std::string>& topic_params, int split_n,
                       Handler handler) override {
    MQ* live = live_.load();
    if (live == nullptr) return NotConnected();
    return live->Consume(ctx, topic_params, split_n, std::move(handler));
  }

  base::Status UnSubscription(const base::Context& ctx, const std::vector<std::string>& topic_params) override {
    MQ* live = live_.load();
    if (live == nullptr) return NotConnected();
    return live->UnSubscription(ctx, topic_params);
  }

  base::Status Publish(const base::Context& ctx, const std::vector<std::string>& topic_params,
                       std::string_view payload) override {
    std::optional<base::Error> cause;
    SetKeptInSpool(false);
    while (true) {
      MQ* live = live_.load(std::memory_order_acquire);
      if (!cause && live != nullptr && !spooling_.load(std::memory_order_acquire)) {
        base::Status st = live->Publish(ctx.WithTimeout(wait_), topic_params, payload);
        if (st.ok() || IsUndeliverable(st.error())) return st;
        cause = st.error();
      }
      if (std::optional<base::Status> kept = Keep(topic_params, payload, cause ? &*cause : nullptr)) {
        SetKeptInSpool(kept->ok());
        return *kept;
      }
      // The spool emptied meanwhile: to the broker again.
    }
  }

  void PublishAsync(const base::Context& ctx, const std::vector<std::string>& topic_params, std::string_view payload,
                    std::function<void(base::Status)> done) override {
    MQ* live = live_.load(std::memory_order_acquire);
    if (live == nullptr || spooling_.load(std::memory_order_acquire)) {
      std::optional<base::Status> kept = Keep(topic_params, payload, nullptr);
      if (kept) {
        KeptInSpoolScope scope(kept->ok());
        return done(*std::move(kept));
      }
      return PublishAsync(ctx, topic_params, payload, std::move(done));  // the spool emptied meanwhile
    }
    // Kept until the outcome is known: a failure spools it then.
    auto message = std::make_shared<std::pair<std::vector<std::string>, std::string>>(topic_params, payload);
    live->PublishAsync(ctx.WithTimeout(wait_), topic_params, payload,
                       [this, message, done = std::move(done)](base::Status st) {
                         if (st.ok() || IsUndeliverable(st.error())) {
                           KeptInSpoolScope scope(false);
                           return done(std::move(st));
                         }
                         // Another publication may have ended the spooling
                         // meanwhile; this one keeps to the spool anyway.
                         base::Status kept = KeepAlways(message->first, message->second, st.error());
                         KeptInSpoolScope scope(kept.ok());
                         done(std::move(kept));
                       });
  }

  // The broker's queue is made and connected.
  bool Connected() const override {
    MQ* live = live_.load();
    return live != nullptr && live->Connected();
  }

  SpoolState State() const {
    return SpoolState{.records = spool_->records(),
                      .bytes = spool_->bytes(),
                      .spooling = spooling_.load(),
                      .connected = live_.load() != nullptr};
  }

  AwaitOutcomes PublishAcknowledged(const base::Context& ctx, std::span<const Message> messages) override {
    MQ* live = live_.load();
    if (live == nullptr) return [n = messages.size()] { return std::vector<base::Status>(n, NotConnected()); };
    return live->PublishAcknowledged(ctx, messages);
  }

 private:
  static base::Error NotConnected() { return base::Error("消息队列尚未连接"); }

  // Appends the message unless the spool is empty and the broker connected
  // (nullopt: publish it there), which `cause` (the broker's failure)
  // overrides.
  std::optional<base::Status> Keep(const std::vector<std::string>& topic, std::string_view payload,
                                   const base::Error* cause) {
    base::Status appended;
    bool began = false;
    {
      std::lock_guard lk(mu_);
      if (cause == nullptr && !spooling_.load() && live_.load() != nullptr) return std::nullopt;
      if (!spooling_.load()) {
        spooling_.store(true, std::memory_order_release);
        began = true;
      }
      appended = spool_->Append(topic, payload);
    }
    if (began) {
      logger::Default().Warnf("spool %s: the broker did not take a message (%s); messages are kept on disk until it does",
                              dir_, cause != nullptr ? cause->message() : std::string("not connected"));
      cv_.notify_all();
    }
    if (!appended.ok()) return Refused(appended.error(), cause);
    ScheduleSync();
    return base::Ok();
  }

  base::Status KeepAlways(const std::vector<std::string>& topic, std::string_view payload, const base::Error& cause) {
    return *Keep(topic, payload, &cause);
  }

  // The publication fails as without a spool: with the broker's error when
  // there was one, the spool's otherwise.
  base::Status Refused(const base::Error& why, const base::Error* cause) {
    if (std::optional<uint64_t> held_back = refused_log_.Allow()) {
      logger::Default().Errorf("spool %s: a message was not kept, %s%s", dir_, why.message(),
                               logger::HeldBackNote(*held_back));
    }
    if (cause != nullptr) return base::Error(base::Sprintf("%s (spool: %s)", cause->message(), why.message()), *cause);
    return base::Error(
        base::Sprintf("the broker has not taken the messages before this one, and the spool did not keep it: %s",
                      why.message()),
        why);
  }

  // In "batch" mode: one sync at the end of the publishing thread's batch,
  // or soon from the forwarder for a thread without one.
  void ScheduleSync() {
    if (sync_ != spool::SyncMode::kBatch) return;
    if (base::FlushBatch* batch = base::FlushBatch::Current()) {
      if (!batch->Holds(this)) {
        batch->Defer(this, [link = sync_link_] {
          std::lock_guard lk(link->mu);
          if (link->owner != nullptr) link->owner->SyncNow();
        });
      }
      return;
    }
    {
      std::lock_guard lk(mu_);
      sync_wanted_.store(true);
    }
    cv_.notify_all();
  }

  void SyncNow() {
    if (base::Status st = spool_->Sync(); !st.ok()) {
      if (std::optional<uint64_t> held_back = sync_log_.Allow()) {
        logger::Default().Errorf("spool %s: sync failed, %s%s", dir_, st.error().message(),
                                 logger::HeldBackNote(*held_back));
      }
    }
  }

  // The dialer's thread: makes the broker's queue.
  void Dial() {
    std::chrono::milliseconds pause = options_.min_pause;
    while (!life_.Done()) {
      base::Result<Queue> q = connect_();
      if (q.ok()) {
        std::vector<std::shared_ptr<mq::Callback>> callbacks;
        {
          std::lock_guard lk(mu_);
          inner_ = std::move(*q);
          for (const auto& cb : callbacks_) inner_.mq->Callback(cb);
          callbacks = callbacks_;
          live_.store(inner_.mq.get(), std::memory_order_release);
        }
        cv_.notify_all();
        for (const auto& cb : callbacks) {
          if (base::Status st = cb->Connect(*this); !st.ok()) {
            logger::Default().Fatalf("connect callback err, %s", st.error().message());
          }
        }
        return;
      }
      if (std::optional<uint64_t> held_back = dial_log_.Allow()) {
        logger::Default().Errorf("spool %s: the broker cannot be reached yet, messages are kept on disk: %s%s", dir_,
                                 q.error().message(), logger::HeldBackNote(*held_back));
      }
      if (life_.SleepFor(pause)) return;
      pause = std::min(pause * 2, options_.max_pause);
    }
  }

  // The forwarder's thread.
  void Forward() {
    std::chrono::milliseconds pause = options_.min_pause;
    while (true) {
      bool sync = false;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return closed_ || sync_wanted_.load() || (spooling_.load() && live_.load() != nullptr); });
        if (closed_) return;
        sync = sync_wanted_.exchange(false);
      }
      if (sync) SyncNow();
      MQ* live = live_.load();
      if (live == nullptr || !spooling_.load()) continue;
      if (Drain(*live)) {
        pause = options_.min_pause;
        continue;
      }
      // A connection that comes back ends the pause and its back-off: the
      // spool drains as soon as the broker can take it.
      const bool was_up = live->Connected();
      bool back = false;
      for (auto paused = std::chrono::milliseconds(0); paused < pause && !back; paused += kReconnectLook) {
        if (life_.SleepFor(kReconnectLook)) return;
        back = !was_up && live->Connected();
      }
      pause = back ? options_.min_pause : std::min(pause * 2, options_.max_pause);
    }
  }

  // A batch on its way to the broker.
  struct InFlight {
    std::vector<spool::SpoolRecord> records;
    AwaitOutcomes outcomes;
  };

  // Forwards from the head, up to `depth` batches in flight (a batch is sent
  // while earlier ones wait for their acknowledgements), until the spool is
  // empty (true: publications go to the broker again) or a batch fails
  // (false).
  bool Drain(MQ& live) {
    std::deque<InFlight> flight;
    uint64_t from = 0;  // where the next batch begins: after what is in flight
    // Waits for what is still in flight (its outcomes no longer matter:
    // it goes again from the first record not removed).
    auto abandon = [&] {
      for (InFlight& f : flight) (void)f.outcomes();
      flight.clear();
    };
    while (true) {
      // Publications that failed off a serving thread are synced meanwhile.
      if (sync_wanted_.exchange(false)) SyncNow();
      while (flight.size() < options_.depth && !life_.Done()) {
        base::Result<std::vector<spool::SpoolRecord>> batch = spool_->Peek(options_.batch, from, options_.batch_bytes);
        if (!batch.ok()) {
          abandon();
          return Failed("reading", batch.error());
        }
        if (batch->empty()) break;
        from = batch->back().next;
        std::vector<Message> messages;
        messages.reserve(batch->size());
        for (const spool::SpoolRecord& r : *batch) messages.push_back(Message{&r.topic, r.payload});
        const base::Context ctx = life_.WithTimeout(std::chrono::duration_cast<base::Clock::duration>(forward_timeout_));
        AwaitOutcomes outcomes = live.PublishAcknowledged(ctx, messages);
        flight.push_back(InFlight{std::move(*batch), std::move(outcomes)});
      }
      if (flight.empty()) return life_.Done() ? false : Emptied();
      InFlight done = std::move(flight.front());
      flight.pop_front();
      if (base::Status st = Settle(done); !st.ok()) {
        abandon();
        return Failed("forwarding", st.error());
      }
    }
  }

  // Removes what of `batch` the broker acknowledged, from its first record
  // on; an undeliverable record is logged and removed with the rest. The
  // failure that stopped it, if one did.
  base::Status Settle(InFlight& batch) {
    std::vector<base::Status> results = batch.outcomes();
    size_t done = 0;
    base::Status failure;
    for (; done < results.size(); ++done) {
      if (results[done].ok()) continue;
      if (!IsUndeliverable(results[done].error())) {
        failure = results[done];
        break;
      }
      logger::Default().Errorf("spool %s: a message to %s can never be published and is dropped: %s", dir_,
                               JoinTopic(batch.records[done].topic, "/"), results[done].error().message());
    }
    if (done > 0) {
      RETURN_IF_ERROR(spool_->Remove(batch.records[done - 1].id));
      std::lock_guard lk(mu_);
      forwarded_ += done;
    }
    return failure;
  }

  // The spool looked empty: publications go to the broker again, unless
  // one was appended meanwhile.
  bool Emptied() {
    uint64_t forwarded;
    {
      std::lock_guard lk(mu_);
      if (spool_->records() > 0) return true;
      spooling_.store(false, std::memory_order_release);
      forwarded = std::exchange(forwarded_, 0);
    }
    logger::Default().Infof("spool %s: emptied, %d messages forwarded; publishing to the broker again", dir_,
                            forwarded);
    return true;
  }

  bool Failed(const char* what, const base::Error& err) {
    if (life_.Done()) return false;  // closing: the batch goes again after a restart
    if (std::optional<uint64_t> held_back = forward_log_.Allow()) {
      logger::Default().Warnf("spool %s: %s failed, trying again: %s%s", dir_, what, err.message(),
                              logger::HeldBackNote(*held_back));
    }
    return false;
  }

  // What a batch's deferred sync reaches: cut when the queue closes.
  struct SyncLink {
    std::mutex mu;
    Spooled* owner = nullptr;  // guarded by mu
  };

  const std::string dir_;
  const std::chrono::nanoseconds wait_;
  const std::chrono::nanoseconds forward_timeout_;
  const spool::SyncMode sync_;
  const SpooledOptions options_;
  const std::unique_ptr<spool::Spool> spool_;
  const std::function<base::Result<Queue>()> connect_;
  const std::shared_ptr<SyncLink> sync_link_ = std::make_shared<SyncLink>();

  base::Context life_;
  base::CancelFunc end_life_;

  std::mutex mu_;
  std::condition_variable cv_;  // the forwarder's: work, a sync, the connection, the end
  Queue inner_;                 // set once, under mu_, by the dialer; kept until destruction
  std::atomic<MQ*> live_{nullptr};  // inner_.mq once connected
  // Publications go to the spool (set under mu_). On at start: until the
  // forwarder found the spool empty with the broker connected.
  std::atomic<bool> spooling_{true};
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;  // guarded by mu_
  std::atomic<bool> sync_wanted_{false};                  // set under mu_
  bool closed_ = false;                                   // guarded by mu_
  uint64_t forwarded_ = 0;                                // guarded by mu_

  logger::Throttle refused_log_{kLogInterval};
  logger::Throttle sync_log_{kLogInterval};
  logger::Throttle dial_log_{kLogInterval};
  logger::Throttle forward_log_{kLogInterval};

  std::thread dialer_;
  std::thread forwarder_;
};

}  // namespace

std::optional<SpoolState> SpoolStateOf(MQ& mq) {
  if (auto* spooled = dynamic_cast<Spooled*>(&mq)) return spooled->State();
  return std::nullopt;
}

base::Result<Queue> NewSpooledMQ(const Config& config, std::function<base::Result<Queue>()> connect,
                                 const SpooledOptions& options) {
  ASSIGN_OR_RETURN(spool::SyncMode sync, SyncModeOf(config.spool.sync));
  if (config.spool.max_bytes <= 0) return base::Errorf("mq.spool.maxBytes: %d is not a positive size", config.spool.max_bytes);
  if (config.spool.wait.count() <= 0) return base::Error("mq.spool.wait: must be positive");
  spool::SpoolOptions so;
  so.max_bytes = static_cast<uint64_t>(config.spool.max_bytes);
  so.segment_bytes = options.segment_bytes;
  so.sync = sync;
  base::Result<std::unique_ptr<spool::Spool>> opened = spool::Spool::Open(config.spool.dir, so);
  if (!opened.ok()) return base::Errorf("mq.spool.dir: %w", opened.error());
  auto q = std::make_unique<Spooled>(config, std::move(*opened), sync, std::move(connect), options);
  q->Start();
  Spooled* raw = q.get();
  return Queue{std::move(q), [raw] { raw->Close(); }};
}

}  // namespace trel::sdk::conn::mq
