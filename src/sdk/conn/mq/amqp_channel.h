// What the I/O thread keeps per channel number: which operation runs on
// it and the step it is at, a consumer living there, a delivery being put
// together, or, on a publishing channel, the publications the broker has not
// confirmed yet. Internal to the connection's files.
#pragma once

#include <amqp.h>

#include <cstddef>
#include <memory>
#include <string>

#include "sdk/conn/mq/amqp_confirms.h"
#include "sdk/conn/mq/amqp_connection.h"
#include "sdk/conn/mq/amqp_work.h"

namespace trel::sdk::conn::mq {
namespace amqp {

// What is sent on a channel, one step after the other; each step waits for
// the broker's answer to the one before.
enum class Step {
  kOpenPublishClose,  // a publication: all at once, answered by open-ok ...
  kAwaitClose,        // ... and then close-ok (or the broker's refusal)
  kOpen,
  kDeclareQueue,
  kDeclareExchange,
  kBind,
  kQos,
  kConsume,
  kCancel,
  kClose,
};
constexpr Step kPublishSteps[] = {Step::kOpenPublishClose, Step::kAwaitClose};
constexpr Step kConsumeSteps[] = {Step::kOpen,    Step::kDeclareQueue, Step::kDeclareExchange,
                                  Step::kBind,    Step::kQos,          Step::kConsume};
constexpr Step kCancelSteps[] = {Step::kCancel, Step::kClose};

}  // namespace amqp

struct AmqpConnection::Channel {
  enum class State {
    kFree,
    kBusy,       // a work's steps under way
    kConsuming,  // a consumer lives here
    kDraining,   // the broker closed it while our own close was on its way: its close-ok is still due
    kPublishing,  // a long-lived channel in confirm mode that publications share
  };
  State state = State::kFree;
  std::shared_ptr<Work> work;
  size_t step = 0;
  amqp_method_number_t awaiting = 0;
  std::shared_ptr<Deliveries> deliveries;  // the consumer's, while it lives
  amqp::ConfirmLedger<std::shared_ptr<Work>> unconfirmed;  // kPublishing: sent, not yet confirmed
  std::string consumer_tag;
  // A delivery being put together from its method, header and body frames.
  bool close_sent = false;  // our channel.close is out: a close-ok is due
  bool assembling = false;
  bool have_header = false;
  uint64_t body_size = 0;
  AmqpDelivery pending;
};

}  // namespace trel::sdk::conn::mq
