#include "sdk/conn/mq/amqp_loop.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/flush.h"
#include "base/format.h"
#include "sdk/conn/mq/amqp_dial.h"
#include "sdk/conn/mq/amqp_frames.h"
#include "sdk/conn/mq/mq.h"

namespace trel::sdk::conn::mq {

using Clock = base::Clock;
using namespace std::chrono_literals;
using amqp::Bytes;
using amqp::BrokerError;
using amqp::Closed;
using amqp::LibraryError;
using amqp::Lost;
using amqp::PollMillis;
using amqp::Reason;
using amqp::Step;
using amqp::Text;

base::Status AmqpConnection::Loop::TakeSubmitted() {
  std::deque<std::shared_ptr<Work>> taken;
  {
    std::lock_guard lk(owner_.mu_);
    taken.swap(owner_.submitted_);
    if (owner_.closing_ && !closing_) {
      closing_ = true;
      base::Clock::time_point now = now_();
      close_deadline_ = now + owner_.close_timeout_;
      // Half the time for what is in flight, the rest for the handshake.
      drain_deadline_ = now + owner_.close_timeout_ / 2;
      for (auto& w : waiting_) w->Finish(Closed());
      waiting_.clear();
      for (auto& w : publishes_) w->Finish(Closed());
      publishes_.clear();
    }
  }
  for (auto& w : taken) {
    if (closing_ && w->kind != Work::Kind::kAck) {
      w->Finish(Closed());
      continue;
    }
    switch (w->kind) {
      case Work::Kind::kAck: {
        Channel* c = w->channel < channels_.size() ? &channels_[w->channel] : nullptr;
        // Also while the consumer is being cancelled: its deliveries still count.
        if (c != nullptr && c->deliveries == w->deliveries && c->state != Channel::State::kFree) {
          amqp_basic_ack_t m{w->delivery_tag, 0};
          RETURN_IF_ERROR(Sent(amqp_send_method(conn_, w->channel, AMQP_BASIC_ACK_METHOD, &m)));
        }
        break;
      }
      case Work::Kind::kCancel: {
        Channel* c = w->channel < channels_.size() ? &channels_[w->channel] : nullptr;
        if (c == nullptr || c->deliveries != w->deliveries || c->state != Channel::State::kConsuming) {
          w->Finish(base::Ok());  // the consumer has ended already
          break;
        }
        c->state = Channel::State::kBusy;
        c->work = w;
        c->step = 0;
        RETURN_IF_ERROR(SendStep(w->channel, *c));
        break;
      }
      case Work::Kind::kPublish:
        if (w->on_done) {
          if (auto at = w->ctx.Deadline()) due_.push(Due{*at, w});
        }
        if (publish_channels_ > 0) {
          publishes_.push_back(std::move(w));
          break;
        }
        [[fallthrough]];
      default:
        waiting_.push_back(std::move(w));
    }
  }
  return base::Ok();
}

base::Status AmqpConnection::Loop::StartWaiting() {
  // The lowest free channel numbers: rabbitmq-c keeps a buffer pool for every
  // number it has seen, so spreading over all of them would keep many alive.
  uint16_t next = 1;
  while (!waiting_.empty() && in_flight_ < max_in_flight_) {
    std::shared_ptr<Work> w = std::move(waiting_.front());
    waiting_.pop_front();
    if (w->abandoned) continue;
    while (next < channels_.size() && channels_[next].state != Channel::State::kFree) ++next;
    if (next >= channels_.size()) {
      waiting_.push_front(std::move(w));
      break;
    }
    RETURN_IF_ERROR(StartOn(next, std::move(w)));
  }
  return base::Ok();
}

base::Status AmqpConnection::Loop::StartOn(uint16_t ch, std::shared_ptr<Work> work) {
  Channel& c = channels_[ch];
  c.state = Channel::State::kBusy;
  c.work = std::move(work);
  c.step = 0;
  ++in_flight_;
  return SendStep(ch, c);
}

size_t AmqpConnection::Loop::Unconfirmed() const {
  size_t n = 0;
  for (uint16_t ch : publishing_) n += channels_[ch].unconfirmed.size();
  return n;
}

base::Status AmqpConnection::Loop::OpenPublishChannel(uint16_t* ch) {
  uint16_t next = 1;
  while (next < channels_.size() && channels_[next].state != Channel::State::kFree) ++next;
  if (next >= channels_.size()) return base::Ok();  // every number taken: *ch stays 0
  // The broker handles a channel's frames in order: publications may follow
  // the open and the confirm.select at once, their sequence numbers count
  // from 1. The replies to both need no waiting for and are passed over.
  amqp_channel_open_t open{amqp_empty_bytes};
  RETURN_IF_ERROR(Sent(amqp_send_method(conn_, next, AMQP_CHANNEL_OPEN_METHOD, &open)));
  amqp_confirm_select_t select{0};
  RETURN_IF_ERROR(Sent(amqp_send_method(conn_, next, AMQP_CONFIRM_SELECT_METHOD, &select)));
  channels_[next].state = Channel::State::kPublishing;
  publishing_.push_back(next);
  *ch = next;
  return base::Ok();
}

base::Status AmqpConnection::Loop::FlushOut() {
  size_t sent = 0;
  while (sent < out_.size()) {
    ssize_t n = ::send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket is non-blocking: wait for room as rabbitmq-c's own writes
      // do. A broker that takes nothing more ends the wait by the socket's
      // unacknowledged-data limit, a Close or the destructor by a shutdown.
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return base::Errorf("poll: %s", Reason(errno));
      continue;
    }
    if (n <= 0) {
      out_.clear();
      return base::Errorf("send: %s", Reason(n < 0 ? errno : EPIPE));
    }
    sent += static_cast<size_t>(n);
  }
  if (!out_.empty()) last_send_ = now_();
  // A large batch gives its storage back.
  if (out_.capacity() > 4 * kOutBatch) std::string().swap(out_);
  out_.clear();
  return base::Ok();
}

