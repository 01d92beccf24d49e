/*
 * Runs a gRPC DriverService inside the process and lets its owner script and inspect it. Handlers
 * on server threads record what the driver sends in one shared State under its mu, wake the
 * waiters on its condition variable, and then run the observer with no lock held. The ManagerSim
 * methods read, change or wait on the same State. Requests travel the other way: each open stream
 * leaves a record in State, and Push picks one and writes through it. The lock mu is not held
 * during a stream write or while the server shuts down, because handlers need it to make progress.
 */
#include "manager_sim.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <list>

#include "base/format.h"
#include "sdk/driver/proto/driver.grpc.pb.h"

namespace trel::tools::manager_sim {

namespace pb = ::driver;
using Clock = std::chrono::steady_clock;

// These names are also the vocabulary of ParseStream. The "?" is reached only by a value outside
// the enum.
std::string_view StreamName(Stream s) {
  switch (s) {
    case Stream::kSchema: return "schema";
    case Stream::kStart: return "start";
    case Stream::kRun: return "run";
    case Stream::kWriteTag: return "write";
    case Stream::kBatchRun: return "batch";
    case Stream::kDebug: return "debug";
    case Stream::kHttpProxy: return "proxy";
  }
  return "?";
}

// Tries each enumerator through StreamName, so the names are spelled in one place; "batch" matches
// at i = 4. This relies on the enumerators running from 0 without gaps and on kStreamKinds being
// their number. The match is exact, including case.
std::optional<Stream> ParseStream(std::string_view name) {
  for (int i = 0; i < kStreamKinds; ++i) {
    if (StreamName(static_cast<Stream>(i)) == name) return static_cast<Stream>(i);
  }
  return std::nullopt;
}

std::optional<Health> ParseHealth(std::string_view name) {
  if (name == "serving") return Health::kServing;
  if (name == "not_serving") return Health::kNotServing;
  if (name == "unknown") return Health::kUnknown;
  if (name == "service_unknown") return Health::kServiceUnknown;
  if (name == "silent") return Health::kSilent;
  return std::nullopt;
}

namespace {

// One stream call of the driver, as long as its handler runs.
struct OpenStream {
  Stream kind;
  // Belongs to gRPC and is valid only while the handler runs, so it is used under State::mu while
  // this record is still in the streams list.
  grpc::ServerContext* ctx;
  // A synchronous gRPC stream takes one Write at a time. Push and the automatic start request can
  // both write to the same stream, so each holds this lock around send.
  std::mutex write_mu;
  // Sends one request; false when the stream is gone.
  std::function<bool(const RequestArgs&, const std::string& id)> send;
};

}  // namespace

// Owned jointly by ManagerSim and the service. The lock mu guards the fields that change while
// serving, except next_id, which is atomic; options is set in the constructor, before any handler
// exists, and is read without the lock.
struct ManagerSim::State {
  Options options;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool serving = false;  // between Start and Stop
  // Stays 0 until the first successful Start and survives Stop, which is how a restart finds the
  // same port.
  int port = 0;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<pb::DriverService::Service> service;

  Health health = Health::kServing;
  std::vector<std::pair<int, std::string>> health_errors;
  int health_checks = 0;

  // In order of opening, newest last; Push depends on that order.
  std::list<std::shared_ptr<OpenStream>> streams;
  // Indexed by the Stream value. It only grows, and refused calls are not counted.
  int opened[kStreamKinds] = {};
  bool refused[kStreamKinds] = {};
  std::map<std::string, std::string> last_metadata;
  std::atomic<uint64_t> next_id{0};

  std::vector<Reply> replies;
  std::vector<Call> calls;
  // Keyed by method name. A method without an entry gets a default Answer: status true, with empty
  // info and result.
  std::map<std::string, Answer> answers;

  std::function<void(const Reply&)> on_reply;
  std::function<void(const Call&)> on_call;
  std::function<void(Stream, bool)> on_stream;

  // Increments before use, so the first id is r1. Callers do not hold mu here.
  std::string NextId() { return "r" + std::to_string(++next_id); }

  // Wakes all waiters because they share one condition variable but wait for different things;
  // each checks its own predicate again.
  void Notify() { cv.notify_all(); }

  // Copies the observer under the lock and calls it after the lock is released, so that it can
  // call methods such as Replies(), which take mu themselves. Waiters are woken first, so
  // WaitReply may return before the observer has run.
  void AddReply(Reply r) {
    std::function<void(const Reply&)> fn;
    {
      std::lock_guard lock(mu);
      replies.push_back(r);
      fn = on_reply;
    }
    Notify();
    if (fn) fn(r);
  }

