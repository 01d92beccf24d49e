// The limits of the device-facing server, read from the keys under
// "server" (besides "server.port", which the program entry reads) like
// every other setting: the configuration file, then the environment
// ("SERVER.MAXBODYBYTES=1048576").
//
//   ASSIGN_OR_RETURN(ServerSettings limits, ReadServerSettings(config::ProcessStore()));
//   HttpServerDriver driver(client, port, {.server = limits});
//
// A plain value; copy it freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "base/error.h"
#include "base/record.h"
#include "config/store.h"
#include "internal/runtime/script_vm.h"
#include "internal/tablestore/model_context.h"
#include "scriptlib/engine/slots.h"

namespace trel::internal::service {

struct ServerSettings {
  // "server.scriptTimeout": how long one call of a parse or command script
  // may compute (ScriptVM::New has the rule); 0 turns the limit off.
  std::chrono::nanoseconds script_timeout = runtime::kDefaultScriptTimeout;
  // "server.scriptMemory": the engine heap one runtime of a table's scripts
  // may hold while a call runs (engine::Runtime::SetMemoryLimit has the
  // rule); past it the call is stopped and the runtime dropped. 0 turns the
  // limit off.
  uint64_t script_memory = runtime::kDefaultScriptMemory;
  // "server.tableStoreMaxBytes": what one table's context store may hold
  // (tablestore::EntrySize counts); a `put` past it is refused. 0: no limit.
  uint64_t table_store_max_bytes = tablestore::kDefaultMaxBytes;
  // "server.maxBodyBytes": the largest request body, declared or received;
  // a larger one is answered 413 without being read. 0: no limit.
  uint64_t max_body_bytes = 16u << 20;
  // "server.maxHeaderBytes": the largest request line plus header block
  // (431 beyond it). 0: no limit.
  uint64_t max_header_bytes = 1u << 20;
  // "server.maxHeaderFields": the most header fields of one request (431
  // beyond it). 0: no limit.
  uint64_t max_header_fields = 100;
  // "server.maxThreads": the most threads serving connections at once,
  // spread over the event loops (at least one each). Threads beyond the
  // first of a loop are only started while the others wait in scripts
  // (sleeping, calling the platform, computing for long); once all are
  // taken, further requests of that loop wait for one to come back.
  uint64_t max_threads = 64;
  // "server.eventLoops": how many event loops share the connections, each
  // with at least one thread (so at least this many threads, whatever
  // maxThreads says). 0: one per processor the process may use (its
  // affinity and its cgroup's CPU quota, net::UsableCpus). At most
  // kMaxEventLoops.
  uint64_t event_loops = 0;
  // "server.scriptSlots": how many parse and command scripts compute at
  // once, across all tables (engine::ExecutionSlots: a script that waits,
  // sleeping or calling the platform, gives its slot up meanwhile). 0:
  // twice the processors the process may use, at least 4 (ScriptSlots). At
  // most kMaxScriptSlots.
  uint64_t script_slots = 0;
  // "server.readHeaderTimeout": from a request's first byte (a connection's
  // accept for its first request) until its header block is in; a slower
  // peer has its connection closed without a reply. 0: no limit.
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(10);
  // "server.readTimeout": from a request's first byte to its last, body
  // included; a slower peer is answered 408 and its connection closed. 0:
  // no limit.
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(60);
  // "server.idleTimeout": how long a keep-alive connection may wait for its
  // next request. 0: no limit.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
  // "server.writeTimeout": how long a reply may wait for a peer that does
  // not read, from its first wait for the peer on; then the connection is
  // cut. 0: no limit.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(60);
  // "server.maxConnections": the most connections open at once; a further
  // one is accepted and closed at once. 0: no limit.
  uint64_t max_connections = 10000;
  // "server.maxBufferedBytes": the request bytes all connections may hold
  // at once (unfinished heads, bodies on their way, a declared length whole
  // from the head on); a request that would pass it is answered 503 with
  // Retry-After and its connection closed. 0: no limit.
  uint64_t max_buffered_bytes = 256u << 20;
  // "server.publishFailureStatus": the status (400..599) a request is
  // answered with, instead of its script's reply, when a point, warning or
  // log message it produced was not accepted by the broker; the body is a
  // short JSON text naming the failure. 0: the script's reply stands.
  uint64_t publish_failure_status = 0;
  // "server.retryAfter": the Retry-After of that answer (whole seconds,
  // rounded up; 0: none).
  std::chrono::nanoseconds retry_after = std::chrono::seconds(1);
  // "server.shutdownTimeout": how long a stop may take: new connections
  // are refused at once, the requests and commands in progress finish and
  // are answered, publications wait for the broker; what is still open
  // then is cut and counted in the log. 0: no wait.
  std::chrono::nanoseconds shutdown_timeout = std::chrono::seconds(20);

