// The MQTT implementation of MQ (Paho MQTT C++ underneath).
//
// Connection settings are fixed here, whatever the configuration says about
// keep-alive, connect time-out or protocol version: MQTT 3.1.1, clean
// session, broker-assigned client id, keep-alive 60 s, connect time-out 20 s,
// automatic reconnection with at most 10 minutes between attempts, no retry
// of the first connection, no last will, plain TCP.
//
// Topics: the segments joined with "/". Publications use QoS 0, no retain.
// Messages received on a subscription are each handed to their handler on a
// thread of their own, in no fixed order.
#pragma once

#include "base/error.h"
#include "sdk/conn/mq/config.h"
#include "sdk/conn/mq/mq.h"

namespace trel::sdk::conn::mq {

// Connects to `config.DNS()` and waits for the outcome (at most the 20 s
// connect time-out). On failure returns the client's error and keeps no
// connection attempt running. The returned clean function disconnects,
// giving work in progress 250 ms.
base::Result<Queue> NewMQTTClient(const MQTTConfig& config);

// Whether an MQTT topic filter ("+" one level, "#" the rest) matches `topic`.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace trel::sdk::conn::mq
