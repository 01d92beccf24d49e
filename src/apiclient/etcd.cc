/*
 * Speaks to etcd over one gRPC channel shared by unary calls and watches. Get, Put and Delete hand
 * their request to WithAuth, which adds the token and logs in again once when etcd rejects it;
 * token_ is shared state guarded by mu_. Watch starts a thread that keeps a stream open, remembers
 * the next revision to ask for and reopens the stream when it ends. It uses the client through a
 * raw pointer, so the client must outlive its watches.
 */
#include "apiclient/etcd.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "apiclient/grpc_error.h"
#include "apiclient/proto/etcd.grpc.pb.h"
#include "base/format.h"

namespace trel::apiclient {
namespace {

constexpr auto kDefaultCallLimit = std::chrono::seconds(30);
// Pause before a watch stream is reopened; without it an unreachable server would keep the watch
// thread spinning.
constexpr auto kWatchRetry = std::chrono::milliseconds(500);

// Several endpoints become one channel over all of them when they are IPv4
// literals; otherwise the first endpoint serves.
std::string Target(const std::vector<std::string>& endpoints) {
  auto strip = [](std::string e) {
    for (std::string_view scheme : {"http://", "https://"}) {
      if (e.starts_with(scheme)) e.erase(0, scheme.size());
    }
    return e;
  };
  if (endpoints.size() == 1) return strip(endpoints[0]);
  std::string joined = "ipv4:";
  for (size_t i = 0; i < endpoints.size(); ++i) {
    std::string e = strip(endpoints[i]);
    if (e.empty() || !(e[0] >= '0' && e[0] <= '9')) return strip(endpoints[0]);
    if (i > 0) joined += ',';
    joined += e;
  }
  return joined;
}

// etcd answers a token it no longer knows (expired, or issued before a
// restart) with Unauthenticated ("etcdserver: invalid auth token").
bool TokenRejected(const grpc::Status& s) { return s.error_code() == grpc::StatusCode::UNAUTHENTICATED; }

}  // namespace

// Gives the exclusive end of the range of keys with this prefix. The last byte goes up by one, so
// "/microservices/core/" becomes "/microservices/core0"; a trailing 0xff cannot go up and is
// dropped first, so the letter a followed by 0xff becomes b.
std::string PrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    // Read as unsigned: where char is signed, 0xff would be -1, pass the test and wrap to 0.
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  // Every key: etcd reads "\0" as "to the end".
  return std::string(1, '\0');
}

// Fails when no non-empty endpoint is left, when a set dial_timeout passes without a connection,
// or when the login fails. With a dial_timeout of zero, connection trouble shows up in the login
// or the first call.
base::Result<std::shared_ptr<EtcdClient>> EtcdClient::New(const EtcdConfig& config) {
  std::vector<std::string> endpoints;
  for (const auto& e : config.endpoints) {
    if (!e.empty()) endpoints.push_back(e);
  }
  if (endpoints.empty()) return base::Error(std::string(kNoAvailableEndpoints));

  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(config.max_call_send_msg_size > 0 ? static_cast<int>(config.max_call_send_msg_size)
                                                               : 2 * 1024 * 1024);
  // In gRPC -1 means no limit, so without a setting a large prefix read is accepted, while sending
  // stays at 2 MiB.
  args.SetMaxReceiveMessageSize(config.max_call_recv_msg_size > 0 ? static_cast<int>(config.max_call_recv_msg_size)
                                                                  : -1);
  if (config.dial_keep_alive_time.count() > 0) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS,
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(config.dial_keep_alive_time)
                                     .count()));
  }
  if (config.dial_keep_alive_timeout.count() > 0) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(config.dial_keep_alive_timeout).count()));
  }
  if (config.permit_without_stream) args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);

  std::shared_ptr<EtcdClient> c(new EtcdClient());
  c->config_ = config;
  c->config_.endpoints = endpoints;
  c->channel_ = grpc::CreateCustomChannel(Target(endpoints), grpc::InsecureChannelCredentials(), args);
  if (config.dial_timeout.count() > 0) {
    auto deadline = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(config.dial_timeout);
    if (!c->channel_->WaitForConnected(deadline)) return base::Error("context deadline exceeded");
  }
  if (!config.username.empty()) RETURN_IF_ERROR(c->Authenticate());
  return c;
}

