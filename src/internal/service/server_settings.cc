#include "internal/service/server_settings.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/format.h"

namespace trel::internal::service {

base::Result<ServerSettings> ReadServerSettings(const config::Store& store) {
  ServerSettings s;
  // Key by key rather than the section: reading a key by name consults its
  // environment variable even when the file does not mention it.
  base::Status failed = base::Ok();
  base::ForEachField<ServerSettings>([&](const auto& desc) {
    if (!failed.ok()) return;
    const std::string key = "server." + std::string(desc.json);
    if (base::Status st = store.Decode(key, s.*(desc.ptr)); !st.ok()) {
      failed = base::Errorf("读取配置 %s 失败, %s", key, st.error().message());
    }
  });
  RETURN_IF_ERROR(failed);
  const std::pair<const char*, std::chrono::nanoseconds> durations[] = {
      {"scriptTimeout", s.script_timeout},
      {"readHeaderTimeout", s.read_header_timeout},
      {"idleTimeout", s.idle_timeout},
      {"writeTimeout", s.write_timeout}};
  for (const auto& [name, value] : durations) {
    if (value.count() < 0) return base::Errorf("读取配置 server.%s 失败, 不能为负数", name);
  }
  if (s.max_threads == 0) return base::Error("读取配置 server.maxThreads 失败, 至少为 1");
  return s;
}

}  // namespace trel::internal::service
