// The I/O thread of an AmqpConnection: it owns the rabbitmq-c connection,
// takes the operations callers submit, runs each on a channel, matches the
// broker's replies to them by channel number, sends and checks heartbeats,
// hands deliveries to consumers and, when the connection ends, fails what
// is left. Internal to the connection's files.
#pragma once

#include <amqp.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sdk/conn/mq/amqp_channel.h"
#include "sdk/conn/mq/amqp_connection.h"
#include "sdk/conn/mq/amqp_errors.h"
#include "sdk/conn/mq/amqp_timing.h"
#include "sdk/conn/mq/amqp_work.h"

namespace trel::sdk::conn::mq {
namespace amqp {
inline constexpr int kMaxChannels = 2047;  // the broker's default channel limit
}  // namespace amqp

class AmqpConnection::Loop {
 public:
  Loop(AmqpConnection& owner, amqp_connection_state_t conn, int fd, std::chrono::seconds heartbeat, int channel_max,
       const AmqpSettings& settings, LostFunc on_lost)
      : owner_(owner),
        conn_(conn),
        fd_(fd),
        heartbeat_(heartbeat),
        max_in_flight_(std::max(1, std::min(settings.max_channels_in_flight, channel_max))),
        publish_channels_(std::max(0, std::min(settings.publish_channels, channel_max / 2))),
        frame_max_(static_cast<size_t>(std::max(0, amqp_get_frame_max(conn)))),
        // Numbers are taken lowest first, so a broker's large limit costs nothing.
        channels_(static_cast<size_t>(std::min(channel_max, amqp::kMaxChannels)) + 1),
        on_lost_(std::move(on_lost)),
        now_(amqp::ClockOrSteady(settings.clock)) {
    last_send_ = last_recv_ = now_();
  }

  void Run();

 private:
  std::span<const amqp::Step> StepsOf(const Work& w) const {
    switch (w.kind) {
      case Work::Kind::kPublish:
        return amqp::kPublishSteps;
      case Work::Kind::kConsume:
        return amqp::kConsumeSteps;
      default:
        return amqp::kCancelSteps;
    }
  }

  base::Status Sent(int rc) {
    if (rc != AMQP_STATUS_OK) return amqp::LibraryError(rc);
    last_send_ = now_();
    return base::Ok();
  }

  base::Status TakeSubmitted();
  base::Status StartWaiting();
  base::Status StartOn(uint16_t ch, std::shared_ptr<Work> work);
  // Sends the publications not sent yet, each on the publishing channel
  // with the fewest unconfirmed.
  base::Status SendPublications();
  base::Status SendBatched();
  // Writes the frames batched in out_, all of them, waiting for room.
  base::Status FlushOut();
  // Opens a channel in confirm mode on the lowest free number (*ch; 0 when
  // none is free); an error only when the connection failed.
  base::Status OpenPublishChannel(uint16_t* ch);
  base::Status OnConfirm(Channel& c, const amqp_method_t& m);
  void OnPublishChannelClosed(Channel& c, const base::Error& err, amqp_bytes_t reply_text);
  size_t Unconfirmed() const;
  base::Status SendStep(uint16_t ch, Channel& c);
  base::Status SendClose(uint16_t ch, Channel& c);
  base::Status ReadFrames();
  base::Status Dispatch(const amqp_frame_t& f);
  base::Status OnMethod(uint16_t ch, Channel& c, const amqp_method_t& m);
  base::Status Advance(uint16_t ch, Channel& c);
  void EndChannel(Channel& c, const base::Status& why);
  void FailAll(const base::Error& err);
  base::Status Tick();
  // Fails the publications nobody waits for whose context's deadline has
  // passed; forgets those settled meanwhile.
  void ExpireDue();
  int PollTimeout() const;

  AmqpConnection& owner_;
  amqp_connection_state_t conn_;
  const int fd_;
  const std::chrono::seconds heartbeat_;
  const int max_in_flight_;
  const int publish_channels_;  // 0: a channel per publication
  std::vector<uint16_t> publishing_;             // the channels in confirm mode
  std::deque<std::shared_ptr<Work>> publishes_;  // publications not sent yet
  // Frames of publications not written yet; written once the batch ends or
  // passes kOutBatch bytes.
  static constexpr size_t kOutBatch = 64 << 10;
  std::string out_;
  const size_t frame_max_;
  std::vector<Channel> channels_;  // by channel number; 0 is the connection's
  std::deque<std::shared_ptr<Work>> waiting_;  // works that need a channel of their own
  // Publications nobody waits for, by their deadline, earliest first; the
  // steady clock's, as their contexts'.
  struct Due {
    base::Clock::time_point at;
    std::shared_ptr<Work> work;
    bool operator>(const Due& o) const { return at > o.at; }
  };
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
  int in_flight_ = 0;                          // channels taken by works under way
  LostFunc on_lost_;
  const amqp::ClockFunc now_;  // heartbeats and the closing deadlines are measured by it
  base::Clock::time_point last_send_, last_recv_;

  // Closing, as asked by the owner.
  bool closing_ = false;
  base::Clock::time_point close_deadline_;
  base::Clock::time_point drain_deadline_;
  bool close_sent_ = false;
  bool close_ok_ = false;
};

}  // namespace trel::sdk::conn::mq