base::Status AmqpConnection::Loop::SendPublications() {
  // Publications leave together, in one write per batch, once every other
  // frame the loop sends (channel opens) is out ahead of them.
  base::Status st = SendBatched();
  if (base::Status flushed = FlushOut(); st.ok()) st = flushed;
  return st;
}

base::Status AmqpConnection::Loop::SendBatched() {
  while (!publishes_.empty()) {
    std::shared_ptr<Work> w = std::move(publishes_.front());
    publishes_.pop_front();
    if (w->abandoned) continue;
    // The channel with the fewest unconfirmed; a new one while fewer than
    // wanted are open.
    uint16_t ch = 0;
    const bool pinned = w->in_order && !publishing_.empty();
    if (!pinned && static_cast<int>(publishing_.size()) < publish_channels_) {
      RETURN_IF_ERROR(FlushOut());
      if (base::Status opened = OpenPublishChannel(&ch); !opened.ok()) {
        publishes_.push_front(std::move(w));  // failed with the connection
        return opened;
      }
    }
    if (ch == 0 && publishing_.empty()) {
      w->Finish(amqp::Failure(base::Sprintf("no free channel among %d", channels_.size() - 1),
                              AmqpFailure::Kind::kBroker));
      continue;
    }
    if (ch == 0 && pinned) ch = publishing_.front();
    if (ch == 0) {
      ch = *std::min_element(publishing_.begin(), publishing_.end(), [&](uint16_t a, uint16_t b) {
        return channels_[a].unconfirmed.size() < channels_[b].unconfirmed.size();
      });
    }
    amqp::Publication p{.channel = ch, .exchange = w->exchange, .routing_key = w->routing_key, .body = w->body};
    if (base::Status st = amqp::AppendPublication(out_, p, frame_max_); !st.ok()) {
      w->Finish(Undeliverable(amqp::Failure(st.error().message(), AmqpFailure::Kind::kBroker)));
      continue;
    }
    // Recorded as it is queued: a failed send loses the connection, which fails it.
    channels_[ch].unconfirmed.Add(std::move(w));
    if (out_.size() >= kOutBatch) RETURN_IF_ERROR(FlushOut());
  }
  return base::Ok();
}

