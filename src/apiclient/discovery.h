// Service discovery over the platform's registry in etcd, and the client
// connection to one service that spreads calls over its healthy instances.
//
// Registry records live under "/microservices/<service>/<instance id>", one
// JSON object per instance:
//   {"id":"c1","name":"core","version":"1","metadata":{"zone":"a"},
//    "endpoints":["grpc://127.0.0.1:9000","http://127.0.0.1:8000"]}
//
//   ASSIGN_OR_RETURN(auto conn, GrpcConnection::Dial("core", registry, settings));
//   base::Status s = conn->Call<core::TableDataService>(ctx, "/core.TableDataService/Query", md,
//                                                       &core::TableDataService::Stub::Query, req, &resp);
//
// A GrpcConnection keeps one gRPC channel per instance address (grpc endpoints
// only, after the instance filter), follows the registry with an etcd watch
// (instances come and go without the others reconnecting) and checks every
// instance with the standard health protocol (grpc.health.v1 Check, empty
// service name); calls go round-robin to instances reported as serving.
//
// Threads: a GrpcConnection is shared by any number of calling threads; it runs
// one watch thread and one health thread of its own until Close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "apiclient/config.h"
#include "apiclient/etcd.h"
#include "apiclient/grpc_error.h"
#include "base/context.h"
#include "base/error.h"
#include "base/record.h"

namespace trel::apiclient {

inline constexpr std::string_view kRegistryPrefix = "/microservices";

struct ServiceInstance {
  std::string id;
  std::string name;
  std::string version;
  std::map<std::string, std::string> metadata;
  std::vector<std::string> endpoints;
  static constexpr auto Fields() {
    return std::tuple{base::Field("ID", "id", &ServiceInstance::id),
                      base::Field("Name", "name", &ServiceInstance::name),
                      base::Field("Version", "version", &ServiceInstance::version),
                      base::Field("Metadata", "metadata", &ServiceInstance::metadata),
                      base::Field("Endpoints", "endpoints", &ServiceInstance::endpoints)};
  }
};

// The registry on an etcd client; shared by every service client.
class Registry {
 public:
  Registry(std::shared_ptr<EtcdClient> etcd, std::string prefix = std::string(kRegistryPrefix))
      : etcd_(std::move(etcd)), prefix_(std::move(prefix)) {}

  // "<prefix>/<service>/": the keys of the service's instances.
  std::string ServiceKey(std::string_view service) const;
  // The instances registered now, with the store's revision. Records that
  // are not valid JSON are skipped.
  base::Result<std::pair<std::vector<ServiceInstance>, int64_t>> List(const base::Context& ctx,
                                                                      std::string_view service) const;
  EtcdClient& etcd() const { return *etcd_; }

 private:
  std::shared_ptr<EtcdClient> etcd_;
  std::string prefix_;
};

// Whether `inst` may receive calls under the instance filter `filter`: with
// an empty filter every instance may; otherwise an instance whose metadata is
// not empty and whose every entry the filter holds with the same value.
bool Eligible(const std::map<std::string, std::string>& filter, const ServiceInstance& inst);
// The instances of `service` the filter admits; the evaluation is logged at
// debug level.
std::vector<const ServiceInstance*> FilterInstances(std::string_view service,
                                                    const std::map<std::string, std::string>& filter,
                                                    const std::vector<ServiceInstance>& instances,
                                                    std::string_view scheme);

// Adds the access token to a call (see auth.h); implemented by AuthClient.
class CallCredentials {
 public:
  virtual ~CallCredentials() = default;
  // The metadata to add to a call of `method` that carries `metadata`:
  // {"authorization", token}, or nothing for exempt calls.
  virtual base::Result<std::vector<std::pair<std::string, std::string>>> GetRequestMetadata(
      std::string_view method, const std::multimap<std::string, std::string>& metadata) = 0;
};

using CallMetadata = std::multimap<std::string, std::string>;

struct DialSettings {
  std::map<std::string, std::string> filter;  // metadata every chosen instance must carry
  std::chrono::nanoseconds timeout{0};        // per unary call, unless the caller's deadline is earlier
  int64_t max_message_bytes = 0;              // sent and received
  bool debug = false;
  std::shared_ptr<CallCredentials> credentials;  // may be null
  std::chrono::milliseconds health_interval{2000};
};

class GrpcConnection {
 public:
  // Reads the registry once and starts following it. Zero instances is not a
  // failure (calls fail until one appears); a registry that cannot be read is.
  static base::Result<std::unique_ptr<GrpcConnection>> Dial(std::string service, std::shared_ptr<Registry> registry,
                                                         DialSettings settings);
  ~GrpcConnection();
  GrpcConnection(const GrpcConnection&) = delete;
  GrpcConnection& operator=(const GrpcConnection&) = delete;

  // Stops following the registry and the health checks; calls after it fail.
  void Close();

  // One unary call on a healthy instance chosen round-robin. Errors: the
  // credentials' error, "rpc error: code = ... desc = ..." for a failed call
  // (Unavailable "no healthy instance of service <name>" when none serves).
  template <class Service, class Req, class Resp>
  base::Status Call(const base::Context& ctx, std::string_view method, const CallMetadata& metadata,
                    grpc::Status (Service::Stub::*fn)(grpc::ClientContext*, const Req&, Resp*), const Req& req,
                    Resp* resp) {
    return Invoke(ctx, method, metadata,
                  [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* cc) {
                    auto stub = Service::NewStub(channel);
                    return ((*stub).*fn)(cc, req, resp);
                  });
  }

  using Invoker = std::function<grpc::Status(const std::shared_ptr<grpc::Channel>&, grpc::ClientContext*)>;
  base::Status Invoke(const base::Context& ctx, std::string_view method, const CallMetadata& metadata,
                      const Invoker& call);

  // Addresses ("127.0.0.1:9000") of the instances that receive calls now.
  std::vector<std::string> ServingAddresses() const;
  const std::string& service() const { return service_; }

 private:
  enum class Health { kUnknown, kServing, kNotServing };
  struct Instance {
    std::string id;
    std::shared_ptr<grpc::Channel> channel;
    Health health = Health::kUnknown;
  };

  GrpcConnection(std::string service, std::shared_ptr<Registry> registry, DialSettings settings);
  void Reconcile(const std::vector<ServiceInstance>& instances);
  void Refresh();
  void HealthLoop();
  // A serving instance's channel, waiting until `deadline` while instances
  // have not been checked yet.
  base::Result<std::pair<std::string, std::shared_ptr<grpc::Channel>>> Pick(
      std::optional<std::chrono::system_clock::time_point> deadline);
  void MarkFailed(const std::string& address);

  const std::string service_;
  const std::shared_ptr<Registry> registry_;
  const DialSettings settings_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Instance> instances_;  // by address; guarded by mu_
  uint64_t next_ = 0;                           // round-robin position; guarded by mu_
  bool closed_ = false;                         // guarded by mu_
  bool recheck_ = false;                        // new instances to check; guarded by mu_
  std::unique_ptr<EtcdWatch> watch_;
  std::thread health_;
};

}  // namespace trel::apiclient
