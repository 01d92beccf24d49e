// The platform API client: configuration centre, service discovery, token
// authentication, and the table-data operations scripts use.
//
//   ASSIGN_OR_RETURN(auto etcd, EtcdClient::New(etcd_config));
//   ASSIGN_OR_RETURN(ClientHandle h, NewClient(etcd, grpc_client_config));
//   base::Value::Map answer;
//   RETURN_IF_ERROR(h.client->CreateTableData(ctx, "p1", "orders", row, &answer));
//   h.cleanup();   // when done with the client
//
// Each platform service is reached through a ServiceClient that opens its
// connection (discovery + health checks, discovery.h) on first use and keeps
// it; every call but the token requests carries the access token, fetched
// with the access and secret key and cached until it expires.
//
// Threads: the Client and everything in it are shared by any number of
// threads; operations block until the platform answers or the call's time
// limit ("timeout", 120 s by default) ends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apiclient/config.h"
#include "apiclient/discovery.h"
#include "apiclient/etcd.h"
#include "apiclient/rest.h"
#include "base/context.h"
#include "base/error.h"
#include "base/record.h"
#include "base/value.h"
#include "errors/response_error.h"
#include "json/decode.h"

namespace trel::config {
class Store;
}

namespace trel::apiclient {

// What a token service answers.
struct Token {
  std::string token_type;
  int64_t expires_at = 0;  // seconds since the Unix epoch
  std::string access_token;
  static constexpr auto Fields() {
    return std::tuple{base::Field("TokenType", "tokenType", &Token::token_type),
                      base::Field("ExpiresAt", "expiresAt", &Token::expires_at),
                      base::Field("AccessToken", "accessToken", &Token::access_token)};
  }
};

inline constexpr std::string_view kUserTokenMethod = "/spm.UserService/GetToken";
inline constexpr std::string_view kAppTokenMethod = "/core.AppService/GetToken";
inline constexpr std::string_view kHealthWatchMethod = "/grpc.health.v1.Health/Watch";

class ServiceClient;

// Holds the access token and attaches it to calls.
class AuthClient final : public CallCredentials {
 public:
  explicit AuthClient(Config config) : config_(std::move(config)) {}

  // The token services' clients; set once while the Client is made.
  void SetServices(ServiceClient* spm, ServiceClient* core) {
    spm_ = spm;
    core_ = core;
  }

  // The held access token while the clock (whole seconds) is below its
  // "expiresAt"; otherwise a new one. Concurrent callers after an expiry
  // cause one request. Errors: "未知ak、sk类型", "获取token客户端错误,%s",
  // "请求token错误, %s", "响应token不成功, %s %s", "解析 token 请求结果错误, %s".
  base::Result<std::string> Token();
  // How many token requests were sent so far.
  int64_t requests() const { return requests_.load(); }

  // CallCredentials: nothing for the token calls and the health watch, or a
  // call that already carries a non-empty "Authorization"; else the token.
  base::Result<std::vector<std::pair<std::string, std::string>>> GetRequestMetadata(
      std::string_view method, const CallMetadata& metadata) override;

 private:
  base::Result<apiclient::Token> Fetch();

  const Config config_;
  ServiceClient* spm_ = nullptr;
  ServiceClient* core_ = nullptr;
  std::mutex mu_;
  bool held_ = false;          // guarded by mu_
  apiclient::Token token_;     // guarded by mu_
  std::atomic<int64_t> requests_{0};
};

// The client of one platform service, by its service name.
class ServiceClient {
 public:
  ServiceClient(std::string name, Config config, std::shared_ptr<Registry> registry,
                std::shared_ptr<CallCredentials> credentials, std::vector<RestMiddleware> middlewares,
                std::chrono::milliseconds health_interval);
  ~ServiceClient();

  // The gRPC connection, opened on first use (a failure is returned and the
  // next call tries again): "grpc.Dial error: %s".
  base::Result<GrpcConnection*> Grpc();
  // The HTTP client, opened on first use likewise: "rest error: %s".
  base::Result<RestConnection*> Rest();
  // Closes the HTTP client and then the gRPC connection, where open.
  void Close();

  const std::string& name() const { return name_; }
  const Config& config() const { return config_; }

 private:
  // The connection in `slot`, opened by `open` under the exclusive lock the
  // first time.
  template <class T, class Open>
  base::Result<T*> OpenOnce(std::unique_ptr<T>& slot, Open open);
  // Config::metadata, or this service's own filter when it has one.
  std::map<std::string, std::string> InstanceFilter() const;

  const std::string name_;
  const Config config_;
  const std::shared_ptr<Registry> registry_;
  const std::shared_ptr<CallCredentials> credentials_;
  const std::vector<RestMiddleware> middlewares_;
  const std::chrono::milliseconds health_interval_;
  std::shared_mutex mu_;
  std::unique_ptr<GrpcConnection> conn_;  // guarded by mu_; never replaced once set
  std::unique_ptr<RestConnection> rest_;  // guarded by mu_; never replaced once set
};

// The ten platform services, in the order the clean-up closes them.
inline constexpr std::string_view kServiceNames[] = {"spm",          "core",        "flow",   "warning", "driver",
                                                     "data-service", "flow-engine", "report", "live",    "algorithm"};

class Client {
 public:
  // Made by NewClient.
  Client(Config config, std::shared_ptr<Registry> registry, std::chrono::milliseconds health_interval);

  AuthClient& auth() { return *auth_; }
  // The service client by name (one of kServiceNames), or nullptr.
  ServiceClient* Service(std::string_view name);
  ServiceClient& spm() { return *services_[0]; }
  ServiceClient& core() { return *services_[1]; }
  ServiceClient& algorithm() { return *services_[9]; }
  const Config& config() const { return config_; }