EtcdClient::~EtcdClient() = default;

// Returns a copy, because a login on another thread can replace token_ once the lock is released.
std::string EtcdClient::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

// Makes the RPC without mu_, so Token does not wait on the network. The limit is dial_timeout or
// else 30 seconds, not the deadline of the call that led here. On failure the old token stays.
base::Status EtcdClient::Authenticate() {
  auto stub = etcdserverpb::Auth::NewStub(channel_);
  etcdserverpb::AuthenticateRequest req;
  req.set_name(config_.username);
  req.set_password(config_.password);
  etcdserverpb::AuthenticateResponse resp;
  grpc::ClientContext cc;
  auto limit = config_.dial_timeout.count() > 0 ? config_.dial_timeout
                                                : std::chrono::nanoseconds(kDefaultCallLimit);
  cc.set_deadline(*CallDeadline(base::Context::Background(), limit));
  grpc::Status s = stub->Authenticate(&cc, req, &resp);
  if (!s.ok()) return StatusError(s);
  std::lock_guard lock(mu_);
  token_ = resp.token();
  return base::Ok();
}

// Runs `call` at most twice: the second try needs a rejected token, a configured user name and a
// successful new login. Any other error, or a second rejection, goes to the caller. Each try gets
// a new ClientContext, since gRPC does not allow one to be reused.
template <class Call>
base::Status EtcdClient::WithAuth(const base::Context& ctx, Call&& call) {
  for (int attempt = 0;; ++attempt) {
    grpc::ClientContext cc;
    if (auto d = CallDeadline(ctx, ctx.Deadline() ? std::chrono::nanoseconds(0) : kDefaultCallLimit)) {
      cc.set_deadline(*d);
    }
    if (std::string token = Token(); !token.empty()) cc.AddMetadata("token", token);
    grpc::Status s = call(cc);
    if (s.ok()) return base::Ok();
    if (attempt == 0 && !config_.username.empty() && TokenRejected(s)) {
      RETURN_IF_ERROR(Authenticate());
      continue;
    }
    return StatusError(s);
  }
}

// Without `prefix` the range end stays unset and etcd reads the single key; a missing key gives
// empty kvs and no error. The revision is the whole store's, so a Watch can continue from it.
base::Result<EtcdRange> EtcdClient::Get(const base::Context& ctx, std::string_view key, bool prefix) {
  auto stub = etcdserverpb::KV::NewStub(channel_);
  etcdserverpb::RangeRequest req;
  req.set_key(std::string(key));
  if (prefix) req.set_range_end(PrefixRangeEnd(key));
  req.set_sort_order(etcdserverpb::RangeRequest::ASCEND);
  req.set_sort_target(etcdserverpb::RangeRequest::KEY);
  etcdserverpb::RangeResponse resp;
  RETURN_IF_ERROR(WithAuth(ctx, [&](grpc::ClientContext& cc) { return stub->Range(&cc, req, &resp); }));
  EtcdRange out;
  out.revision = resp.header().revision();
  out.kvs.reserve(static_cast<size_t>(resp.kvs_size()));
  for (const auto& kv : resp.kvs()) out.kvs.push_back(EtcdKeyValue{kv.key(), kv.value(), kv.mod_revision()});
  return out;
}

base::Result<int64_t> EtcdClient::Put(const base::Context& ctx, std::string_view key, std::string_view value) {
  auto stub = etcdserverpb::KV::NewStub(channel_);
  etcdserverpb::PutRequest req;
  req.set_key(std::string(key));
  req.set_value(std::string(value));
  etcdserverpb::PutResponse resp;
  RETURN_IF_ERROR(WithAuth(ctx, [&](grpc::ClientContext& cc) { return stub->Put(&cc, req, &resp); }));
  return resp.header().revision();
}

// Returns how many keys were removed; zero is a success as well.
base::Result<int64_t> EtcdClient::Delete(const base::Context& ctx, std::string_view key, bool prefix) {
  auto stub = etcdserverpb::KV::NewStub(channel_);
  etcdserverpb::DeleteRangeRequest req;
  req.set_key(std::string(key));
  if (prefix) req.set_range_end(PrefixRangeEnd(key));
  etcdserverpb::DeleteRangeResponse resp;
  RETURN_IF_ERROR(WithAuth(ctx, [&](grpc::ClientContext& cc) { return stub->DeleteRange(&cc, req, &resp); }));
  return resp.deleted();
}