  // Follows the same locking pattern as AddReply. The answer is picked in the same locked section
  // that records the call, so a SetAnswer made from the observer affects the next call, not this
  // one.
  Answer RecordCall(Call c) {
    std::function<void(const Call&)> fn;
    Answer a;
    {
      std::lock_guard lock(mu);
      calls.push_back(c);
      fn = on_call;
      if (auto it = answers.find(c.method); it != answers.end()) a = it->second;
    }
    Notify();
    if (fn) fn(c);
    return a;
  }

  // The caller has already changed the streams list; this only wakes the waiters and tells the
  // observer.
  void StreamChanged(Stream kind, bool open) {
    std::function<void(Stream, bool)> fn;
    {
      std::lock_guard lock(mu);
      fn = on_stream;
    }
    Notify();
    if (fn) fn(kind, open);
  }
};

namespace {

// The Fill overloads let the Serve template build any request: the message type of the stream
// selects the overload, which copies the arguments that type has fields for.
void Fill(pb::SchemaRequest& m, const RequestArgs&, const std::string& id) { m.set_request(id); }
void Fill(pb::StartRequest& m, const RequestArgs& a, const std::string& id) {
  m.set_request(id);
  m.set_config(a.data);
}
void Fill(pb::RunRequest& m, const RequestArgs& a, const std::string& id) {
  m.set_request(id);
  m.set_tableid(a.table);
  // front() on an empty vector is undefined, so without ids the field is left unset.
  if (!a.ids.empty()) m.set_id(a.ids.front());
  m.set_serialno(a.serial_no);
  m.set_command(a.data);
}
void Fill(pb::BatchRunRequest& m, const RequestArgs& a, const std::string& id) {
  m.set_request(id);
  m.set_tableid(a.table);
  for (const auto& d : a.ids) m.add_id(d);
  m.set_serialno(a.serial_no);
  m.set_command(a.data);
}
void Fill(pb::Debug& m, const RequestArgs& a, const std::string& id) {
  m.set_request(id);
  m.set_data(a.data);
}
void Fill(pb::HttpProxyRequest& m, const RequestArgs& a, const std::string& id) {
  m.set_request(id);
  m.set_type(a.type);
  m.set_headers(a.headers);
  m.set_data(a.data);
}

// The counterpart of Fill for replies: picks the field that holds the envelope. The reference
// points into the message, so it must be copied before the next Read overwrites it.
const std::string& Body(const pb::SchemaResult& m) { return m.message(); }
const std::string& Body(const pb::StartResult& m) { return m.message(); }
const std::string& Body(const pb::RunResult& m) { return m.message(); }
const std::string& Body(const pb::BatchRunResult& m) { return m.message(); }
const std::string& Body(const pb::Debug& m) { return m.data(); }
const std::string& Body(const pb::HttpProxyResult& m) { return m.data(); }

class Service final : public pb::DriverService::Service {
 public:
  explicit Service(std::shared_ptr<ManagerSim::State> st) : st_(std::move(st)) {}

  // --- unary calls ---
  grpc::Status HealthCheck(grpc::ServerContext* ctx, const pb::HealthCheckRequest* req,
                           pb::HealthCheckResponse* resp) override {
    Health h;
    std::vector<std::pair<int, std::string>> errors;
    {
      std::lock_guard lock(st_->mu);
      // Counted before the answer is chosen, so WaitHealthChecks also sees the checks that are
      // left hanging.
      ++st_->health_checks;
      h = st_->health;
      errors = st_->health_errors;
    }
    st_->Notify();
    if (h == Health::kSilent) {
      // Hold the call until the driver gives up or the simulator stops.
      std::unique_lock lock(st_->mu);
      // A cancelled call does not signal cv, hence the short timed waits that look at IsCancelled
      // again. The wait releases mu, so other handlers carry on. Since h was copied at the start,
      // a later SetHealth does not release a call already held here.
      while (!ctx->IsCancelled() && st_->serving) {
        st_->cv.wait_for(lock, std::chrono::milliseconds(10));
      }
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no answer");
    }
    switch (h) {
      case Health::kServing: resp->set_status(pb::HealthCheckResponse::SERVING); break;
      case Health::kNotServing: resp->set_status(pb::HealthCheckResponse::NOT_SERVING); break;
      case Health::kUnknown: resp->set_status(pb::HealthCheckResponse::UNKNOWN); break;
      case Health::kServiceUnknown: resp->set_status(pb::HealthCheckResponse::SERVICE_UNKNOWN); break;
      case Health::kSilent: break;
    }
    if (h == Health::kServing) {
      for (const auto& [code, message] : errors) {
        auto* e = resp->add_errors();
        e->set_code(static_cast<pb::Error::ErrorCode>(code));
        e->set_message(message);
      }
    }
    Call c;
    c.method = "HealthCheck";
    c.service = req->service();
    c.project = req->projectid();
    c.driver_id = req->driverid();
    // Recorded directly instead of through RecordCall: health checks do not reach the OnCall
    // observer, and their answer comes from SetHealth, not SetAnswer.
    std::lock_guard lock(st_->mu);
    st_->calls.push_back(std::move(c));
    return grpc::Status::OK;
  }

