/*
 * Subscribes to a RabbitMQ topic exchange through librabbitmq and collects what arrives. Start
 * performs the handshake on the caller's thread, checking the broker's answers, and only then
 * launches Run on its own thread; from there the connection is read by that thread alone until the
 * destructor has joined it. A message goes either to the on_message callback or into messages_,
 * and is counted in both cases. mu_ guards the count, the list and the running flag.
 */
#include "rabbit-sub/recording_consumer.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <utility>

#include "base/format.h"

namespace trel::tools::rabbit_sub {
namespace {

// Copies by length, as these bytes are not null-terminated and belong to the library's buffers.
std::string Text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// Turns a reply into a status prefixed with the step. When the broker closes the connection or
// channel, its code and text are kept, as with 406 for an exchange that exists with other
// settings.
base::Status Check(const amqp_rpc_reply_t& r, const char* step) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return base::Ok();
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return base::Errorf("%s: %s", step, amqp_error_string2(r.library_error));
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return base::Errorf("%s: %d %s", step, m->reply_code, Text(m->reply_text));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return base::Errorf("%s: %d %s", step, m->reply_code, Text(m->reply_text));
      }
      return base::Errorf("%s: broker error", step);
    default:
      return base::Errorf("%s: no reply", step);
  }
}

// The outcome of the last synchronous call on `conn`.
base::Status Check(amqp_connection_state_t conn, const char* step) { return Check(amqp_get_rpc_reply(conn), step); }

}  // namespace

base::Result<std::unique_ptr<RecordingConsumer>> RecordingConsumer::Start(Options options) {
  std::unique_ptr<RecordingConsumer> c(new RecordingConsumer());
  c->options_ = std::move(options);
  const Options& o = c->options_;
  auto conn = amqp_new_connection();
  // Stored at once, so that on any error return below the destructor frees the connection.
  c->conn_ = conn;
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  // Limits the connection attempt to ten seconds.
  timeval tv{10, 0};
  if (int rc = amqp_socket_open_noblock(sock, o.host.c_str(), o.port, &tv); rc != AMQP_STATUS_OK) {
    return base::Errorf("connect %s:%d: %s", o.host, o.port, amqp_error_string2(rc));
  }
  c->fd_ = amqp_socket_get_sockfd(sock);
  RETURN_IF_ERROR(Check(amqp_login(conn, o.vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, o.username.c_str(),
                                   o.password.c_str()),
                        "login"));
  amqp_channel_open(conn, 1);
  RETURN_IF_ERROR(Check(conn, "channel.open"));
  amqp_exchange_declare(conn, 1, amqp_cstring_bytes(o.exchange.c_str()), amqp_cstring_bytes("topic"), 0,
                        /*durable=*/1, /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
  RETURN_IF_ERROR(Check(conn, "exchange.declare"));
  // The empty name makes the broker choose one. Being exclusive, the queue disappears with this
  // connection.
  amqp_queue_declare_ok_t* q =
      amqp_queue_declare(conn, 1, amqp_empty_bytes, 0, 0, /*exclusive=*/1, /*auto_delete=*/1, amqp_empty_table);
  RETURN_IF_ERROR(Check(conn, "queue.declare"));
  // The reply's name lies in memory owned by the connection, which later calls may reuse, so a
  // copy is needed and must be freed on both paths.
  amqp_bytes_t queue = amqp_bytes_malloc_dup(q->queue);
  for (const std::string& key : o.binding_keys) {
    amqp_queue_bind(conn, 1, queue, amqp_cstring_bytes(o.exchange.c_str()), amqp_cstring_bytes(key.c_str()),
                    amqp_empty_table);
    if (auto st = Check(conn, "queue.bind"); !st.ok()) {
      amqp_bytes_free(queue);
      return st.error();
    }
  }
  amqp_basic_consume(conn, 1, queue, amqp_empty_bytes, 0, /*no_ack=*/1, 0, amqp_empty_table);
  amqp_bytes_free(queue);
  RETURN_IF_ERROR(Check(conn, "basic.consume"));
  RecordingConsumer* raw = c.get();
  c->thread_ = std::thread([raw] { raw->Run(); });
  return c;
}

RecordingConsumer::~RecordingConsumer() {
  // Ends the blocking read of the consumer's thread.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  // Run uses the connection until it returns, so the join must come before the connection is
  // destroyed.
  if (thread_.joinable()) thread_.join();
  if (conn_ != nullptr) amqp_destroy_connection(static_cast<amqp_connection_state_t>(conn_));
}

void RecordingConsumer::Run() {
  auto conn = static_cast<amqp_connection_state_t>(conn_);
  for (;;) {
    amqp_maybe_release_buffers(conn);
    amqp_envelope_t env;
    // The null timeout blocks until a message or an error arrives.
    amqp_rpc_reply_t r = amqp_consume_message(conn, &env, nullptr, 0);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) break;
    Message m;
    m.exchange = Text(env.exchange);
    m.routing_key = Text(env.routing_key);
    m.body = Text(env.message.body);
    const amqp_basic_properties_t& p = env.message.properties;
    // A property holds a value only if its flag bit is set.
    if (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) m.content_type = Text(p.content_type);
    if (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) m.delivery_mode = p.delivery_mode;
    amqp_destroy_envelope(&env);
    // Called without mu_, so the callback may use count() or Messages(); the current message is
    // not yet counted then.
    if (options_.on_message) options_.on_message(m);
    {
      std::lock_guard lk(mu_);
      ++count_;
      if (!options_.on_message) messages_.push_back(std::move(m));
    }
    cv_.notify_all();
  }
  {
    std::lock_guard lk(mu_);
    running_ = false;
  }
  cv_.notify_all();
}

std::vector<Message> RecordingConsumer::WaitFor(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // Only the list size is tested, so if Run ends early the wait lasts the full timeout. The result
  // may hold fewer than n messages, or more.
  cv_.wait_for(lk, timeout, [&] { return messages_.size() >= n; });
  return messages_;
}

std::vector<Message> RecordingConsumer::Messages() {
  std::lock_guard lk(mu_);
  return messages_;
}

uint64_t RecordingConsumer::count() {
  std::lock_guard lk(mu_);
  return count_;
}

bool RecordingConsumer::running() {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace trel::tools::rabbit_sub