base::Status AmqpConnection::Loop::OnConfirm(Channel& c, const amqp_method_t& m) {
  switch (m.id) {
    case AMQP_BASIC_ACK_METHOD: {
      auto* ack = static_cast<amqp_basic_ack_t*>(m.decoded);
      for (auto& w : c.unconfirmed.Settle(ack->delivery_tag, ack->multiple != 0)) {
        w->Finish(w->returned ? base::Status(*w->returned) : base::Status(base::Ok()));
      }
      return base::Ok();
    }
    case AMQP_BASIC_NACK_METHOD: {
      auto* nack = static_cast<amqp_basic_nack_t*>(m.decoded);
      for (auto& w : c.unconfirmed.Settle(nack->delivery_tag, nack->multiple != 0)) {
        w->Finish(amqp::Failure(base::Sprintf("RabbitMQ refused the message to exchange %q (basic.nack)", w->exchange),
                                AmqpFailure::Kind::kBroker));
      }
      return base::Ok();
    }
    case AMQP_BASIC_RETURN_METHOD: {
      // Publications are not mandatory, so the broker has no reason to
      // return one; should it, the oldest unconfirmed publication of that
      // exchange and routing key fails once confirmed. The message's
      // header and body frames that follow are passed over.
      auto* ret = static_cast<amqp_basic_return_t*>(m.decoded);
      std::string exchange = Text(ret->exchange), key = Text(ret->routing_key);
      std::shared_ptr<Work>* w = c.unconfirmed.FindFirst([&](const std::shared_ptr<Work>& p) {
        return !p->returned && p->exchange == exchange && p->routing_key == key;
      });
      if (w != nullptr) (*w)->returned = BrokerError(ret->reply_code, ret->reply_text, AmqpFailure::Kind::kBroker);
      return base::Ok();
    }
    default:
      return base::Ok();  // open-ok, select-ok
  }
}

