// A substitute for the platform's services, for tests and local runs: one
// gRPC server on loopback offering
//   - core.TableDataService Query/Create/Update/Delete on in-memory tables
//     (query: an object of field = value equalities, {} for every record;
//     create answers {"InsertedID":"<id>"}; records carry their id as "id"),
//   - core.AppService/GetToken and spm.UserService/GetToken (status false
//     unless the access key and secret key match),
//   - grpc.health.v1.Health (the server's standard health service),
// and registering itself in etcd as "/microservices/core/<id>" and
// "/microservices/spm/<id>".
//
//   ASSIGN_OR_RETURN(auto sim, PlatformSim::Start({.ak = "ak1", .sk = "sk1"}));
//   RETURN_IF_ERROR(sim->Register(*etcd, "core-1"));
//
// Table-data calls must carry a token issued for the same keys by any
// substitute ("token-<n>-<fingerprint of the keys>", metadata
// "authorization"); otherwise they answer status false "令牌失效".
// Thread-safe; the destructor stops the server (it does not deregister).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apiclient/etcd.h"
#include "base/error.h"
#include "base/value.h"
#include "sdk/driver/proto/api.pb.h"

namespace grpc {
class Server;
}

namespace trel::platformsim {

struct Options {
  std::string ak;
  std::string sk;
  // Lifetime of the tokens it issues ("expiresAt" = now + ttl; may be
  // negative for tokens that are already expired).
  std::chrono::seconds token_ttl{3600};
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
};

// One call the substitute received (token calls too; their payload is the
// access key).
struct SeenCall {
  std::string method;         // "/core.TableDataService/Query"
  std::string project;        // metadata "x-request-project"
  std::string authorization;  // metadata "authorization"
  std::string table;
  std::string payload;  // the request's JSON bytes or id
};

class PlatformSim {
 public:
  static base::Result<std::unique_ptr<PlatformSim>> Start(Options options);
  ~PlatformSim();
  PlatformSim(const PlatformSim&) = delete;
  PlatformSim& operator=(const PlatformSim&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;

  // Writes the registry records of "core" and "spm" under `id` with these
  // metadata; Deregister removes them.
  base::Status Register(apiclient::EtcdClient& etcd, const std::string& id,
                        const std::map<std::string, std::string>& metadata = {});
  base::Status Deregister(apiclient::EtcdClient& etcd, const std::string& id);

  // What the health service reports (serving at start).
  void SetServing(bool serving);

  // Replaces the answer of table-data calls while set: return an answer to
  // send it instead, nullopt to answer normally.
  using Override = std::function<std::optional<api::Response>(const SeenCall& call)>;
  void SetOverride(Override fn);

  std::vector<SeenCall> Calls() const;
  int64_t token_requests() const { return token_requests_.load(); }
  // The records of a table, in insertion order.
  std::vector<base::Value::Map> Rows(const std::string& table) const;

  // Service implementations (defined in the .cc).
  struct Services;

 private:
  PlatformSim() = default;
  friend struct Services;

  api::Response Token(const std::string& ak, const std::string& sk);
  bool Authorized(const std::string& token) const;
  std::string Fingerprint() const;
  api::Response Query(const std::string& table, const std::string& query);
  api::Response Create(const std::string& table, const std::string& data);
  api::Response Update(const std::string& table, const std::string& id, const std::string& data);
  api::Response Delete(const std::string& table, const std::string& id);
  std::optional<api::Response> Intercept(SeenCall call);
  void Record(SeenCall call);

  Options options_;
  int port_ = 0;
  std::unique_ptr<Services> services_;
  std::unique_ptr<grpc::Server> server_;
  std::atomic<int64_t> token_requests_{0};

  mutable std::mutex mu_;
  Override override_;                                          // guarded by mu_
  std::vector<SeenCall> calls_;                                // guarded by mu_
  int64_t issued_ = 0;                                         // guarded by mu_
  std::map<std::string, std::vector<base::Value::Map>> rows_;  // guarded by mu_
  int64_t next_id_ = 1;                                        // guarded by mu_
};

}  // namespace trel::platformsim