  // This and the next two calls differ only in the method name, which is both the recorded name
  // and the key that SetAnswer uses.
  grpc::Status Event(grpc::ServerContext*, const pb::Request* req, pb::Response* resp) override {
    return Document("Event", *req, resp);
  }
  grpc::Status CommandLog(grpc::ServerContext*, const pb::Request* req, pb::Response* resp) override {
    return Document("CommandLog", *req, resp);
  }
  grpc::Status UpdateTableData(grpc::ServerContext*, const pb::Request* req, pb::Response* resp) override {
    return Document("UpdateTableData", *req, resp);
  }
  grpc::Status FindTableData(grpc::ServerContext*, const pb::TableDataRequest* req, pb::Response* resp) override {
    Call c;
    c.method = "FindTableData";
    c.project = req->projectid();
    c.service = req->service();
    c.driver_id = req->driverid();
    c.table_id = req->tableid();
    c.table_data_id = req->tabledataid();
    Answer(st_->RecordCall(std::move(c)), resp);
    return grpc::Status::OK;
  }

  // --- streams ---
  grpc::Status SchemaStream(grpc::ServerContext* ctx,
                            grpc::ServerReaderWriter<pb::SchemaRequest, pb::SchemaResult>* rw) override {
    return Serve(Stream::kSchema, ctx, rw);
  }
  grpc::Status StartStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<pb::StartRequest, pb::StartResult>* rw) override {
    return Serve(Stream::kStart, ctx, rw);
  }
  grpc::Status RunStream(grpc::ServerContext* ctx,
                         grpc::ServerReaderWriter<pb::RunRequest, pb::RunResult>* rw) override {
    return Serve(Stream::kRun, ctx, rw);
  }
  // Uses the same message types as RunStream, so only the kind tells the two apart in State and in
  // replies.
  grpc::Status WriteTagStream(grpc::ServerContext* ctx,
                              grpc::ServerReaderWriter<pb::RunRequest, pb::RunResult>* rw) override {
    return Serve(Stream::kWriteTag, ctx, rw);
  }
  grpc::Status BatchRunStream(grpc::ServerContext* ctx,
                              grpc::ServerReaderWriter<pb::BatchRunRequest, pb::BatchRunResult>* rw) override {
    return Serve(Stream::kBatchRun, ctx, rw);
  }
  grpc::Status DebugStream(grpc::ServerContext* ctx, grpc::ServerReaderWriter<pb::Debug, pb::Debug>* rw) override {
    return Serve(Stream::kDebug, ctx, rw);
  }
  grpc::Status HttpProxyStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<pb::HttpProxyRequest, pb::HttpProxyResult>* rw) override {
    return Serve(Stream::kHttpProxy, ctx, rw);
  }

 private:
  // Inside this class the plain name Answer means this function, hence the qualified struct name.
  // A refusal is carried in the response, not in the RPC: status false gives code 400 while the
  // gRPC status stays OK.
  static void Answer(const manager_sim::Answer& a, pb::Response* resp) {
    resp->set_status(a.status);
    resp->set_code(a.status ? 200 : 400);
    resp->set_info(a.info);
    resp->set_result(a.result);
  }

  grpc::Status Document(const char* method, const pb::Request& req, pb::Response* resp) {
    Call c;
    c.method = method;
    c.project = req.project();
    c.data = req.data();
    Answer(st_->RecordCall(std::move(c)), resp);
    return grpc::Status::OK;
  }