void AmqpConnection::Loop::OnPublishChannelClosed(Channel& c, const base::Error& err, amqp_bytes_t reply_text) {
  // The broker closes a channel for one publication it refuses (to a
  // missing exchange); the close names that exchange. Its unconfirmed
  // publications fail with the refusal, the others go out again on
  // another channel (the broker may have taken some of them already: they
  // then arrive twice). Without a name that matches, all of them fail, so
  // that each close settles at least one publication.
  std::vector<std::shared_ptr<Work>> pending = c.unconfirmed.TakeAll();
  std::optional<std::string> named = amqp::ExchangeNamedIn(std::string_view(
      static_cast<const char*>(reply_text.bytes), reply_text.len));
  bool any_named = named && std::any_of(pending.begin(), pending.end(),
                                        [&](const auto& w) { return w->exchange == *named; });
  std::vector<std::shared_ptr<Work>> again;
  for (auto& w : pending) {
    if (!any_named || w->exchange == *named) {
      w->Finish(err);
    } else if (!w->abandoned) {
      again.push_back(std::move(w));
    }
  }
  publishes_.insert(publishes_.begin(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
  uint16_t ch = static_cast<uint16_t>(&c - channels_.data());
  publishing_.erase(std::remove(publishing_.begin(), publishing_.end(), ch), publishing_.end());
}

base::Status AmqpConnection::Loop::SendStep(uint16_t ch, Channel& c) {
  Work& w = *c.work;
  switch (StepsOf(w)[c.step]) {
    case Step::kOpenPublishClose: {
      // The broker handles a channel's frames in order, so the publication
      // and the close need not wait for the open-ok: one round trip instead
      // of two. Nothing answers a publication itself; the close is answered
      // once the broker has taken it, or the broker closes the channel with
      // its refusal instead.
      amqp_channel_open_t open{amqp_empty_bytes};
      RETURN_IF_ERROR(Sent(amqp_send_method(conn_, ch, AMQP_CHANNEL_OPEN_METHOD, &open)));
      RETURN_IF_ERROR(amqp::AppendPublication(
          out_, {.channel = ch, .exchange = w.exchange, .routing_key = w.routing_key, .body = w.body}, frame_max_));
      RETURN_IF_ERROR(FlushOut());
      RETURN_IF_ERROR(SendClose(ch, c));
      c.awaiting = AMQP_CHANNEL_OPEN_OK_METHOD;
      return base::Ok();
    }
    case Step::kAwaitClose:
      c.awaiting = AMQP_CHANNEL_CLOSE_OK_METHOD;
      return base::Ok();
    case Step::kOpen: {
      amqp_channel_open_t m{amqp_empty_bytes};
      c.awaiting = AMQP_CHANNEL_OPEN_OK_METHOD;
      return Sent(amqp_send_method(conn_, ch, AMQP_CHANNEL_OPEN_METHOD, &m));
    }
    case Step::kClose:
      c.awaiting = AMQP_CHANNEL_CLOSE_OK_METHOD;
      return SendClose(ch, c);
    case Step::kDeclareQueue: {
      amqp_queue_declare_t m{0, Bytes(w.setup.queue), 0, /*durable=*/1, /*exclusive=*/0, /*auto_delete=*/1, 0,
                             amqp_empty_table};
      c.awaiting = AMQP_QUEUE_DECLARE_OK_METHOD;
      return Sent(amqp_send_method(conn_, ch, AMQP_QUEUE_DECLARE_METHOD, &m));
    }
    case Step::kDeclareExchange: {
      amqp_exchange_declare_t m{0, Bytes(w.setup.exchange), amqp_cstring_bytes("topic"), 0, /*durable=*/1,
                                /*auto_delete=*/0, /*internal=*/0, 0, amqp_empty_table};
      c.awaiting = AMQP_EXCHANGE_DECLARE_OK_METHOD;
      return Sent(amqp_send_method(conn_, ch, AMQP_EXCHANGE_DECLARE_METHOD, &m));
    }
    case Step::kBind: {
      amqp_queue_bind_t m{0, Bytes(w.setup.queue), Bytes(w.setup.exchange), Bytes(w.setup.binding_key), 0,
                          amqp_empty_table};
      c.awaiting = AMQP_QUEUE_BIND_OK_METHOD;
      return Sent(amqp_send_method(conn_, ch, AMQP_QUEUE_BIND_METHOD, &m));
    }
    case Step::kQos: {
      amqp_basic_qos_t m{0, w.setup.prefetch, 0};
      c.awaiting = AMQP_BASIC_QOS_OK_METHOD;
      return Sent(amqp_send_method(conn_, ch, AMQP_BASIC_QOS_METHOD, &m));
    }
    case Step::kConsume: {
      amqp_basic_consume_t m{0, Bytes(w.setup.queue), Bytes(w.setup.consumer_tag), 0, /*no_ack=*/0, 0, 0,
                             amqp_empty_table};
      c.awaiting = AMQP_BASIC_CONSUME_OK_METHOD;
      // Deliveries may follow the consume-ok at once.
      c.deliveries = w.deliveries;
      c.consumer_tag = w.setup.consumer_tag;
      return Sent(amqp_send_method(conn_, ch, AMQP_BASIC_CONSUME_METHOD, &m));
    }
    case Step::kCancel: {
      amqp_basic_cancel_t m{Bytes(c.consumer_tag), 0};
      c.awaiting = AMQP_BASIC_CANCEL_OK_METHOD;
      return Sent(amqp_send_method(conn_, ch, AMQP_BASIC_CANCEL_METHOD, &m));
    }
  }
  return base::Ok();
}

base::Status AmqpConnection::Loop::SendClose(uint16_t ch, Channel& c) {
  amqp_channel_close_t m{200, amqp_cstring_bytes("ok"), 0, 0};
  c.close_sent = true;
  return Sent(amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_METHOD, &m));
}

base::Status AmqpConnection::Loop::ReadFrames() {
  // Called when bytes came in; rabbitmq-c takes heartbeats in silently.
  last_recv_ = now_();
  for (bool first = true;; first = false) {
    // One read per call: once the buffer is empty, poll says when more came
    // (another read now would mostly find nothing, at two system calls).
    if (!first && !amqp_frames_enqueued(conn_) && !amqp_data_in_buffer(conn_)) return base::Ok();
    amqp_frame_t f;
    timeval zero{0, 0};
    int rc = amqp_simple_wait_frame_noblock(conn_, &f, &zero);
    if (rc == AMQP_STATUS_TIMEOUT) return base::Ok();
    if (rc != AMQP_STATUS_OK) return LibraryError(rc);
    base::Status st = Dispatch(f);
    // What the frame decoded into is copied out by now.
    amqp_maybe_release_buffers_on_channel(conn_, f.channel);
    RETURN_IF_ERROR(st);
  }
}

base::Status AmqpConnection::Loop::Dispatch(const amqp_frame_t& f) {
  if (f.channel == 0) {
    if (f.frame_type != AMQP_FRAME_METHOD) return base::Ok();
    if (f.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* m = static_cast<amqp_connection_close_t*>(f.payload.method.decoded);
      base::Error err = BrokerError(m->reply_code, m->reply_text, AmqpFailure::Kind::kLost);
      amqp_connection_close_ok_t ok{};
      (void)amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      return err;
    }
    if (f.payload.method.id == AMQP_CONNECTION_CLOSE_OK_METHOD && close_sent_) close_ok_ = true;
    return base::Ok();  // blocked / unblocked notices
  }
  if (f.channel >= channels_.size()) return base::Ok();
  Channel& c = channels_[f.channel];
  switch (f.frame_type) {
    case AMQP_FRAME_METHOD:
      return OnMethod(f.channel, c, f.payload.method);
    case AMQP_FRAME_HEADER:
      if (c.assembling && !c.have_header) {
        c.have_header = true;
        c.body_size = f.payload.properties.body_size;
      }
      break;
    case AMQP_FRAME_BODY:
      if (c.assembling && c.have_header) {
        c.pending.body.append(static_cast<const char*>(f.payload.body_fragment.bytes), f.payload.body_fragment.len);
      }
      break;
    default:
      return base::Ok();
  }
  if (c.assembling && c.have_header && c.pending.body.size() >= c.body_size) {
    c.assembling = false;
    if (c.deliveries) c.deliveries->Push(std::move(c.pending));
    c.pending = AmqpDelivery{};
  }
  return base::Ok();
}

base::Status AmqpConnection::Loop::OnMethod(uint16_t ch, Channel& c, const amqp_method_t& m) {
  if (m.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* close = static_cast<amqp_channel_close_t*>(m.decoded);
    base::Error err = BrokerError(close->reply_code, close->reply_text, AmqpFailure::Kind::kBroker);
    amqp_channel_close_ok_t ok{};
    RETURN_IF_ERROR(Sent(amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok)));
    if (c.state == Channel::State::kPublishing) {
      OnPublishChannelClosed(c, err, close->reply_text);
      c.state = Channel::State::kFree;
      return base::Ok();
    }
    // Our own close crossed the broker's: it answers that one too.
    bool crossed = c.close_sent;
    EndChannel(c, err);
    c.state = crossed ? Channel::State::kDraining : Channel::State::kFree;
    return base::Ok();
  }
  switch (c.state) {
    case Channel::State::kDraining:
      if (m.id == AMQP_CHANNEL_CLOSE_OK_METHOD) {
        c.state = Channel::State::kFree;
        c.close_sent = false;
      }
      return base::Ok();
    case Channel::State::kFree:
      return base::Ok();
    case Channel::State::kPublishing:
      return OnConfirm(c, m);
    default:
      break;
  }
  if (m.id == AMQP_BASIC_DELIVER_METHOD) {
    auto* d = static_cast<amqp_basic_deliver_t*>(m.decoded);
    c.assembling = true;
    c.have_header = false;
    c.body_size = 0;
    c.pending = AmqpDelivery{Text(d->routing_key), {}, d->delivery_tag};
    return base::Ok();
  }
  if (m.id == AMQP_BASIC_CANCEL_METHOD && c.state == Channel::State::kConsuming) {
    // The broker ended the consumer (its queue was deleted): close its channel.
    EndChannel(c, base::Ok());
    c.state = Channel::State::kDraining;
    return SendClose(ch, c);
  }
  if (c.state != Channel::State::kBusy || m.id != c.awaiting) return base::Ok();
  return Advance(ch, c);
}

