// The MQTT implementation of MQ (on MqttClient, see mqtt_client.h).
//
// Connection settings are fixed here, whatever the configuration says about
// keep-alive, connect time-out or protocol version: MQTT 3.1.1, clean
// session, broker-assigned client id, keep-alive 60 s with a 10 s ping
// time-out, connect time-out 20 s, automatic reconnection after 1 s, then
// waits doubling up to "mq.mqtt.maxReconnectInterval" (10 minutes by
// default, never less than 1 s), no retry of the first connection, no last
// will, plain TCP. Subscriptions are not made again after a reconnection:
// a Callback's Connect does that.
//
// Topics: the segments joined with "/". Publications use "mq.mqtt.qos", no
// retain. QoS 0 (the default): Publish writes from the calling thread and
// returns once the message is written, bounded by the context's deadline.
// QoS 1: Publish also waits for the broker's PUBACK within that deadline;
// messages in flight over a reconnection are sent again (see
// mqtt_client.h), and an error means the message may not have arrived. Messages received on a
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
// connect time-out). A qos other than 0 or 1 fails before connecting. On failure returns the client's error and keeps no
// connection attempt running. The returned clean function disconnects,
// giving work in progress 250 ms.
// Fails for settings no connection can mend (a qos other than 0 or 1).
base::Status CheckMQTTConfig(const MQTTConfig& config);

base::Result<Queue> NewMQTTClient(const MQTTConfig& config, HandlerPool::Limits handlers = {});

// Whether an MQTT topic filter ("+" one level, "#" the rest) matches `topic`.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace trel::sdk::conn::mq
