/*
 * Builds the platform client and carries its token, connection and table-data calls. NewClient
 * loads the centre's document, fills gaps in the caller's settings, then constructs a Client whose
 * service clients share one AuthClient. A table call opens the "core" connection, which holds that
 * AuthClient as credentials; GetRequestMetadata supplies the token through Token and, once it has
 * expired, Fetch. Fetch itself goes through the "spm" or "core" service client, so the token
 * methods are exempt from credentials, and SetServices has to run before the first token is
 * wanted.
 */
#include "apiclient/client.h"

#include <chrono>
#include <cstdlib>

#include "apiclient/proto/core.grpc.pb.h"
#include "apiclient/proto/spm.grpc.pb.h"
#include "base/format.h"
#include "base/text.h"
#include "json/writer.h"
#include "logger/logger.h"
#include "config/decode.h"
#include "config/store.h"

// POSIX array of NAME=VALUE strings, ended by a null pointer.
extern char** environ;

namespace trel::apiclient {
namespace {

// Splits at the first '=', so "A=b=c" gives the pair ("A", "b=c"). The strings are copies and stay
// valid if the environment changes later.
std::vector<std::pair<std::string, std::string>> ProcessEnviron() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

// Settings of `cfg` left empty take the value `api` (App.API) gives.
void CompleteFrom(Config& cfg, const Config& api) {
  // A field is taken whole or not at all: one entry in cfg.metadata keeps out all of api.metadata.
  if (cfg.etcd_config.empty()) cfg.etcd_config = api.etcd_config;
  if (cfg.metadata.empty()) cfg.metadata = api.metadata;
  if (cfg.services.empty()) cfg.services = api.services;
  if (cfg.type.empty()) cfg.type = api.type;
  if (cfg.project_id.empty()) cfg.project_id = api.project_id;
  if (cfg.ak.empty()) cfg.ak = api.ak;
  if (cfg.sk.empty()) cfg.sk = api.sk;
  // Zero stands for "not set", so a caller cannot ask for a literal 0 here.
  if (cfg.timeout == 0) cfg.timeout = api.timeout;
  if (cfg.limit == 0) cfg.limit = api.limit;
  // False cannot be told from unset, so debug ends up on if either side turns it on.
  if (!cfg.debug) cfg.debug = api.debug;
}

bool HasAuthorization(const CallMetadata& md) {
  for (const auto& [k, v] : md) {
    // An empty value does not count as authorization, so the token is still added for such a call.
    if (!v.empty() && base::EqualFold(k, "authorization")) return true;
  }
  return false;
}

}  // namespace

// --- AuthClient ---

base::Result<std::string> AuthClient::Token() {
  // Held across Fetch, so callers that arrive during a request wait here and then find the new
  // token. Nothing that Fetch calls may come back into Token, since this mutex is not recursive.
  std::lock_guard lock(mu_);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // The comparison is strict: with expires_at 100 the token is used at second 99 and replaced at
  // second 100.
  if (held_ && now < token_.expires_at) return token_.access_token;
  // A failure returns before token_ and held_ change, so nothing is cached and the next caller
  // tries again.
  ASSIGN_OR_RETURN(apiclient::Token t, Fetch());
  token_ = std::move(t);
  held_ = true;
  return token_.access_token;
}

// Runs with mu_ held by Token. The connection, the call, the answer's status and the JSON in its
// result are checked in that order, each with its own error text.
base::Result<apiclient::Token> AuthClient::Fetch() {
  api::TokenRequest req;
  req.set_ak(config_.ak);
  req.set_sk(config_.sk);
  api::Response resp;
  // Token takes no context, so a caller's cancellation or deadline does not reach this request.
  auto ctx = base::Context::Background();
  base::Status call = base::Ok();
  // The type picks the token service: "tenant" asks spm_, "project" asks core_. Anything else, the
  // empty string included, fails without a request.
  if (config_.type == "tenant") {
    if (spm_ == nullptr) return errors::NewMsg("获取token客户端错误,%s", "客户端是空");
    auto conn = spm_->Grpc();
    if (!conn.ok()) return errors::NewMsg("获取token客户端错误,%s", conn.error().message());
    // Counted once the connection exists and before the call, so a failed call counts but a failed
    // connection does not.
    requests_.fetch_add(1);
    call = (*conn)->Call<spm::UserService>(ctx, kUserTokenMethod, {}, &spm::UserService::Stub::GetToken, req, &resp);
  } else if (config_.type == "project") {
    if (core_ == nullptr) return errors::NewMsg("获取token客户端错误,%s", "客户端是空");
    auto conn = core_->Grpc();
    if (!conn.ok()) return errors::NewMsg("获取token客户端错误,%s", conn.error().message());
    requests_.fetch_add(1);
    // Unlike the tenant call, this one names the project in its metadata.
    call = (*conn)->Call<core::AppService>(ctx, kAppTokenMethod, {{"x-request-project", config_.project_id}},
                                          &core::AppService::Stub::GetToken, req, &resp);
  } else {
    return errors::NewMsg("未知ak、sk类型");
  }
  if (!call.ok()) return errors::NewMsg("请求token错误, %s", call.error().message());
  // A call can succeed at the gRPC level and still be refused by the service, which then says why
  // in info and detail.
  if (!resp.status()) return errors::NewMsg("响应token不成功, %s %s", resp.info(), resp.detail());
  auto token = json::Unmarshal<apiclient::Token>(resp.result());
  if (!token.ok()) return errors::NewMsg("解析 token 请求结果错误, %s", token.error().message());
  return std::move(*token);
}

base::Result<std::vector<std::pair<std::string, std::string>>> AuthClient::GetRequestMetadata(
    std::string_view method, const CallMetadata& metadata) {
  std::vector<std::pair<std::string, std::string>> out;
  // The token calls are sent by Fetch while Token holds mu_; asking for a token here would block
  // on that same mutex.
  if (method == kUserTokenMethod || method == kAppTokenMethod || method == kHealthWatchMethod) return out;
  // The caller's own authorization wins, and no token is fetched for it.
  if (HasAuthorization(metadata)) return out;
  ASSIGN_OR_RETURN(std::string token, Token());
  // gRPC metadata keys must be lower case. The token goes out as it was received, with no scheme
  // word before it.
  out.emplace_back("authorization", std::move(token));
  return out;
}

// --- ServiceClient ---

ServiceClient::ServiceClient(std::string name, Config config, std::shared_ptr<Registry> registry,
                             std::shared_ptr<CallCredentials> credentials, std::vector<RestMiddleware> middlewares,
                             std::chrono::milliseconds health_interval)
    : name_(std::move(name)),
      config_(std::move(config)),
      registry_(std::move(registry)),
      credentials_(std::move(credentials)),
      middlewares_(std::move(middlewares)),
      health_interval_(health_interval) {}

// Also runs after an explicit Client::Close, so the connections have to accept being closed twice.
ServiceClient::~ServiceClient() { Close(); }

// Checks under the shared lock first, so callers do not block each other once the connection is
// open. The returned pointer is borrowed and lives as long as this ServiceClient.
template <class T, class Open>
base::Result<T*> ServiceClient::OpenOnce(std::unique_ptr<T>& slot, Open open) {
  {
    std::shared_lock lock(mu_);
    if (slot) return slot.get();
  }
  std::unique_lock lock(mu_);
  // Another thread may have filled the slot between the two locks; without this second check its
  // connection would be replaced while in use.
  if (!slot) {
    // open() runs under the exclusive lock, which both slots share, so it must not call Grpc() or
    // Rest() on this same object. An error leaves the slot empty.
    ASSIGN_OR_RETURN(slot, open());
  }
  return slot.get();
}

std::map<std::string, std::string> ServiceClient::InstanceFilter() const {
  // The service's own filter replaces the general one and is not merged with it: {zone:a} for all
  // and {tier:b} here gives just {tier:b}.
  if (auto it = config_.services.find(name_); it != config_.services.end() && !it->second.metadata.empty()) {
    return it->second.metadata;
  }
  return config_.metadata;
}

base::Result<GrpcConnection*> ServiceClient::Grpc() {
  return OpenOnce(conn_, [&]() -> base::Result<std::unique_ptr<GrpcConnection>> {
    logger::Logger log;
    log.Infof("%s grpc client cc, %+v", name_, config_.Redacted());
    Config effective = config_;
    // Reached only when the configuration did not come through NewClient, which has already
    // replaced a zero timeout.
    if (effective.timeout == 0) effective.timeout = 60;
    // NewClient leaves a zero limit alone, so this is where the default applies.
    if (effective.limit == 0) effective.limit = kDefaultLimitMiB;
    log.Infof("grpc create conn,serviceName: %s config: %+v", name_, effective.Redacted());
    DialSettings s;
    s.filter = InstanceFilter();
    s.timeout = std::chrono::seconds(effective.timeout);
    // The limit is in MiB: the default 100 becomes 104857600 bytes.
    s.max_message_bytes = effective.limit * 1048576;
    s.debug = effective.debug;
    s.credentials = credentials_;
    s.health_interval = health_interval_;
    auto conn = GrpcConnection::Dial(name_, registry_, std::move(s));
    if (!conn.ok()) return errors::NewMsg("grpc.Dial error: %s", conn.error().message());
    return std::move(*conn);
  });
}

base::Result<RestConnection*> ServiceClient::Rest() {
  return OpenOnce(rest_, [&]() -> base::Result<std::unique_ptr<RestConnection>> {
    logger::Logger log;
    log.Infof("%s http client createConn, %+v", name_, config_.Redacted());
    Config effective = config_;
    if (effective.timeout == 0) effective.timeout = 60;
    log.Infof("http create conn,serviceName: %s config: %+v", name_, effective.Redacted());
    RestSettings s;
    s.filter = InstanceFilter();
    s.timeout = std::chrono::seconds(effective.timeout);
    s.debug = effective.debug;
    // HTTP requests get their token from this middleware list, where the gRPC side uses
    // credentials_.
    s.middlewares = middlewares_;
    auto rest = RestConnection::Dial(name_, registry_, std::move(s));
    if (!rest.ok()) return errors::NewMsg("rest error: %s", rest.error().message());
    return std::move(*rest);
  });
}

void ServiceClient::Close() {
  // Neither side can fail to close: the HTTP client only stops following
  // the registry and the gRPC channels shut down on their own.
  std::unique_lock lock(mu_);
  // The slots stay filled, so Grpc() or Rest() after this returns the closed object and does not
  // open a new one.
  if (rest_) rest_->Close();
  if (conn_) conn_->Close();
}

// --- Client ---

Client::Client(Config config, std::shared_ptr<Registry> registry, std::chrono::milliseconds health_interval)
    : config_(std::move(config)), auth_(std::make_shared<AuthClient>(config_)) {
  // The raw pointer stays valid because auth_ is declared before services_ and so is destroyed
  // after them.
  std::vector<RestMiddleware> middlewares{HttpToken([auth = auth_.get()] { return auth->Token(); })};
  // The order matters: spm(), core() and algorithm() index this vector with 0, 1 and 9.
  for (std::string_view name : kServiceNames) {
    services_.push_back(std::make_unique<ServiceClient>(std::string(name), config_, registry, auth_, middlewares,
                                                        health_interval));
  }
  // AuthClient keeps plain pointers, since the services already share ownership of it and owning
  // them back would form a cycle. Until this runs, Fetch reports a missing client.
  auth_->SetServices(services_[0].get(), services_[1].get());
}

ServiceClient* Client::Service(std::string_view name) {
  for (auto& s : services_) {
    if (s->name() == name) return s.get();
  }
  return nullptr;
}

void Client::Close() {
  for (auto& s : services_) s->Close();
}

// Arguments are checked before the connection is opened, so a bad call costs no network traffic.
base::Result<Client::Answer> Client::TableCall(const base::Context& ctx, Op op, std::string_view project_id,
                                               std::string_view table, std::string_view id,
                                               const base::Value* data) {
  if (table.empty()) return errors::NewMsg("表为空");
  if (op == Op::kCreate && (data == nullptr || data->is_null())) return errors::NewMsg("插入数据为空");
  if (op == Op::kUpdate && (data == nullptr || data->is_null())) return errors::NewMsg("更新数据为空");
  if ((op == Op::kUpdate || op == Op::kDelete) && id.empty()) return errors::NewMsg("id为空");

  auto conn = core().Grpc();
  if (!conn.ok()) return errors::NewMsg("获取客户端错误,%s", conn.error().message());

  std::string bytes;
  // Delete passes no data, so bytes stays empty for it.
  if (data != nullptr) {
    auto text = json::Marshal(*data);
    if (!text.ok()) {
      switch (op) {
        case Op::kQuery: return errors::NewMsg("序列化查询参数为空, %s", text.error().message());
        case Op::kCreate: return errors::NewMsg("marshal 插入数据为空");
        default: return errors::NewMsg("marshal 更新数据为空");
      }
    }
    bytes = std::move(*text);
  }

  CallMetadata md{{"x-request-project", project_id.empty() ? std::string("default") : std::string(project_id)}};
  api::Response resp;
  base::Status call = base::Ok();
  using S = core::TableDataService;
  // Each case pairs a method path with the stub function of the same RPC; change the two together.
  switch (op) {
    case Op::kQuery: {
      core::QueryDataRequest req;
      req.set_table(std::string(table));
      req.set_query(bytes);
      call = (*conn)->Call<S>(ctx, "/core.TableDataService/Query", md, &S::Stub::Query, req, &resp);
      break;
    }
    case Op::kCreate: {
      core::CreateDataRequest req;
      req.set_table(std::string(table));
      req.set_data(bytes);
      call = (*conn)->Call<S>(ctx, "/core.TableDataService/Create", md, &S::Stub::Create, req, &resp);
      break;
    }
    case Op::kUpdate: {
      core::UpdateDataRequest req;
      req.set_table(std::string(table));
      req.set_id(std::string(id));
      req.set_data(bytes);
      call = (*conn)->Call<S>(ctx, "/core.TableDataService/Update", md, &S::Stub::Update, req, &resp);
      break;
    }
    case Op::kDelete: {
      core::GetOrDeleteDataRequest req;
      req.set_table(std::string(table));
      req.set_id(std::string(id));
      call = (*conn)->Call<S>(ctx, "/core.TableDataService/Delete", md, &S::Stub::Delete, req, &resp);
      break;
    }
  }
  if (!call.ok()) return errors::NewMsg("请求错误, %s", call.error().message());
  // The info becomes the message the caller sees, and the detail is kept as its cause.
  if (!resp.status()) {
    errors::ResponseError r;
    r.message = resp.info();
    r.err = errors::NewMsg("响应不成功, %s", resp.detail());
    return errors::ToError(std::move(r));
  }
  Answer a;
  // Lets QueryTableData skip decoding an empty result: the caller's object stays as it was and the
  // count is still returned.
  a.has_result = !resp.result().empty();
  a.result = resp.result();
  a.count = resp.count();
  return a;
}

// --- NewClient ---

base::Result<ClientHandle> NewClient(std::shared_ptr<EtcdClient> etcd, Config config, ClientOptions options) {
  if (config.etcd_config.empty()) config.etcd_config = std::string(kDefaultEtcdConfig);
  if (etcd == nullptr) return base::Errorf("查询配置中心错误, %w", base::Error("etcd client is nil"));

  auto env = options.environ ? options.environ() : ProcessEnviron();
  ASSIGN_OR_RETURN(base::Value::Map centre, LoadConfigCenter(*etcd, config.etcd_config, env));

  config::Store& store = options.store != nullptr ? *options.store : config::ProcessStore();
  // Merged before the lookup below, so "App.API" can come from the document just loaded.
  store.Merge(centre);

  if (std::optional<base::Value> api = store.Get("App.API")) {
    if (const auto* m = api->map(); m != nullptr && !m->empty()) {
      Config from_api;
      // Decoded into a fresh Config, so settings absent from "App.API" stay empty and CompleteFrom
      // can tell them apart.
      base::Status s = config::DecodeLoose(*api, from_api);
      if (!s.ok()) return base::Errorf("复制配置错误, %w", s.error());
      CompleteFrom(config, from_api);
    }
  }
  // Has to follow CompleteFrom: set earlier, the default would look like the caller's choice and
  // hide the timeout in "App.API".
  if (config.timeout == 0) config.timeout = kDefaultTimeoutSeconds;

  auto registry = std::make_shared<Registry>(std::move(etcd));
  auto client = std::make_shared<Client>(config, registry, options.health_interval);

  // "algorithm" connects at once; with no instance registered yet this only
  // starts following the registry.
  if (auto rest = client->algorithm().Rest(); !rest.ok()) {
    client->Close();
    return rest.error();
  }
  if (auto conn = client->algorithm().Grpc(); !conn.ok()) {
    client->Close();
    return conn.error();
  }
  ClientHandle h;
  h.client = client;
  // The closure shares ownership, so the client stays alive for the clean-up even if h.client is
  // dropped first.
  h.cleanup = [client] { client->Close(); };
  return h;
}

}  // namespace trel::apiclient