base::Status AmqpConnection::Loop::Advance(uint16_t ch, Channel& c) {
  Work& w = *c.work;
  if (++c.step < StepsOf(w).size()) return SendStep(ch, c);
  if (w.kind == Work::Kind::kConsume) {
    w.channel = ch;
    c.state = Channel::State::kConsuming;
    --in_flight_;
    std::shared_ptr<Work> done = std::move(c.work);
    done->Finish(base::Ok());
    return base::Ok();
  }
  // The channel is closed: a publication went out, a consumer was cancelled.
  EndChannel(c, base::Ok());
  c.state = Channel::State::kFree;
  c.close_sent = false;
  return base::Ok();
}

void AmqpConnection::Loop::EndChannel(Channel& c, const base::Status& why) {
  if (c.work) {
    if (c.work->kind != Work::Kind::kCancel) --in_flight_;
    std::shared_ptr<Work> w = std::move(c.work);
    w->Finish(why);
  }
  for (auto& w : c.unconfirmed.TakeAll()) w->Finish(why);
  if (c.deliveries) {
    c.deliveries->Close();
    c.deliveries.reset();
  }
  c.assembling = false;
  c.pending = AmqpDelivery{};
  c.awaiting = 0;
  c.consumer_tag.clear();
}

void AmqpConnection::Loop::FailAll(const base::Error& err) {
  for (Channel& c : channels_) {
    EndChannel(c, err);
    c.state = Channel::State::kFree;
    c.close_sent = false;
  }
  publishing_.clear();
  for (auto& w : waiting_) w->Finish(err);
  waiting_.clear();
  for (auto& w : publishes_) w->Finish(err);
  publishes_.clear();
  std::deque<std::shared_ptr<Work>> taken;
  {
    std::lock_guard lk(owner_.mu_);
    if (!owner_.dead_) owner_.dead_ = err;
    taken.swap(owner_.submitted_);
  }
  for (auto& w : taken) w->Finish(err);
}

