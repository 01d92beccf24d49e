// A stand-in for the platform's driver manager: a gRPC server of
// `driver.DriverService` that a driver process connects to.
//
// It answers health checks with a settable status (or not at all), records
// every unary call (events, command logs, table data reads and updates) and
// answers them with a settable answer, and pushes requests on the seven
// request streams that the driver keeps open, recording every reply.
//
//   ManagerSim sim({.start_config = R"({"tables":[]})"});
//   RETURN_IF_ERROR(sim.Start());           // binds 127.0.0.1:0
//   sim.WaitStreams(7, 5s);
//   auto id = sim.Push(Stream::kRun, RunArgs{"t1", "dev1", "sn1", "{}"});
//   std::optional<Reply> r = sim.WaitReply(*id, 5s);
//
// Stop() ends every call (streams end with CANCELLED, as when the manager
// goes away); Start() again binds the same port, as a restarted manager.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace trel::tools::manager_sim {

enum class Stream { kSchema, kStart, kRun, kWriteTag, kBatchRun, kDebug, kHttpProxy };
inline constexpr int kStreamKinds = 7;
// "schema", "start", "run", "write", "batch", "debug", "proxy".
std::string_view StreamName(Stream s);
std::optional<Stream> ParseStream(std::string_view name);

enum class Health {
  kServing,
  kNotServing,
  kUnknown,
  kServiceUnknown,
  kSilent,  // never answers: the driver's request runs into its time limit
};
std::optional<Health> ParseHealth(std::string_view name);

struct Options {
  // host:port to listen on; port 0 picks a free port.
  std::string address = "127.0.0.1:0";
  // When not empty, pushed as a start request on every start stream as
  // soon as the driver opens it.
  std::string start_config;
};

// What a request carries, per stream kind (fields the kind does not use are
// ignored): schema none; start `data` (the configuration); run and write tag
// `table`, `ids[0]`, `serial_no`, `data` (the command); batch run `table`,
// `ids`, `serial_no`, `data`; debug `data`; HTTP proxy `type`, `headers`,
// `data`.
struct RequestArgs {
  std::string table;
  std::vector<std::string> ids;
  std::string serial_no;
  std::string data;
  std::string type;
  std::string headers;
  // The request id to send; empty: the simulator numbers requests r1, r2...
  std::string request;
};

// One reply of the driver: the stream, the request id it names and the
// envelope (`message`, or `data` for debug and HTTP proxy).
struct Reply {
  Stream stream;
  std::string request;
  std::string message;
};

// One unary call of the driver. `data` is the JSON document of `Request`;
// for FindTableData the fields of `TableDataRequest`; for HealthCheck
// the service id in `service`.
struct Call {
  std::string method;  // "Event", "CommandLog", "UpdateTableData", "FindTableData", "HealthCheck"
  std::string project;
  std::string data;
  std::string service;
  std::string driver_id;
  std::string table_id;
  std::string table_data_id;
};

// How the simulator answers one kind of unary call.
struct Answer {
  bool status = true;
  std::string info;
  std::string result;  // JSON bytes of `result`
};

class ManagerSim {
 public:
  explicit ManagerSim(Options options = {});
  ~ManagerSim();
  ManagerSim(const ManagerSim&) = delete;
  ManagerSim& operator=(const ManagerSim&) = delete;

  // Starts serving. The first start binds `address` and fixes the port;
  // a start after Stop binds the same port again.
  base::Status Start();
  // Ends every call at once and stops listening. Idempotent.
  void Stop();
  int port() const;
  // The listening host with the bound port, e.g. "127.0.0.1:40123".
  std::string address() const;

  void SetHealth(Health h);
  // Entries of `errors` in SERVING answers (code name as in the protocol).
  void SetHealthErrors(std::vector<std::pair<int, std::string>> code_and_message);
  // Health requests answered (or left unanswered) so far.
  int HealthChecks() const;
  bool WaitHealthChecks(int n, std::chrono::milliseconds timeout) const;

  // Number of streams of a kind (or of all kinds) the driver has open now.
  int OpenStreams(Stream s) const;
  int OpenStreams() const;
  // Waits until exactly `n` streams are open in total.
  bool WaitStreams(int n, std::chrono::milliseconds timeout) const;
  // Streams of a kind opened since the simulator was made.
  int StreamsOpened(Stream s) const;
  // Ends the open streams of a kind, as a manager that drops one stream.
  void CloseStream(Stream s);
  // While set, calls opening a stream of this kind end at once with
  // UNAVAILABLE, as a manager that cannot serve that stream.
  void RefuseStream(Stream s, bool refuse);
  // Metadata of the most recent stream call (names in lower case).
  std::map<std::string, std::string> LastMetadata() const;

  // Pushes one request on the open stream of that kind; returns its request id.
  // Fails with "no open <name> stream" when the driver has none open.
  base::Result<std::string> Push(Stream s, const RequestArgs& args);
  std::optional<Reply> WaitReply(const std::string& request, std::chrono::milliseconds timeout) const;
  std::vector<Reply> Replies() const;

  void SetAnswer(const std::string& method, Answer answer);
  std::vector<Call> Calls() const;
  bool WaitCalls(size_t n, std::chrono::milliseconds timeout) const;

  // Observers for the manager-sim program's output; called on server threads.
  void OnReply(std::function<void(const Reply&)> fn);
  void OnCall(std::function<void(const Call&)> fn);
  void OnStream(std::function<void(Stream, bool open)> fn);

  struct State;  // shared with the service implementation

 private:
  std::mutex start_mu_;  // serialises Start and Stop
  std::shared_ptr<State> state_;
};

}  // namespace trel::tools::manager_sim