  // The current access token (see AuthClient::Token).
  base::Result<std::string> GetToken() { return auth_->Token(); }

  // Table data of the "core" service. `project_id` "" means "default".
  // Errors are ResponseErrors: "表为空", "插入数据为空", "更新数据为空", "id为空",
  // "获取客户端错误,%s", "序列化查询参数为空, %s", "marshal 插入数据为空",
  // "marshal 更新数据为空", "请求错误, %s", the answer's info with the cause
  // "响应不成功, %s" (its detail), "解析请求结果错误, %s".
  template <class T>
  base::Result<int64_t> QueryTableData(const base::Context& ctx, std::string_view project_id, std::string_view table,
                                       const base::Value& query, T* result);
  template <class T>
  base::Status CreateTableData(const base::Context& ctx, std::string_view project_id, std::string_view table,
                               const base::Value& data, T* result);
  template <class T>
  base::Status UpdateTableData(const base::Context& ctx, std::string_view project_id, std::string_view table,
                               std::string_view id, const base::Value& data, T* result);
  template <class T>
  base::Status DeleteTableData(const base::Context& ctx, std::string_view project_id, std::string_view table,
                               std::string_view id, T* result);

  // Closes every service client, "spm" first.
  void Close();

 private:
  // What a table-data call answered when its status was true.
  struct Answer {
    bool has_result = false;
    std::string result;
    int64_t count = 0;
  };
  enum class Op { kQuery, kCreate, kUpdate, kDelete };
  base::Result<Answer> TableCall(const base::Context& ctx, Op op, std::string_view project_id,
                                 std::string_view table, std::string_view id, const base::Value* data);
  template <class T>
  static base::Status DecodeResult(const std::string& text, T* result);

  const Config config_;
  std::shared_ptr<AuthClient> auth_;
  std::vector<std::unique_ptr<ServiceClient>> services_;
};

// What NewClient gives: the client and the clean-up action (safe to run
// once; the client must not be used afterwards).
struct ClientHandle {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;
};

// Where NewClient reads and writes besides etcd; the defaults are the
// process's environment and the process-wide configuration store.
struct ClientOptions {
  // Every environment variable as (name, value); null: the process's.
  std::function<std::vector<std::pair<std::string, std::string>>()> environ;
  // The store the centre's document is merged into; null: config::ProcessStore().
  config::Store* store = nullptr;
  // How often each instance's health is checked.
  std::chrono::milliseconds health_interval{2000};
};

// Reads the configuration centre (prefix read under EtcdConfig, each value
// decoded by its key's extension: json, yaml/yml), merges the environment
// and resolves ${name} / ${name:default}; merges the result into the store;
// completes empty settings from "App.API"; sets up discovery, tokens and the
// ten service clients ("algorithm" opens its HTTP client and its gRPC
// connection at once). Errors: "查询配置中心错误, %w", "加载配置中心错误, %w",
// "配置解析错误, %w", "合并配置错误, %w", "复制配置错误, %w", "rest error: %s",
// "grpc.Dial error: %s".
base::Result<ClientHandle> NewClient(std::shared_ptr<EtcdClient> etcd, Config config, ClientOptions options = {});

// The configuration centre's document under `key` (a prefix read), with the
// environment merged and references resolved (exposed for tests).
base::Result<base::Value::Map> LoadConfigCenter(EtcdClient& etcd, const std::string& key,
                                                const std::vector<std::pair<std::string, std::string>>& environ);

// --- templates ---

template <class T>
base::Status Client::DecodeResult(const std::string& text, T* result) {
  base::Result<nlohmann::json> doc = json::Parse(text);
  if (!doc.ok()) return errors::NewMsg("解析请求结果错误, %s", doc.error().message());
  if (result == nullptr) return base::Ok();
  T copy = *result;
  json::Decoder d;
  base::Status s = d.Decode(*doc, copy);
  if (!s.ok()) return errors::NewMsg("解析请求结果错误, %s", s.error().message());
  *result = std::move(copy);
  return base::Ok();
}

template <class T>
base::Result<int64_t> Client::QueryTableData(const base::Context& ctx, std::string_view project_id,
                                             std::string_view table, const base::Value& query, T* result) {
  ASSIGN_OR_RETURN(Answer a, TableCall(ctx, Op::kQuery, project_id, table, "", &query));
  if (a.has_result) RETURN_IF_ERROR(DecodeResult(a.result, result));
  return a.count;
}

template <class T>
base::Status Client::CreateTableData(const base::Context& ctx, std::string_view project_id, std::string_view table,
                                     const base::Value& data, T* result) {
  ASSIGN_OR_RETURN(Answer a, TableCall(ctx, Op::kCreate, project_id, table, "", &data));
  return DecodeResult(a.result, result);
}

template <class T>
base::Status Client::UpdateTableData(const base::Context& ctx, std::string_view project_id, std::string_view table,
                                     std::string_view id, const base::Value& data, T* result) {
  ASSIGN_OR_RETURN(Answer a, TableCall(ctx, Op::kUpdate, project_id, table, id, &data));
  return DecodeResult(a.result, result);
}

template <class T>
base::Status Client::DeleteTableData(const base::Context& ctx, std::string_view project_id, std::string_view table,
                                     std::string_view id, T* result) {
  ASSIGN_OR_RETURN(Answer a, TableCall(ctx, Op::kDelete, project_id, table, id, nullptr));
  return DecodeResult(a.result, result);
}

}  // namespace trel::apiclient