  // Occupies one server thread for as long as the stream lives. Out is what the simulator sends
  // and In what the driver sends back. The stream is listed before the observer hears of it and
  // unlisted before the observer hears that it closed.
  template <class Out, class In>
  grpc::Status Serve(Stream kind, grpc::ServerContext* ctx, grpc::ServerReaderWriter<Out, In>* rw) {
    {
      std::lock_guard lock(st_->mu);
      // Checked only on opening, so streams that are already open go on. A refused call leaves no
      // trace in the counters, the metadata or the observer.
      if (st_->refused[static_cast<int>(kind)]) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream refused by manager-sim");
      }
    }
    auto open = std::make_shared<OpenStream>();
    open->kind = kind;
    open->ctx = ctx;
    open->send = [rw](const RequestArgs& a, const std::string& id) {
      Out m;
      Fill(m, a, id);
      return rw->Write(m);
    };
    {
      std::lock_guard lock(st_->mu);
      st_->streams.push_back(open);
      ++st_->opened[static_cast<int>(kind)];
      // Emptied first, so that names sent only by an earlier stream do not linger.
      st_->last_metadata.clear();
      for (const auto& [k, v] : ctx->client_metadata()) {
        st_->last_metadata[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
      }
    }
    st_->StreamChanged(kind, true);
    // The stream is already listed, so a Push may be writing to it by now; hence write_mu. This
    // request takes a number from the same sequence as Push: if it gets r1, the next automatic id
    // is r2.
    if (kind == Stream::kStart && !st_->options.start_config.empty()) {
      RequestArgs a;
      a.data = st_->options.start_config;
      std::lock_guard lock(open->write_mu);
      open->send(a, st_->NextId());
    }
    In in;
    // Read blocks until a reply comes. It returns false once the driver has finished writing or
    // the call is cancelled, whether by CloseStream, Stop or a lost connection.
    while (rw->Read(&in)) {
      st_->AddReply(Reply{kind, in.request(), Body(in)});
    }
    {
      // Needs mu, so a CloseStream that is walking the list keeps this handler, and with it ctx,
      // alive until it is done.
      std::lock_guard lock(st_->mu);
      st_->streams.remove(open);
    }
    // Wait for a push in progress on this stream before the call ends.
    { std::lock_guard lock(open->write_mu); }
    st_->StreamChanged(kind, false);
    return grpc::Status::OK;
  }

  std::shared_ptr<ManagerSim::State> st_;
};

}  // namespace

