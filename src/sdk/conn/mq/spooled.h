// Store and forward in front of any queue (MQTT, RabbitMQ or Kafka): a
// publication the broker cannot take now is appended to a spool on disk
// (spool/spool.h) and counts as published; a forwarder thread publishes the
// spool's records oldest first, acknowledged by the broker, and removes them
// once acknowledged.
//
//   ASSIGN_OR_RETURN(Queue q, NewSpooledMQ(config, [config] { return Connect(config); }));
//   RETURN_IF_ERROR(q.mq->Publish(ctx, topic, payload));  // Ok: on the broker or in the spool
//
// Publishing. While the spool is empty and the broker connected, a
// publication goes to the broker, waiting at most "mq.spool.wait" (and the
// context's deadline). When that fails for any reason but an undeliverable
// message (no connection, a refusal, no acknowledgement in time, a broker
// that stops reading), the message is appended to the spool and the
// publication returns Ok; from then on every publication is appended behind
// it, without touching the broker, until the forwarder has emptied the
// spool. So a device's messages reach the broker in the order it posted
// them, and no publishing thread waits on a broker that is down or slow
// for longer than one "mq.spool.wait". A message whose first attempt timed
// out may reach the broker twice (that attempt and the spooled copy).
// When the spool cannot take the message (full: "mq.spool.maxBytes"; a
// failing disk) the publication fails as it would without a spool, and the
// cause is logged once a minute.
//
// Durability ("mq.spool.sync"): a spooled message is written to the file
// before the publication returns, so it survives the process (kill -9
// included). The disk itself has it: "always" before the publication
// returns; "batch" by the end of the batch of requests the publishing
// thread is serving (base::FlushBatch), or within moments from the
// forwarder for a publication that failed on another thread; "never" when
// the kernel writes it back.
//
// Forwarding: batches of up to `batch` records (and about `batch_bytes`),
// each record in flight at once with MQ::PublishAcknowledged, within
// "mq.timeout", and up to `depth` batches on their way together (the next
// is sent while earlier ones wait for their acknowledgements). What was acknowledged, from the head on, is
// removed; an undeliverable record is logged and dropped so
// that it holds nothing up; a failure pauses the forwarder (doubling from
// `min_pause` up to `max_pause`, cut short when the broker's connection
// comes back) and the batch goes again from its first unacknowledged
// record, so a record may be delivered more than once.
// Once the spool is empty, publications go to the broker again.
//
// Connection: NewSpooledMQ returns at once; `connect` runs on a thread of
// its own until it succeeds, pausing between attempts with the same
// back-off; meanwhile everything is spooled. Observers given to Callback
// are handed to the connected queue, and their Connect runs once it is
// made. Consume and UnSubscription fail while it is not.
//
// The spool keeps a message's topic and payload: values of the publishing
// context (an exchange named in it) are not kept, and forwarded messages
// take the configured ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/error.h"
#include "sdk/conn/mq/config.h"
#include "sdk/conn/mq/mq.h"

namespace trel::sdk::conn::mq {

struct SpooledOptions {
  // Records per forwarded batch, and batches in flight at once. A batch
  // also ends with the record that takes it to `batch_bytes`, so what the
  // forwarder holds stays near depth * batch_bytes whatever the records'
  // size.
  size_t batch = 256;
  uint64_t batch_bytes = uint64_t{4} << 20;
  size_t depth = 4;
  // Pauses after a failed connection attempt or a failed batch.
  std::chrono::milliseconds min_pause{250};
  std::chrono::milliseconds max_pause{std::chrono::seconds(5)};
  // Length of a segment file (tests make it small); the spool keeps it to
  // a quarter of "mq.spool.maxBytes" at most.
  uint64_t segment_bytes = uint64_t{64} << 20;
};

// What the spool in front of a queue holds.
struct SpoolState {
  uint64_t records = 0;   // waiting to be forwarded
  uint64_t bytes = 0;     // the directory's files (counted against "mq.spool.maxBytes")
  bool spooling = false;  // publications go to the spool rather than to the broker
  bool connected = false; // the broker's queue has been made
};

// The state of the spool in front of `mq`, when `mq` is a queue that
// NewSpooledMQ made.
std::optional<SpoolState> SpoolStateOf(MQ& mq);

// Checks `config.spool`, opens the spool in its directory (a missing,
// unwritable or busy directory fails here, with the spool's error kind)
// and returns the queue; `connect` makes the broker's queue, as NewMQ does
// without a spool. The clean function stops the forwarder, closes the
// broker's queue and syncs the spool.
base::Result<Queue> NewSpooledMQ(const Config& config, std::function<base::Result<Queue>()> connect,
                                 const SpooledOptions& options = {});

}  // namespace trel::sdk::conn::mq
