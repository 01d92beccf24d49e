/*
 * Turns calls from many threads into Work items for the one I/O thread that runs the connection.
 * Publish, Consume and Cancel build a Work, pass it to Submit and block in its Wait; PublishAsync
 * and Ack return without waiting. Submit queues under mu_ and signals an eventfd, at once or when
 * the caller's batch flushes. As soon as dead_ holds an error, Submit turns new work away with it.
 * Close and the destructor both set closing_ and a time limit, wake the thread and wait for it to
 * finish.
 */
#include "sdk/conn/mq/amqp_connection.h"

#include <amqp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "base/flush.h"
#include "sdk/conn/mq/amqp_dial.h"
#include "sdk/conn/mq/amqp_errors.h"
#include "sdk/conn/mq/amqp_loop.h"
#include "sdk/conn/mq/amqp_work.h"

namespace trel::sdk::conn::mq {

using namespace std::chrono_literals;

base::Result<std::shared_ptr<AmqpConnection>> AmqpConnection::Dial(const AmqpSettings& s, DialAbort* abort,
                                                                   LostFunc on_lost) {
  ASSIGN_OR_RETURN(amqp::Dialed d, amqp::DialAndLogin(s, abort));
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<AmqpConnection>(new AmqpConnection(d.state, d.fd, s, std::move(on_lost)));
}

// A negotiated channel limit of 0 means no limit in AMQP, so it becomes 65535, the highest number
// a 16-bit channel id can hold.
AmqpConnection::AmqpConnection(void* state, int fd, const AmqpSettings& s, LostFunc on_lost)
    : heartbeat_(amqp_get_heartbeat(static_cast<amqp_connection_state_t>(state))),
      channel_max_(amqp_get_channel_max(static_cast<amqp_connection_state_t>(state)) > 0
                       ? amqp_get_channel_max(static_cast<amqp_connection_state_t>(state))
                       : 65535),
      event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      wake_link_(std::make_shared<WakeLink>()),
      fd_(fd) {
  wake_link_->fd = event_fd_;
  loop_ = std::make_unique<Loop>(*this, static_cast<amqp_connection_state_t>(state), fd, heartbeat_, channel_max_,
                                 s, std::move(on_lost));
  // Started last, because Run needs loop_ and the wake link in place from its first step.
  thread_ = std::thread([this] { loop_->Run(); });
}

AmqpConnection::~AmqpConnection() {
  {
    std::lock_guard lk(mu_);
    // After a Close that ran to its end finished_ is set, and only the join and the descriptor are
    // left to deal with.
    if (!finished_) {
      closing_ = true;
      close_deadline_ = base::Clock::now();
      close_timeout_ = 0ms;
      // A loss recorded earlier stays the reason that operations report.
      if (!dead_) dead_ = amqp::Closed();
      // No handshake: take the socket away from whatever the thread waits on.
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  {
    // A batch may still hold the link and run its wake after this object is gone. Clearing fd
    // under the link's mutex, before the close, keeps that wake from writing to a descriptor
    // number the system may have given to something else.
    std::lock_guard lk(wake_link_->mu);
    wake_link_->fd = -1;
  }
  ::close(event_fd_);
}

// The write adds 1 to the eventfd's counter. Its result can be ignored: the descriptor is
// non-blocking, and a counter too full to take more is already readable, so the wake-up is pending
// anyway.
void AmqpConnection::Wake() {
  uint64_t one = 1;
  (void)!::write(event_fd_, &one, sizeof(one));
}

void AmqpConnection::WakeLink::Wake() {
  // Held across the check and the write, so the destructor cannot close the descriptor between
  // them.
  std::lock_guard lk(mu);
  uint64_t one = 1;
  if (fd >= 0) (void)!::write(fd, &one, sizeof(one));
}

base::Status AmqpConnection::Submit(std::shared_ptr<Work> work) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    // Checked under the same lock as the push, so no work joins the queue after dead_ is set.
    if (dead_) return *dead_;
    // The thread takes everything submitted at once: only the first of a
    // batch needs to wake it.
    wake = submitted_.empty();
    submitted_.push_back(std::move(work));
  }
  if (!wake) return base::Ok();
  // A thread that serves requests in batches wakes the I/O thread once for
  // the batch, as it ends or before the thread waits.
  if (base::FlushBatch* batch = base::FlushBatch::Current(); batch != nullptr) {
    // The link's address is the key, so a batch defers one wake per connection. The lambda
    // captures the shared pointer, not this, and so keeps the link alive until it runs.
    if (!batch->Holds(wake_link_.get())) batch->Defer(wake_link_.get(), [link = wake_link_] { link->Wake(); });
    return base::Ok();
  }
  Wake();
  return base::Ok();
}

base::Status AmqpConnection::Publish(const base::Context& ctx, std::string_view exchange,
                                     std::string_view routing_key, std::string_view body) {
  RETURN_IF_ERROR(ctx.Err());
  auto w = std::make_shared<Work>(Work::Kind::kPublish);
  w->exchange = exchange;
  w->routing_key = routing_key;
  w->body = body;
  RETURN_IF_ERROR(Submit(w));
  return w->Wait(ctx);
}

void AmqpConnection::PublishAsync(const base::Context& ctx, std::string_view exchange, std::string_view routing_key,
                                  std::string_view body, std::function<void(base::Status)> done, bool in_order) {
  if (base::Status st = ctx.Err(); !st.ok()) {
    done(std::move(st));
    return;
  }
  auto w = std::make_shared<Work>(Work::Kind::kPublish);
  w->exchange = exchange;
  w->routing_key = routing_key;
  w->body = body;
  w->ctx = ctx;
  w->in_order = in_order;
  w->on_done = std::move(done);
  // A refused work never entered the queue, so the I/O thread will not finish it; without this
  // call done would never run.
  if (base::Status st = Submit(w); !st.ok()) w->Finish(std::move(st));
}

base::Result<uint16_t> AmqpConnection::Consume(const base::Context& ctx, const ConsumerSetup& setup,
                                               std::shared_ptr<Deliveries> deliveries) {
  RETURN_IF_ERROR(ctx.Err());
  auto w = std::make_shared<Work>(Work::Kind::kConsume);
  w->setup = setup;
  w->deliveries = std::move(deliveries);
  RETURN_IF_ERROR(Submit(w));
  RETURN_IF_ERROR(w->Wait(ctx));
  // Meaningful only after Wait returned Ok: the number is not known to the caller before the
  // set-up is through.
  return w->channel;
}

base::Status AmqpConnection::Cancel(const base::Context& ctx, uint16_t channel,
                                    const std::shared_ptr<Deliveries>& deliveries) {
  // Unlike Publish and Consume, this does not check ctx first, so the cancel is queued even when
  // ctx is already done.
  auto w = std::make_shared<Work>(Work::Kind::kCancel);
  w->channel = channel;
  w->deliveries = deliveries;
  RETURN_IF_ERROR(Submit(w));
  return w->Wait(ctx);
}

void AmqpConnection::Ack(uint16_t channel, const std::shared_ptr<Deliveries>& deliveries, uint64_t delivery_tag) {
  auto w = std::make_shared<Work>(Work::Kind::kAck);
  w->channel = channel;
  w->deliveries = deliveries;
  w->delivery_tag = delivery_tag;
  (void)Submit(std::move(w));  // a lost connection takes its unacknowledged deliveries back anyway
}

base::Status AmqpConnection::Close(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lk(mu_);
    // closing_ is tested before dead_ because the first Close sets both. A second caller thus
    // skips this block, keeps the first one's deadline and waits for the same result, while a
    // connection lost earlier returns its loss.
    if (!closing_) {
      if (dead_) return *dead_;
      closing_ = true;
      close_deadline_ = base::Clock::now() + timeout;
      close_timeout_ = timeout;
      dead_ = amqp::Closed();
    }
  }
  Wake();
  {
    std::unique_lock lk(mu_);
    // The thread may be stuck writing to a broker that reads nothing.
    if (!finished_cv_.wait_until(lk, close_deadline_ + 1s, [&] { return finished_; }) && fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
    }
    // No time limit here: the thread must be done with the socket before close_result_ is read.
    // With a timeout of 5 s, the shutdown above comes after 6 s and frees a blocked write.
    finished_cv_.wait(lk, [&] { return finished_; });
  }
  return close_result_;
}

}  // namespace trel::sdk::conn::mq