ManagerSim::ManagerSim(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

ManagerSim::~ManagerSim() { Stop(); }

// Holds start_mu_ throughout, so it cannot overlap with Stop. Starting twice is fine and returns
// Ok. A failed bind changes nothing in State, so the call can be repeated.
base::Status ManagerSim::Start() {
  std::lock_guard lock(start_mu_);
  {
    std::lock_guard l(state_->mu);
    if (state_->serving) return base::Ok();
  }
  std::string addr = state_->options.address;
  if (state_->port != 0) {
    addr = addr.substr(0, addr.rfind(':')) + ":" + std::to_string(state_->port);
  }
  auto service = std::make_unique<Service>(state_);
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort(addr, grpc::InsecureServerCredentials(), &selected);
  // The builder keeps only the pointer, so the service is stored in State next to the server that
  // uses it.
  builder.RegisterService(service.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || selected == 0) return base::Errorf("manager-sim: cannot listen on %s", addr);
  std::lock_guard l(state_->mu);
  state_->port = selected;
  state_->server = std::move(server);
  state_->service = std::move(service);
  state_->serving = true;
  return base::Ok();
}

void ManagerSim::Stop() {
  std::lock_guard lock(start_mu_);
  // Moved out of State so that shutdown runs without mu. Stream handlers take mu to unlist
  // themselves, and waiting for them with it held would never end.
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<pb::DriverService::Service> service;
  {
    std::lock_guard l(state_->mu);
    if (!state_->serving) return;
    state_->serving = false;
    server = std::move(state_->server);
    service = std::move(state_->service);
  }
  // Lets silent health checks see at once that serving is false.
  state_->Notify();
  // A deadline of now cancels every call in progress, streams included.
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
}

int ManagerSim::port() const {
  std::lock_guard l(state_->mu);
  return state_->port;
}

// Before the first successful Start the port part is 0. port() takes mu, so it must not be held
// here.
std::string ManagerSim::address() const {
  const std::string& a = state_->options.address;
  return a.substr(0, a.rfind(':')) + ":" + std::to_string(port());
}

void ManagerSim::SetHealth(Health h) {
  {
    std::lock_guard l(state_->mu);
    state_->health = h;
  }
  state_->Notify();
}

void ManagerSim::SetHealthErrors(std::vector<std::pair<int, std::string>> errors) {
  std::lock_guard l(state_->mu);
  state_->health_errors = std::move(errors);
}

int ManagerSim::HealthChecks() const {
  std::lock_guard l(state_->mu);
  return state_->health_checks;
}

// Counts from construction, not from this call. To wait for one more check, pass HealthChecks() +
// 1.
bool ManagerSim::WaitHealthChecks(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(state_->mu);
  return state_->cv.wait_for(l, timeout, [&] { return state_->health_checks >= n; });
}

int ManagerSim::OpenStreams(Stream s) const {
  std::lock_guard l(state_->mu);
  return static_cast<int>(std::count_if(state_->streams.begin(), state_->streams.end(),
                                        [&](const auto& o) { return o->kind == s; }));
}

int ManagerSim::OpenStreams() const {
  std::lock_guard l(state_->mu);
  return static_cast<int>(state_->streams.size());
}

bool ManagerSim::WaitStreams(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(state_->mu);
  return state_->cv.wait_for(l, timeout, [&] { return static_cast<int>(state_->streams.size()) == n; });
}

int ManagerSim::StreamsOpened(Stream s) const {
  std::lock_guard l(state_->mu);
  return state_->opened[static_cast<int>(s)];
}

// Only asks for cancellation. The stream stays counted until its handler leaves the read loop, so
// use WaitStreams to see it gone.
void ManagerSim::CloseStream(Stream s) {
  std::lock_guard l(state_->mu);
  for (const auto& o : state_->streams) {
    if (o->kind == s) o->ctx->TryCancel();
  }
}

// Does not end open streams. To keep a stream down, refuse it first and then call CloseStream, or
// the driver may reopen it in between.
void ManagerSim::RefuseStream(Stream s, bool refuse) {
  std::lock_guard l(state_->mu);
  state_->refused[static_cast<int>(s)] = refuse;
}

std::map<std::string, std::string> ManagerSim::LastMetadata() const {
  std::lock_guard l(state_->mu);
  return state_->last_metadata;
}

base::Result<std::string> ManagerSim::Push(Stream s, const RequestArgs& args) {
  std::shared_ptr<OpenStream> target;
  {
    std::lock_guard l(state_->mu);
    // Searched from the newest: after a reconnect, the handler of the old stream may still be
    // listed for a moment.
    for (auto it = state_->streams.rbegin(); it != state_->streams.rend(); ++it) {
      if ((*it)->kind == s) {
        target = *it;
        break;
      }
    }
  }
  if (!target) return base::Errorf("no open %s stream", StreamName(s));
  // An id given by the caller is used as it is, without a check for duplicates, and uses up no
  // number.
  std::string id = args.request.empty() ? state_->NextId() : args.request;
  std::lock_guard w(target->write_mu);
  if (!target->send(args, id)) return base::Errorf("%s stream closed", StreamName(s));
  return id;
}

// Searches all replies kept so far, oldest first, so a reply that came before this call is found
// at once, and a repeated id yields its first reply. Returns nullopt on timeout.
std::optional<Reply> ManagerSim::WaitReply(const std::string& request, std::chrono::milliseconds timeout) const {
  std::unique_lock l(state_->mu);
  std::optional<Reply> found;
  state_->cv.wait_for(l, timeout, [&] {
    for (const auto& r : state_->replies) {
      if (r.request == request) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<Reply> ManagerSim::Replies() const {
  std::lock_guard l(state_->mu);
  return state_->replies;
}

// Replaces the earlier answer for that method. The name must be spelled as the handlers record it,
// such as "FindTableData".
void ManagerSim::SetAnswer(const std::string& method, Answer answer) {
  std::lock_guard l(state_->mu);
  state_->answers[method] = std::move(answer);
}

std::vector<Call> ManagerSim::Calls() const {
  std::lock_guard l(state_->mu);
  std::vector<Call> out;
  for (const auto& c : state_->calls) {
    if (c.method != "HealthCheck") out.push_back(c);
  }
  return out;
}

// Applies the same filter as Calls(), so true means that Calls() holds at least n entries.
bool ManagerSim::WaitCalls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(state_->mu);
  return state_->cv.wait_for(l, timeout, [&] {
    return static_cast<size_t>(std::count_if(state_->calls.begin(), state_->calls.end(),
                                             [](const Call& c) { return c.method != "HealthCheck"; })) >= n;
  });
}

// Replaces the previous observer; an empty function turns it off. A handler that has already
// copied the old one may still run it after this returns. The same holds for OnCall and OnStream.
void ManagerSim::OnReply(std::function<void(const Reply&)> fn) {
  std::lock_guard l(state_->mu);
  state_->on_reply = std::move(fn);
}

void ManagerSim::OnCall(std::function<void(const Call&)> fn) {
  std::lock_guard l(state_->mu);
  state_->on_call = std::move(fn);
}

void ManagerSim::OnStream(std::function<void(Stream, bool)> fn) {
  std::lock_guard l(state_->mu);
  state_->on_stream = std::move(fn);
}

}  // namespace trel::tools::manager_sim