  static constexpr auto Fields() {
    return std::tuple{base::Field("ScriptTimeout", "scriptTimeout", &ServerSettings::script_timeout),
                      base::Field("ScriptMemory", "scriptMemory", &ServerSettings::script_memory),
                      base::Field("TableStoreMaxBytes", "tableStoreMaxBytes", &ServerSettings::table_store_max_bytes),
                      base::Field("MaxBodyBytes", "maxBodyBytes", &ServerSettings::max_body_bytes),
                      base::Field("MaxHeaderBytes", "maxHeaderBytes", &ServerSettings::max_header_bytes),
                      base::Field("MaxHeaderFields", "maxHeaderFields", &ServerSettings::max_header_fields),
                      base::Field("MaxThreads", "maxThreads", &ServerSettings::max_threads),
                      base::Field("EventLoops", "eventLoops", &ServerSettings::event_loops),
                      base::Field("ScriptSlots", "scriptSlots", &ServerSettings::script_slots),
                      base::Field("ReadHeaderTimeout", "readHeaderTimeout", &ServerSettings::read_header_timeout),
                      base::Field("ReadTimeout", "readTimeout", &ServerSettings::read_timeout),
                      base::Field("IdleTimeout", "idleTimeout", &ServerSettings::idle_timeout),
                      base::Field("WriteTimeout", "writeTimeout", &ServerSettings::write_timeout),
                      base::Field("MaxConnections", "maxConnections", &ServerSettings::max_connections),
                      base::Field("MaxBufferedBytes", "maxBufferedBytes", &ServerSettings::max_buffered_bytes),
                      base::Field("PublishFailureStatus", "publishFailureStatus",
                                  &ServerSettings::publish_failure_status),
                      base::Field("RetryAfter", "retryAfter", &ServerSettings::retry_after),
                      base::Field("ShutdownTimeout", "shutdownTimeout", &ServerSettings::shutdown_timeout)};
  }
};

// The bounds of "server.eventLoops" and "server.scriptSlots".
inline constexpr uint64_t kMaxEventLoops = 1024;
inline constexpr uint64_t kMaxScriptSlots = 1024;

// The script slots for "server.scriptSlots" = `configured` on a process
// that may use `cpus` processors: `configured` itself, or when 0 twice
// `cpus`, at least 4.
int ScriptSlots(uint64_t configured, int cpus);
// A bound of ScriptSlots(configured, the processors this process may use)
// slots, for the tables that share it.
std::shared_ptr<scriptlib::engine::ExecutionSlots> NewScriptSlots(uint64_t configured);

// Descriptors the driver keeps for other than device connections: the
// broker link, outbound commands, the manager link, etcd, the platform
// services, log files, event loops.
inline constexpr uint64_t kReservedFiles = 128;

// What to warn of when `max_connections` device connections and
// kReservedFiles do not fit in `open_files`, the process's limit of open
// files (0: unknown); nullopt when they fit or nothing bounds them.
std::optional<std::string> OpenFilesWarning(uint64_t max_connections, uint64_t open_files);

// At start: raises the process's limit of open files as far as it goes and
// logs OpenFilesWarning for `settings`, if any.
void PrepareOpenFiles(const ServerSettings& settings);

// The settings from `store`, each key that is absent at its default.
// Errors name the key and the problem, never the value in full:
// "server.scriptTimeout: 不能为负数".
base::Result<ServerSettings> ReadServerSettings(const config::Store& store);

}  // namespace trel::internal::service
