/*
 * Runs a gRPC server that answers table and token calls from memory and can publish its address in
 * etcd. The service classes only unpack requests and hand them to the PlatformSim they point at. A
 * table call is recorded, offered to the override, checked for a token and then run on the stored
 * rows; a token call is recorded and goes straight to Token. Failures travel inside the response
 * as status false while the gRPC status stays OK. Handler threads share the rows, recorded calls,
 * override and counters, guarded by mu_ except for the atomic token request counter.
 */
#include "platform-sim/platform_sim.h"

// GCC 12 reports a false maybe-uninitialized inside std::variant copies.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include "apiclient/proto/core.grpc.pb.h"
#include "apiclient/proto/spm.grpc.pb.h"
#include "base/format.h"
#include "json/decode.h"
#include "json/writer.h"

namespace trel::platformsim {
namespace {

std::string Meta(const grpc::ServerContext* ctx, const std::string& key) {
  const auto& md = ctx->client_metadata();
  auto it = md.find(key);
  if (it == md.end()) return "";
  // Metadata values are not null-terminated, so the length has to be passed along. An absent key
  // and an empty value look the same to the caller.
  return std::string(it->second.data(), it->second.size());
}

// Every refusal carries code 400, be it a bad token, bad JSON or a missing record; only info and
// detail tell them apart.
api::Response Fail(std::string info, std::string detail) {
  api::Response r;
  r.set_status(false);
  r.set_code(400);
  r.set_info(std::move(info));
  r.set_detail(std::move(detail));
  return r;
}

// The result travels as JSON text inside the response. Only Query passes a count; the other
// answers leave it at 0.
api::Response Ok(const base::Value& result, int64_t count = 0) {
  api::Response r;
  r.set_status(true);
  r.set_code(200);
  r.set_info("OK");
  auto text = json::Marshal(result);
  r.set_result(text.ok() ? *text : "null");
  r.set_count(count);
  return r;
}

// The text form an id compares with: "7" for 7 and for "7".
std::string IdText(const base::Value& v) {
  if (const auto* s = v.string()) return *s;
  return base::ToString(v);
}

}  // namespace

// Holds the service objects that gRPC calls into. Each keeps an unowned pointer to the PlatformSim
// that owns this struct, so they must not outlive it.
struct PlatformSim::Services {
  class TableData final : public core::TableDataService::Service {
   public:
    explicit TableData(PlatformSim* sim) : sim_(sim) {}
    grpc::Status Query(grpc::ServerContext* ctx, const core::QueryDataRequest* req, api::Response* resp) override {
      return Serve(ctx, "/core.TableDataService/Query", req->table(), req->query(), resp,
                   [&] { return sim_->Query(req->table(), req->query()); });
    }
    grpc::Status Create(grpc::ServerContext* ctx, const core::CreateDataRequest* req, api::Response* resp) override {
      return Serve(ctx, "/core.TableDataService/Create", req->table(), req->data(), resp,
                   [&] { return sim_->Create(req->table(), req->data()); });
    }
    grpc::Status Update(grpc::ServerContext* ctx, const core::UpdateDataRequest* req, api::Response* resp) override {
      // The id and data are joined only for the recorded call: id 7 with {"a":1} is seen as 7
      // {"a":1}. The update itself gets them separately.
      return Serve(ctx, "/core.TableDataService/Update", req->table(), req->id() + " " + req->data(), resp,
                   [&] { return sim_->Update(req->table(), req->id(), req->data()); });
    }
    grpc::Status Delete(grpc::ServerContext* ctx, const core::GetOrDeleteDataRequest* req,
                        api::Response* resp) override {
      return Serve(ctx, "/core.TableDataService/Delete", req->table(), req->id(), resp,
                   [&] { return sim_->Delete(req->table(), req->id()); });
    }

   private:
    // Common path of the table calls. The override comes before the token check, so it also sees
    // calls with a bad token and can answer them; fn runs only when neither step has produced an
    // answer.
    template <class Fn>
    grpc::Status Serve(grpc::ServerContext* ctx, const char* method, const std::string& table,
                       const std::string& payload, api::Response* resp, Fn&& fn) {
      SeenCall call{method, Meta(ctx, "x-request-project"), Meta(ctx, "authorization"), table, payload};
      if (auto r = sim_->Intercept(call)) {
        *resp = std::move(*r);
      } else if (!sim_->Authorized(call.authorization)) {
        *resp = Fail("令牌失效", "unknown token");
      } else {
        *resp = fn();
      }
      return grpc::Status::OK;
    }
    PlatformSim* sim_;
  };

  class App final : public core::AppService::Service {
   public:
    explicit App(PlatformSim* sim) : sim_(sim) {}
    grpc::Status GetToken(grpc::ServerContext* ctx, const api::TokenRequest* req, api::Response* resp) override {
      // Token calls skip both the override and the token check, since the caller has no token yet.
      // The access key is recorded, the secret key is not.
      sim_->Record(SeenCall{"/core.AppService/GetToken", Meta(ctx, "x-request-project"), Meta(ctx, "authorization"),
                            "", req->ak()});
      *resp = sim_->Token(req->ak(), req->sk());
      return grpc::Status::OK;
    }

