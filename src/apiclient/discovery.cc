/*
 * Turns registry records into gRPC channels keyed by address and sends each call to one whose last
 * health answer was serving. Dial lists the service, fills the map through Reconcile, then starts
 * the etcd watch and the health thread; watch events lead through Refresh back to Reconcile. Both
 * threads and the callers meet in instances_ under mu_, which is released before an RPC starts,
 * and cv_ announces changes. In Invoke, Pick waits for a channel, credentials add metadata, and
 * MarkFailed takes out an instance whose call ends as Unavailable.
 */
#include "apiclient/discovery.h"

#include <cctype>

#include "apiclient/proto/health.grpc.pb.h"
#include "base/format.h"
#include "base/text.h"
#include "json/decode.h"
#include "logger/logger.h"

namespace trel::apiclient {
namespace {

constexpr std::string_view kGrpcScheme = "grpc://";

// "grpc://127.0.0.1:9000?isSecure=false" -> "127.0.0.1:9000"; empty for other schemes.
std::string GrpcAddress(std::string_view endpoint) {
  if (!endpoint.starts_with(kGrpcScheme)) return "";
  endpoint.remove_prefix(kGrpcScheme.size());
  endpoint = endpoint.substr(0, endpoint.find_first_of("?/"));
  return std::string(endpoint);
}

}  // namespace

// The test runs from the instance to the filter. With filter {zone:a, env:x}, metadata {zone:a}
// passes although env is absent; {zone:a, rack:1} fails because the filter has no rack.
bool Eligible(const std::map<std::string, std::string>& filter, const ServiceInstance& inst) {
  if (filter.empty()) return true;
  if (inst.metadata.empty()) return false;
  for (const auto& [k, v] : inst.metadata) {
    auto it = filter.find(k);
    if (it == filter.end() || it->second != v) return false;
  }
  return true;
}

// The result points into `instances`, so that vector must outlive it unchanged. Endpoints are
// examined for the log alone: an eligible instance with no endpoint of `scheme` is still returned,
// and Reconcile then finds no address in it.
std::vector<const ServiceInstance*> FilterInstances(std::string_view service,
                                                    const std::map<std::string, std::string>& filter,
                                                    const std::vector<ServiceInstance>& instances,
                                                    std::string_view scheme) {
  logger::Logger log;
  log.Debugf("client context: %+v metadata %+v", service, filter);
  std::vector<const ServiceInstance*> out;
  for (const auto& inst : instances) {
    for (const auto& ep : inst.endpoints) {
      // rfind with position 0 is a prefix test, so `scheme` comes without "://"; the 3 below skips
      // those characters.
      if (!ep.starts_with(scheme) || ep.substr(scheme.size()).rfind("://", 0) != 0) continue;
      std::string_view address = std::string_view(ep).substr(scheme.size() + 3);
      address = address.substr(0, address.find_first_of("?/"));
      log.Debugf("client metadata nodes, Scheme: %s, Metadata: %+v, Address: %s", scheme, inst.metadata, address);
    }
    if (Eligible(filter, inst)) out.push_back(&inst);
  }
  return out;
}

// The closing slash matters for prefix reads: without it, "core" would also match the keys of a
// service named "core2".
std::string Registry::ServiceKey(std::string_view service) const { return base::Sprintf("%s/%s/", prefix_, service); }

base::Result<std::pair<std::vector<ServiceInstance>, int64_t>> Registry::List(const base::Context& ctx,
                                                                             std::string_view service) const {
  ASSIGN_OR_RETURN(EtcdRange range, etcd_->Get(ctx, ServiceKey(service), /*prefix=*/true));
  std::vector<ServiceInstance> out;
  for (const auto& kv : range.kvs) {
    auto inst = json::Unmarshal<ServiceInstance>(kv.value);
    if (!inst.ok()) {
      logger::Logger().Warnf("discovery: skip registry record %s: %s", kv.key, inst.error().message());
      continue;
    }
    out.push_back(std::move(*inst));
  }
  return std::make_pair(std::move(out), range.revision);
}

GrpcConnection::GrpcConnection(std::string service, std::shared_ptr<Registry> registry, DialSettings settings)
    : service_(std::move(service)), registry_(std::move(registry)), settings_(std::move(settings)) {}

base::Result<std::unique_ptr<GrpcConnection>> GrpcConnection::Dial(std::string service,
                                                                   std::shared_ptr<Registry> registry,
                                                                   DialSettings settings) {
  std::unique_ptr<GrpcConnection> conn(
      new GrpcConnection(std::move(service), std::move(registry), std::move(settings)));
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  ASSIGN_OR_RETURN(auto listed, conn->registry_->List(ctx, conn->service_));
  conn->Reconcile(listed.first);
  // Any change under the service's key re-reads the whole list: simple, and
  // a burst of changes costs one read each.
  GrpcConnection* self = conn.get();
  // A list read at revision 40 starts the watch at 41, so a change made between the two calls is
  // still delivered. The raw pointer stays good because Close joins the watch thread before the
  // object is destroyed.
  conn->watch_ = conn->registry_->etcd().Watch(conn->registry_->ServiceKey(conn->service_), listed.second + 1,
                                               [self](const std::vector<EtcdEvent>&) { self->Refresh(); });
  conn->health_ = std::thread([self] { self->HealthLoop(); });
  return conn;
}

GrpcConnection::~GrpcConnection() { Close(); }

// The order is fixed: set closed_, wake the waiters, end the watch, join the health thread, drop
// the channels. mu_ must be free during Stop and join, because both threads may need it to finish
// and would deadlock with this one.
void GrpcConnection::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_ && !health_.joinable() && !watch_) return;
    closed_ = true;
  }
  cv_.notify_all();
  if (watch_) {
    watch_->Stop();
    watch_.reset();
  }
  if (health_.joinable()) health_.join();
  std::lock_guard lock(mu_);
  instances_.clear();
}

