#include "internal/service/server_settings.h"

#include <string>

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
  if (s.script_timeout.count() < 0) return base::Error("读取配置 server.scriptTimeout 失败, 不能为负数");
  if (s.max_threads == 0) return base::Error("读取配置 server.maxThreads 失败, 至少为 1");
  return s;
}

}  // namespace trel::internal::service