   private:
    PlatformSim* sim_;
  };

  // Goes through the same Token as App, so a token from either service opens the table calls.
  class User final : public spm::UserService::Service {
   public:
    explicit User(PlatformSim* sim) : sim_(sim) {}
    grpc::Status GetToken(grpc::ServerContext* ctx, const api::TokenRequest* req, api::Response* resp) override {
      sim_->Record(SeenCall{"/spm.UserService/GetToken", Meta(ctx, "x-request-project"), Meta(ctx, "authorization"),
                            "", req->ak()});
      *resp = sim_->Token(req->ak(), req->sk());
      return grpc::Status::OK;
    }

   private:
    PlatformSim* sim_;
  };

  explicit Services(PlatformSim* sim) : table_data(sim), app(sim), user(sim) {}
  TableData table_data;
  App app;
  User user;
};

base::Result<std::unique_ptr<PlatformSim>> PlatformSim::Start(Options options) {
  std::unique_ptr<PlatformSim> sim(new PlatformSim());
  sim->options_ = std::move(options);
  // The services store this raw address. It stays valid when the unique_ptr is moved to the
  // caller, because the object itself does not move.
  sim->services_ = std::make_unique<Services>(sim.get());
  // A process-wide gRPC setting that is read when a server is built, so it must precede
  // BuildAndStart; without it SetServing would find no health service.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  // gRPC writes the bound port into port_ during BuildAndStart. With port 0 that is the only way
  // to learn the chosen one.
  builder.AddListeningPort(base::Sprintf("%s:%d", sim->options_.host, sim->options_.port),
                           grpc::InsecureServerCredentials(), &sim->port_);
  builder.RegisterService(&sim->services_->table_data);
  builder.RegisterService(&sim->services_->app);
  builder.RegisterService(&sim->services_->user);
  sim->server_ = builder.BuildAndStart();
  // A failed bind leaves port_ at 0, so both signs of failure are tested.
  if (sim->server_ == nullptr || sim->port_ == 0) {
    return base::Errorf("platform-sim: cannot listen on %s:%d", sim->options_.host, sim->options_.port);
  }
  sim->SetServing(true);
  return sim;
}

// Stops the server before any member goes away, because running handlers use mu_ and the tables.
// Calls in progress get two seconds before they are cancelled. server_ is null when Start failed.
PlatformSim::~PlatformSim() {
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

std::string PlatformSim::address() const { return base::Sprintf("%s:%d", options_.host, port_); }

base::Status PlatformSim::Register(apiclient::EtcdClient& etcd, const std::string& id,
                                   const std::map<std::string, std::string>& metadata) {
  // One context serves both writes, so they share its time limit.
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  for (const char* name : {"core", "spm"}) {
    base::Value::Map md;
    for (const auto& [k, v] : metadata) md[k] = v;
    base::Value record(base::Value::Map{
        {"id", id},
        {"name", name},
        {"version", "1.0.0"},
        {"metadata", std::move(md)},
        {"endpoints", base::Value::List{base::Sprintf("grpc://%s", address())}}});
    ASSIGN_OR_RETURN(std::string text, json::Marshal(record));
    auto put = etcd.Put(ctx, base::Sprintf("/microservices/%s/%s", name, id), text);
    // Stops at the first failure: if "spm" fails, the "core" record is already written and stays
    // until Deregister is called with the same id.
    if (!put.ok()) return put.error();
  }
  return base::Ok();
}

base::Status PlatformSim::Deregister(apiclient::EtcdClient& etcd, const std::string& id) {
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  for (const char* name : {"core", "spm"}) {
    auto r = etcd.Delete(ctx, base::Sprintf("/microservices/%s/%s", name, id));
    if (!r.ok()) return r.error();
  }
  return base::Ok();
}

void PlatformSim::SetServing(bool serving) {
  // The status set without a service name applies to all services of the server.
  if (auto* h = server_->GetHealthCheckService()) h->SetServingStatus(serving);
}

// Affects calls that have not yet passed Intercept's lock; one already past it may still run the
// previous function. An empty function restores normal answers.
void PlatformSim::SetOverride(Override fn) {
  std::lock_guard lock(mu_);
  override_ = std::move(fn);
}

std::vector<SeenCall> PlatformSim::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<base::Value::Map> PlatformSim::Rows(const std::string& table) const {
  std::lock_guard lock(mu_);
  auto it = rows_.find(table);
  return it == rows_.end() ? std::vector<base::Value::Map>{} : it->second;
}

void PlatformSim::Record(SeenCall call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

std::optional<api::Response> PlatformSim::Intercept(SeenCall call) {
  Override fn;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    // Copied under the lock but called outside it, so an override may itself use Calls, Rows or
    // SetOverride; mu_ is not recursive and would deadlock. The call is recorded first, so Calls
    // already includes it.
    fn = override_;
  }
  if (fn) return fn(call);
  return std::nullopt;
}

api::Response PlatformSim::Token(const std::string& ak, const std::string& sk) {
  // Counts refused requests too.
  token_requests_.fetch_add(1);
  if (ak != options_.ak || sk != options_.sk) return Fail("无效的ak或sk", "access key or secret key mismatch");
  std::string token;
  {
    std::lock_guard lock(mu_);
    // The running number makes each token of this instance different, even for the same keys.
    token = base::Sprintf("token-%d-%s", ++issued_, Fingerprint());
  }
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // expiresAt is in Unix seconds and is only reported to the client; Authorized does not look at
  // it.
  return Ok(base::Value::Map{{"tokenType", "Bearer"},
                             {"expiresAt", now + options_.token_ttl.count()},
                             {"accessToken", token}});
}

// Tokens name the keys they were issued for, so that every instance with
// the same keys accepts them, as the platform's instances do.
std::string PlatformSim::Fingerprint() const {
  // The newline keeps the two keys apart, so "ab" with "c" does not hash the same text as "a" with
  // "bc". The remainder limits the result to six digits.
  return base::Sprintf("%d", static_cast<uint64_t>(std::hash<std::string>{}(options_.ak + "\n" + options_.sk) % 1000000));
}

// Expects the bare token, without a "Bearer" prefix. The number in the middle is not checked: with
// fingerprint 42, "token-9-42" passes even if this instance has issued nothing.
bool PlatformSim::Authorized(const std::string& token) const {
  return token.starts_with("token-") && token.ends_with("-" + Fingerprint());
}

api::Response PlatformSim::Query(const std::string& table, const std::string& query) {
  auto q = json::ParseValue(query);
  if (!q.ok() || q->map() == nullptr) return Fail("查询条件错误", q.ok() ? "query is not an object" : q.error().message());
  base::Value::List out;
  std::lock_guard lock(mu_);
  // An unknown table is created empty here, so querying it succeeds with no records. For the query
  // {} the inner loop has nothing to test and every row matches.
  for (const auto& row : rows_[table]) {
    bool match = true;
    for (const auto& [k, want] : *q->map()) {
      auto it = row.find(k);
      // A missing field never matches. Comparing the text forms as well lets 7 find "7".
      if (it == row.end() || !(it->second == want || IdText(it->second) == IdText(want))) {
        match = false;
        break;
      }
    }
    if (match) out.push_back(row);
  }
  // Taken before out is moved into the answer.
  int64_t n = static_cast<int64_t>(out.size());
  return Ok(base::Value(std::move(out)), n);
}

api::Response PlatformSim::Create(const std::string& table, const std::string& data) {
  auto d = json::ParseValue(data);
  if (!d.ok() || d->map() == nullptr) return Fail("数据格式错误", d.ok() ? "data is not an object" : d.error().message());
  std::lock_guard lock(mu_);
  // One counter serves all tables: if the first record goes to one table and gets "1", the next
  // gets "2" even in another table.
  std::string id = std::to_string(next_id_++);
  base::Value::Map row = *d->map();
  // Replaces an id sent in the data, so ids stay unique; it is stored as a string.
  row["id"] = id;
  rows_[table].push_back(std::move(row));
  return Ok(base::Value::Map{{"InsertedID", id}});
}

api::Response PlatformSim::Update(const std::string& table, const std::string& id, const std::string& data) {
  auto d = json::ParseValue(data);
  if (!d.ok() || d->map() == nullptr) return Fail("数据格式错误", d.ok() ? "data is not an object" : d.error().message());
  std::lock_guard lock(mu_);
  // Merges the given fields into the first row with this id; fields not named in the data keep
  // their values.
  for (auto& row : rows_[table]) {
    if (IdText(row["id"]) != id) continue;
    for (const auto& [k, v] : *d->map()) {
      // The id is left alone, so the record can still be found under it.
      if (k != "id") row[k] = v;
    }
    return Ok(base::Value::Map{{"MatchedCount", 1}, {"ModifiedCount", 1}});
  }
  return Fail("资源不存在", base::Sprintf("record %s not found in %s", id, table));
}

api::Response PlatformSim::Delete(const std::string& table, const std::string& id) {
  std::lock_guard lock(mu_);
  auto& rows = rows_[table];
  for (auto it = rows.begin(); it != rows.end(); ++it) {
    if (IdText((*it)["id"]) != id) continue;
    // Erasing invalidates the iterator, which is harmless only because the function returns right
    // after. The remaining rows keep their insertion order.
    rows.erase(it);
    return Ok(base::Value::Map{{"DeletedCount", 1}});
  }
  return Fail("资源不存在", base::Sprintf("record %s not found in %s", id, table));
}

}  // namespace trel::platformsim
