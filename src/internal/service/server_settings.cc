/*
 * Loads and validates the server limits and derives two values from them: the number of script
 * slots and a warning about too few file descriptors. ReadServerSettings rejects bad values
 * outright, while PrepareOpenFiles only warns and lets the start go on.
 */
#include "internal/service/server_settings.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "base/format.h"
#include "logger/logger.h"
#include "net/cpus.h"
#include "net/open_files.h"

namespace trel::internal::service {

std::optional<std::string> OpenFilesWarning(uint64_t max_connections, uint64_t open_files) {
  // Subtracting the smaller of the two keeps the unsigned difference from wrapping when the limit
  // is below the reserve. With a limit of 1024 there remain 1024 - 128 = 896, so 10000 connections
  // cause a warning that names 896; with a limit of 100 there remain 0.
  if (max_connections == 0 || open_files == 0 || open_files - std::min(open_files, kReservedFiles) >= max_connections) {
    return std::nullopt;
  }
  return base::Sprintf(
      "server.maxConnections=%d 加上预留的 %d 个文件描述符超过进程可打开文件数上限 %d: 连接数到达 %d 左右即不能再接受新连接",
      max_connections, kReservedFiles, open_files, open_files - std::min(open_files, kReservedFiles));
}

int ScriptSlots(uint64_t configured, int cpus) {
  // Capped before the cast, so a huge setting cannot overflow int. Without a setting, 1 processor
  // gives 4 slots and 8 give 16.
  if (configured != 0) return static_cast<int>(std::min(configured, kMaxScriptSlots));
  return std::max(4, 2 * cpus);
}

std::shared_ptr<scriptlib::engine::ExecutionSlots> NewScriptSlots(uint64_t configured) {
  return std::make_shared<scriptlib::engine::ExecutionSlots>(ScriptSlots(configured, net::UsableCpus()));
}

void PrepareOpenFiles(const ServerSettings& settings) {
  // Raising comes first, so the warning is judged against the limit actually reached.
  const uint64_t files = net::RaiseOpenFileLimit();
  if (auto warning = OpenFilesWarning(settings.max_connections, files)) logger::Default().Warnf("%s", *warning);
}

base::Result<ServerSettings> ReadServerSettings(const config::Store& store) {
  ServerSettings s;
  RETURN_IF_ERROR(config::DecodeKeys(store, "server", s, [](std::string_view key, std::string_view problem) {
    return base::Errorf("读取配置 %s 失败, %s", key, problem);
  }));
  const std::pair<const char*, std::chrono::nanoseconds> durations[] = {
      {"scriptTimeout", s.script_timeout},
      {"readHeaderTimeout", s.read_header_timeout},
      {"readTimeout", s.read_timeout},
      {"idleTimeout", s.idle_timeout},
      {"writeTimeout", s.write_timeout},
      {"retryAfter", s.retry_after},
      {"shutdownTimeout", s.shutdown_timeout}};
  for (const auto& [name, value] : durations) {
    // Zero passes, as it is a meaningful setting for these durations.
    if (value.count() < 0) return base::Errorf("读取配置 server.%s 失败, 不能为负数", name);
  }
  if (s.max_threads == 0) return base::Error("读取配置 server.maxThreads 失败, 至少为 1");
  // Zero is accepted here, unlike for maxThreads, because it asks for an automatic choice.
  if (s.event_loops > kMaxEventLoops) {
    return base::Errorf("读取配置 server.eventLoops 失败, 不能超过 %d", kMaxEventLoops);
  }
  if (s.script_slots > kMaxScriptSlots) {
    return base::Errorf("读取配置 server.scriptSlots 失败, 不能超过 %d", kMaxScriptSlots);
  }
  if (s.publish_failure_status != 0 && (s.publish_failure_status < 400 || s.publish_failure_status > 599)) {
    return base::Error("读取配置 server.publishFailureStatus 失败, 只能为 0 或 400..599 之间的响应码");
  }
  return s;
}

}  // namespace trel::internal::service