base::Status AmqpConnection::Loop::Tick() {
  auto now = now_();
  amqp::Heartbeat due = amqp::HeartbeatDue(heartbeat_, now, last_send_, last_recv_);
  if (due == amqp::Heartbeat::kLost) {
    return base::Errorf("heartbeat timeout: nothing heard from the broker for %v", now - last_recv_);
  }
  if (due == amqp::Heartbeat::kSend) {
    amqp_frame_t hb{};
    hb.frame_type = AMQP_FRAME_HEARTBEAT;
    hb.channel = 0;
    RETURN_IF_ERROR(Sent(amqp_send_frame(conn_, &hb)));
  }
  return base::Ok();
}

void AmqpConnection::Loop::ExpireDue() {
  if (due_.empty()) return;
  const Clock::time_point now = Clock::now();
  while (!due_.empty()) {
    const Due& top = due_.top();
    if (top.work->finished()) {
      due_.pop();
      continue;
    }
    if (top.at > now) break;
    // Still in a ledger or a queue; its confirm, if one comes, settles nothing more.
    std::shared_ptr<Work> w = top.work;
    due_.pop();
    w->abandoned = true;  // not sent any more if it still waits to be
    w->Finish(w->ctx.Err());  // its deadline has passed on the same clock: the context's error
  }
}

int AmqpConnection::Loop::PollTimeout() const {
  auto now = now_();
  Clock::time_point until = amqp::NextHeartbeatCheck(heartbeat_, now, last_send_, last_recv_, 60s);
  if (closing_) until = std::min(until, close_sent_ ? close_deadline_ : drain_deadline_);
  int millis = PollMillis(now, until);
  // The deadlines of publications are on the steady clock, whatever the
  // connection's clock is.
  if (!due_.empty()) millis = std::min(millis, PollMillis(Clock::now(), due_.top().at));
  return millis;
}

void AmqpConnection::Loop::Run() {
  // What the callers' callbacks hold back (a server's wake-up for the
  // replies that confirms let go) leaves once a batch of frames is handled.
  base::FlushBatch batch;
  base::Status failed;
  while (failed.ok()) {
    batch.Flush();
    failed = TakeSubmitted();
    if (!failed.ok()) break;
    if (closing_) {
      auto now = now_();
      if (!close_sent_ && ((in_flight_ == 0 && waiting_.empty() && Unconfirmed() == 0) || now >= drain_deadline_)) {
        amqp_connection_close_t m{200, amqp_cstring_bytes("Goodbye"), 0, 0};
        failed = Sent(amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_METHOD, &m));
        close_sent_ = true;
        if (!failed.ok()) break;
      }
      if (close_ok_) break;
      if (close_sent_ && now >= close_deadline_) {
        failed = base::Error("the broker did not confirm the close in time");
        break;
      }
    } else {
      failed = StartWaiting();
      if (!failed.ok()) break;
      failed = SendPublications();
      if (!failed.ok()) break;
    }
    // A publication may have read frames ahead while sending.
    if (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_)) {
      failed = ReadFrames();
      continue;
    }
    batch.Flush();
    pollfd fds[2] = {{fd_, POLLIN, 0}, {owner_.event_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, PollTimeout());
    if (n < 0 && errno != EINTR) {
      failed = base::Errorf("poll: %s", Reason(errno));
      break;
    }
    if (n > 0 && (fds[1].revents & POLLIN)) {
      uint64_t count;
      (void)!::read(owner_.event_fd_, &count, sizeof(count));
    }
    if (n > 0 && fds[0].revents != 0) {
      failed = ReadFrames();
      if (!failed.ok()) break;
    }
    failed = Tick();
    ExpireDue();
  }

  bool owner_closing;
  {
    std::lock_guard lk(owner_.mu_);
    owner_closing = owner_.closing_;
  }
  base::Error err = owner_closing || failed.ok() ? Closed() : Lost(failed.error());
  FailAll(err);
  {
    std::lock_guard lk(owner_.mu_);
    owner_.close_result_ = close_ok_ ? base::Status(base::Ok()) : base::Status(failed.ok() ? Closed() : failed.error());
    owner_.fd_ = -1;
    amqp_destroy_connection(conn_);
    owner_.finished_ = true;
  }
  owner_.finished_cv_.notify_all();
  if (!owner_closing && !failed.ok() && on_lost_) on_lost_(failed.error());
}

}  // namespace trel::sdk::conn::mq