// Runs on the watch thread, so further events wait for the read. If it fails, the known instances
// stay in use until a later event triggers another.
void GrpcConnection::Refresh() {
  auto listed = registry_->List(base::Context::Background().WithTimeout(std::chrono::seconds(10)), service_);
  if (!listed.ok()) {
    logger::Logger().Errorf("discovery: %s: %s", service_, listed.error().message());
    return;
  }
  Reconcile(listed->first);
}

// Compares by address, so an instance that stays keeps its channel and health. Holding A and B
// with B and C wanted, A is erased, B is untouched and C starts as kUnknown.
void GrpcConnection::Reconcile(const std::vector<ServiceInstance>& instances) {
  std::map<std::string, std::string> wanted;  // address -> instance id
  for (const ServiceInstance* inst : FilterInstances(service_, settings_.filter, instances, "grpc")) {
    for (const auto& ep : inst->endpoints) {
      std::string addr = GrpcAddress(ep);
      if (!addr.empty()) wanted.emplace(addr, inst->id);
    }
  }
  std::vector<std::string> added, removed;
  {
    std::lock_guard lock(mu_);
    // A Refresh under way when Close set the flag must not bring channels back.
    if (closed_) return;
    for (auto it = instances_.begin(); it != instances_.end();) {
      if (!wanted.contains(it->first)) {
        removed.push_back(it->first);
        it = instances_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [addr, id] : wanted) {
      if (instances_.contains(addr)) continue;
      grpc::ChannelArguments args;
      if (settings_.max_message_bytes > 0) {
        args.SetMaxSendMessageSize(static_cast<int>(settings_.max_message_bytes));
        args.SetMaxReceiveMessageSize(static_cast<int>(settings_.max_message_bytes));
      }
      Instance inst;
      inst.id = id;
      inst.channel = grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args);
      instances_.emplace(addr, std::move(inst));
      added.push_back(addr);
    }
    if (!added.empty()) recheck_ = true;
  }
  cv_.notify_all();
  if (settings_.debug && (!added.empty() || !removed.empty())) {
    logger::Logger().Infof("discovery: service %s instances added %v removed %v", service_, added, removed);
  }
}

// Checks instances one after another, with mu_ held just to copy the targets and store each
// answer. The copied shared_ptr keeps a channel alive if Reconcile erases its entry meanwhile. At
// 1 second per check, three silent instances make a round of about 3 seconds, and Close waits for
// a round in progress.
void GrpcConnection::HealthLoop() {
  while (true) {
    std::vector<std::pair<std::string, std::shared_ptr<grpc::Channel>>> targets;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      // Cleared before the copy: an instance added during the round sets it again, and the wait at
      // the end returns at once.
      recheck_ = false;
      for (const auto& [addr, inst] : instances_) targets.emplace_back(addr, inst.channel);
    }
    for (const auto& [addr, channel] : targets) {
      auto stub = grpc::health::v1::Health::NewStub(channel);
      grpc::ClientContext cc;
      cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
      grpc::health::v1::HealthCheckRequest req;
      grpc::health::v1::HealthCheckResponse resp;
      grpc::Status s = stub->Check(&cc, req, &resp);
      bool serving = s.ok() && resp.status() == grpc::health::v1::HealthCheckResponse::SERVING;
      Health before = Health::kUnknown;
      {
        std::lock_guard lock(mu_);
        auto it = instances_.find(addr);
        // During the check the address may have gone, or come back with another channel; the old
        // channel's answer must not be stored for the new one.
        if (it == instances_.end() || it->second.channel != channel) continue;
        before = it->second.health;
        it->second.health = serving ? Health::kServing : Health::kNotServing;
      }
      cv_.notify_all();
      if (settings_.debug && before != (serving ? Health::kServing : Health::kNotServing)) {
        logger::Logger().Infof("discovery: service %s instance %s serving=%v %s", service_, addr, serving,
                               StatusText(s));
      }
    }
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, settings_.health_interval, [&] { return closed_ || recheck_; });
    if (closed_) return;
  }
}

