// What serve, parse and command start from: the parsed command line, the
// driver-instance document it names, and the configuration as the driver
// reads it.
#pragma once

#include <string>

#include "base/error.h"
#include "cmd/script/args.h"
#include "internal/service/server_settings.h"
#include "sdk/conn/mq/config.h"

namespace trel::cmd::script {

// What the driver reads of its configuration, as it reads it: the
// environment, and the configuration file in --config DIR when one is given.
struct Settings {
  internal::service::ServerSettings server;
  // The "mq" section with the driver's defaults, for serve with --config:
  // the broker flags choose the broker and its address, the section gives
  // the rest (time-out, QoS, credentials...).
  sdk::conn::mq::Config mq;
};

struct Invocation {
  Args args;
  std::string instance;  // the text of --instance FILE
  Settings settings;
};

// The whole text of the file at `path`. Error: "读取文件 <path> 失败, <reason>".
base::Result<std::string> ReadFile(const std::string& path);

// The settings from the environment and, when `dir` is not null, the file
// "config" in it. Errors: the file's, or the key that does not decode.
base::Result<Settings> ReadSettings(const std::string* dir);

}  // namespace trel::cmd::script
