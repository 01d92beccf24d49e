// The MQTT implementation of MQ (on MqttClient, see mqtt_client.h).
//
// Connection settings are fixed here, whatever the configuration says about
// keep-alive, connect time-out or protocol version: MQTT 3.1.1, clean
// session, broker-assigned client id, keep-alive 60 s with a 10 s ping
// time-out, connect time-out 20 s, automatic reconnection after 1 s, then
// waits doubling up to 10 minutes, no retry of the first connection, no last
// will, plain TCP. Subscriptions are not made again after a reconnection:
// a Callback's Connect does that.
//
// Topics: the segments joined with "/". Publications use QoS 0, no retain;
// Publish writes from the calling thread and returns once the message is
// written, bounded by the context's deadline. Messages received on a
// subscription go to their handlers on a pool of owned threads (at most
// `handlers.threads` at once, in no fixed order; at most `handlers.queue`
// waiting, beyond which reading from the broker pauses). Connection
// observers run on the client's event thread, one after another.
#pragma once

#include "base/error.h"
#include "sdk/conn/mq/config.h"
#include "sdk/conn/mq/handler_pool.h"
#include "sdk/conn/mq/mq.h"

namespace trel::sdk::conn::mq {

// Connects to `config.DNS()` and waits for the outcome (at most the 20 s
// connect time-out). On failure returns the client's error and keeps no
// connection attempt running. The returned clean function disconnects,
// giving work in progress 250 ms.
base::Result<Queue> NewMQTTClient(const MQTTConfig& config, HandlerPool::Limits handlers = {});

// Whether an MQTT topic filter ("+" one level, "#" the rest) matches `topic`.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace trel::sdk::conn::mq