// Waits until one instance serves or none is left unchecked, so an empty map fails at once. The
// wait also ends at the earlier of 3 seconds and `deadline`, after which whatever serves by then
// is used.
base::Result<std::pair<std::string, std::shared_ptr<grpc::Channel>>> GrpcConnection::Pick(
    std::optional<std::chrono::system_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  auto ready = [&] {
    if (closed_) return true;
    bool unknown = false;
    for (const auto& [addr, inst] : instances_) {
      if (inst.health == Health::kServing) return true;
      if (inst.health == Health::kUnknown) unknown = true;
    }
    return !unknown;
  };
  // New instances are checked at once; waiting for that first answer keeps
  // the first calls after start-up from failing.
  auto limit = std::chrono::system_clock::now() + std::chrono::seconds(3);
  if (deadline && *deadline < limit) limit = *deadline;
  cv_.wait_until(lock, limit, ready);
  if (closed_) return StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "grpc: the client connection is closing"));
  std::vector<std::pair<std::string, std::shared_ptr<grpc::Channel>>> serving;
  for (const auto& [addr, inst] : instances_) {
    if (inst.health == Health::kServing) serving.emplace_back(addr, inst.channel);
  }
  if (serving.empty()) {
    return StatusError(
        grpc::Status(grpc::StatusCode::UNAVAILABLE, base::Sprintf("no healthy instance of service %s", service_)));
  }
  // The list is in address order. With next_ at 5 and three serving, 5 % 3 picks index 2 and next_
  // becomes 6; the remainder keeps the index in range when the set shrinks.
  return serving[next_++ % serving.size()];
}

// Later picks pass over the instance, and recheck_ makes the health thread test again without
// waiting out health_interval. An address removed by Reconcile meanwhile is ignored.
void GrpcConnection::MarkFailed(const std::string& address) {
  {
    std::lock_guard lock(mu_);
    auto it = instances_.find(address);
    if (it == instances_.end()) return;
    // The next health check decides whether it comes back.
    it->second.health = Health::kNotServing;
    recheck_ = true;
  }
  cv_.notify_all();
}

std::vector<std::string> GrpcConnection::ServingAddresses() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [addr, inst] : instances_) {
    if (inst.health == Health::kServing) out.push_back(addr);
  }
  return out;
}

base::Status GrpcConnection::Invoke(const base::Context& ctx, std::string_view method, const CallMetadata& metadata,
                                 const Invoker& call) {
  // Fixed once, before Pick, so time spent waiting for an instance or fetching credentials counts
  // against the call's own limit.
  auto deadline = CallDeadline(ctx, settings_.timeout);
  // As gRPC does: the instance first, then the credentials for the call.
  ASSIGN_OR_RETURN(auto picked, Pick(deadline));
  std::vector<std::pair<std::string, std::string>> extra;
  if (settings_.credentials) {
    ASSIGN_OR_RETURN(extra, settings_.credentials->GetRequestMetadata(method, metadata));
  }
  grpc::ClientContext cc;
  if (deadline) cc.set_deadline(*deadline);
  // gRPC sends metadata keys in lower case and refuses others.
  for (const auto& [k, v] : metadata) cc.AddMetadata(base::ToLowerAscii(k), v);
  for (const auto& [k, v] : extra) cc.AddMetadata(base::ToLowerAscii(k), v);
  grpc::Status s = call(picked.second, &cc);
  if (s.ok()) return base::Ok();
  // Other codes leave the instance in rotation. The failed call is not retried here; the caller
  // gets its status.
  if (s.error_code() == grpc::StatusCode::UNAVAILABLE) MarkFailed(picked.first);
  return StatusError(s);
}

}  // namespace trel::apiclient