// One watch: a thread keeping a Watch stream open and handing each batch of
// events to the callback.
class EtcdWatchImpl final : public EtcdWatch {
 public:
  EtcdWatchImpl(EtcdClient* client, std::shared_ptr<grpc::Channel> channel, std::string prefix, int64_t start,
                EtcdClient::WatchCallback cb)
      : client_(client), channel_(std::move(channel)), prefix_(std::move(prefix)), next_(start), cb_(std::move(cb)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~EtcdWatchImpl() override { Stop(); }

  // Cancelling makes a blocked Read return, and the lock guarantees that cc_ still points to a
  // live context. The join follows the unlock, as Loop needs mu_ to finish. It also waits for a
  // running callback, so the caller must hold no lock the callback takes, and must not be the
  // callback itself.
  void Stop() override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      if (cc_ != nullptr) cc_->TryCancel();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    auto stub = etcdserverpb::Watch::NewStub(channel_);
    while (true) {
      grpc::ClientContext cc;
      if (std::string token = client_->Token(); !token.empty()) cc.AddMetadata("token", token);
      {
        std::lock_guard lock(mu_);
        // Covers a Stop that ran while cc_ was null and so had nothing to cancel.
        if (stopped_) return;
        cc_ = &cc;
      }
      RunStream(*stub, cc);
      {
        std::unique_lock lock(mu_);
        // Must happen before cc goes out of scope, or Stop could cancel a destroyed context.
        cc_ = nullptr;
        if (stopped_) return;
        cv_.wait_for(lock, kWatchRetry, [&] { return stopped_; });
        if (stopped_) return;
      }
      // Why the stream ended is not examined and may be a stale token, so a login comes before
      // each reopening. If it fails, the old token is used and the next turn tries again.
      if (!client_->config_.username.empty()) (void)client_->Authenticate();
    }
  }

  void RunStream(etcdserverpb::Watch::Stub& stub, grpc::ClientContext& cc) {
    auto stream = stub.Watch(&cc);
    etcdserverpb::WatchRequest req;
    auto* create = req.mutable_create_request();
    create->set_key(prefix_);
    create->set_range_end(PrefixRangeEnd(prefix_));
    create->set_start_revision(next_);
    if (!stream->Write(req)) {
      (void)stream->Finish();
      return;
    }
    etcdserverpb::WatchResponse resp;
    while (stream->Read(&resp)) {
      if (resp.canceled()) break;
      if (resp.compact_revision() > 0) next_ = resp.compact_revision();
      if (resp.events_size() == 0) continue;
      std::vector<EtcdEvent> events;
      events.reserve(static_cast<size_t>(resp.events_size()));
      for (const auto& e : resp.events()) {
        EtcdEvent ev;
        ev.type = e.type() == etcdserverpb::Event::DELETE ? EtcdEvent::Type::kDelete : EtcdEvent::Type::kPut;
        ev.kv = EtcdKeyValue{e.kv().key(), e.kv().value(), e.kv().mod_revision()};
        // Moves past what was received: events at revisions 41 and 43 leave 44, so a reopened
        // stream does not repeat them.
        next_ = std::max(next_, e.kv().mod_revision() + 1);
        events.push_back(std::move(ev));
      }
      // Runs on the watch thread with mu_ free; the next Read waits until it returns.
      cb_(events);
    }
    // Ends the stream whichever side stopped reading.
    cc.TryCancel();
    (void)stream->Finish();
  }

  EtcdClient* client_;
  std::shared_ptr<grpc::Channel> channel_;
  const std::string prefix_;
  int64_t next_;  // the watch thread's own
  EtcdClient::WatchCallback cb_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;               // guarded by mu_
  grpc::ClientContext* cc_ = nullptr;  // guarded by mu_
  std::thread thread_;
};

// The thread starts before this returns, so the callback may run before the caller holds the
// watch.
std::unique_ptr<EtcdWatch> EtcdClient::Watch(std::string prefix, int64_t start_revision, WatchCallback callback) {
  return std::make_unique<EtcdWatchImpl>(this, channel_, std::move(prefix), start_revision, std::move(callback));
}

}  // namespace trel::apiclient
