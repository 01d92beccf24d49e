/*
 * Loads what the subcommands start from: whole files as text, and Settings decoded from a
 * configuration store.
 */
#include "cmd/script/invocation.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "config/store.h"
#include "sdk/driver/config.h"

namespace trel::cmd::script {

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("读取文件 %s 失败, %s", path, std::strerror(errno));
  std::ostringstream ss;
  // An empty file makes this insertion set the fail bit on ss, yet str() still returns an empty
  // text, so it is not an error.
  ss << in.rdbuf();
  return ss.str();
}

base::Result<Settings> ReadSettings(const std::string* dir) {
  config::Store store;
  // Defaults go in before the optional file is read; without a directory, no file is looked for.
  sdk::driver::SetConfigDefaults(store);
  if (dir != nullptr) {
    ASSIGN_OR_RETURN(std::string file, config::FindConfigFile(*dir, "config"));
    RETURN_IF_ERROR(store.ReadConfigFile(file));
  }
  Settings s;
  ASSIGN_OR_RETURN(s.server, internal::service::ReadServerSettings(store));
  if (base::Status st = store.Decode("mq", s.mq); !st.ok()) return base::Errorf("读取配置 mq 失败, %s", st.error().message());
  return s;
}

}  // namespace trel::cmd::script
