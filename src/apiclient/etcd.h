// A small etcd v3 client over gRPC: prefix reads, puts, deletes and watches.
//
//   EtcdConfig cfg;
//   cfg.endpoints = {"127.0.0.1:2379"};
//   ASSIGN_OR_RETURN(auto etcd, EtcdClient::New(cfg));
//   ASSIGN_OR_RETURN(auto range, etcd->Get(ctx, "/microservices/core/", /*prefix=*/true));
//   auto watch = etcd->Watch("/microservices/core/", range.revision + 1,
//                            [](const std::vector<EtcdEvent>& events) { ... });
//
// With a user name the client authenticates once at New (etcd's
// Auth/Authenticate) and sends the token as the metadata "token" on every
// call, authenticating again when the server reports the token invalid.
//
// Threads: an EtcdClient is shared by any number of threads. Every call
// blocks until the answer or the context's deadline. A watch runs on a
// thread of its own and calls its callback there, one batch at a time; it
// re-opens its stream after failures, resuming after the last revision seen.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/record.h"

namespace grpc {
class Channel;
}

namespace trel::apiclient {

// The "etcd" section of the configuration (decoded loosely by field name).
struct EtcdConfig {
  std::vector<std::string> endpoints;  // host:port; at least one
  std::string username;
  std::string password;  // never logged: print WithoutPassword()
  std::chrono::nanoseconds dial_timeout{0};  // 0: do not wait for the connection at New
  std::chrono::nanoseconds auto_sync_interval{0};
  std::chrono::nanoseconds dial_keep_alive_time{0};
  std::chrono::nanoseconds dial_keep_alive_timeout{0};
  int64_t max_call_send_msg_size = 0;  // bytes; 0: 2 MiB
  int64_t max_call_recv_msg_size = 0;  // bytes; 0: unlimited
  bool reject_old_cluster = false;
  bool permit_without_stream = false;

  // A copy with the password left out, for log lines.
  EtcdConfig WithoutPassword() const {
    EtcdConfig c = *this;
    c.password.clear();
    return c;
  }

  static constexpr auto Fields() {
    return std::tuple{base::Field("Endpoints", "endpoints", &EtcdConfig::endpoints),
                      base::Field("Username", "username", &EtcdConfig::username),
                      base::Field("Password", "password", &EtcdConfig::password),
                      base::Field("DialTimeout", "dialTimeout", &EtcdConfig::dial_timeout),
                      base::Field("AutoSyncInterval", "autoSyncInterval", &EtcdConfig::auto_sync_interval),
                      base::Field("DialKeepAliveTime", "dialKeepAliveTime", &EtcdConfig::dial_keep_alive_time),
                      base::Field("DialKeepAliveTimeout", "dialKeepAliveTimeout",
                                  &EtcdConfig::dial_keep_alive_timeout),
                      base::Field("MaxCallSendMsgSize", "maxCallSendMsgSize", &EtcdConfig::max_call_send_msg_size),
                      base::Field("MaxCallRecvMsgSize", "maxCallRecvMsgSize", &EtcdConfig::max_call_recv_msg_size),
                      base::Field("RejectOldCluster", "rejectOldCluster", &EtcdConfig::reject_old_cluster),
                      base::Field("PermitWithoutStream", "permitWithoutStream", &EtcdConfig::permit_without_stream)};
  }
};

// The error of New without any endpoint.
inline constexpr std::string_view kNoAvailableEndpoints = "etcdclient: no available endpoints";

struct EtcdKeyValue {
  std::string key;
  std::string value;
  int64_t mod_revision = 0;
};

struct EtcdRange {
  std::vector<EtcdKeyValue> kvs;  // in key order
  int64_t revision = 0;           // the store's revision when read
};

struct EtcdEvent {
  enum class Type { kPut, kDelete };
  Type type = Type::kPut;
  EtcdKeyValue kv;
};

// A running watch; destroying it (or Stop) ends the watch and joins its
// thread. Never destroy it from inside its own callback.
class EtcdWatch {
 public:
  virtual ~EtcdWatch() = default;
  virtual void Stop() = 0;
};

class EtcdClient {
 public:
  using WatchCallback = std::function<void(const std::vector<EtcdEvent>& events)>;

  // Makes the connection (waiting for it up to DialTimeout when that is set)
  // and authenticates when a user name is given. Errors: kNoAvailableEndpoints,
  // "context deadline exceeded" when the connection is not up within
  // DialTimeout, the authentication failure ("etcdserver: ...").
  static base::Result<std::shared_ptr<EtcdClient>> New(const EtcdConfig& config);
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // One key, or with `prefix` every key that begins with `key`, in key order.
  // Errors read "rpc error: code = <Code> desc = <text>".
  base::Result<EtcdRange> Get(const base::Context& ctx, std::string_view key, bool prefix = false);
  // Returns the new revision.
  base::Result<int64_t> Put(const base::Context& ctx, std::string_view key, std::string_view value);
  // Returns the number of keys deleted.
  base::Result<int64_t> Delete(const base::Context& ctx, std::string_view key, bool prefix = false);

  // Watches every key beginning with `prefix` from `start_revision` (0: from
  // now). The callback runs on the watch's thread.
  std::unique_ptr<EtcdWatch> Watch(std::string prefix, int64_t start_revision, WatchCallback callback);

  const EtcdConfig& config() const { return config_; }

 private:
  friend class EtcdWatchImpl;
  EtcdClient() = default;
  std::string Token() const;
  base::Status Authenticate();
  // Runs `call` with the auth token attached; re-authenticates once when the
  // token was rejected.
  template <class Call>
  base::Status WithAuth(const base::Context& ctx, Call&& call);

  EtcdConfig config_;
  std::shared_ptr<grpc::Channel> channel_;
  mutable std::mutex mu_;
  std::string token_;  // guarded by mu_
};

// The end of the key range that holds every key beginning with `prefix`.
std::string PrefixRangeEnd(std::string_view prefix);

}  // namespace trel::apiclient
