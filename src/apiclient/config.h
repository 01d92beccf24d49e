// Settings of the platform API client: the "grpcClient" section of the
// configuration, completed from the configuration centre's "App.API".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "base/record.h"

namespace trel::apiclient {

inline constexpr std::string_view kDefaultEtcdConfig = "/vorlix/config/pro.json";
inline constexpr uint64_t kDefaultTimeoutSeconds = 120;
inline constexpr int64_t kDefaultLimitMiB = 100;

// Per-service settings.
struct ServiceConfig {
  std::map<std::string, std::string> metadata;  // instance filter; replaces Config::metadata when not empty
  static constexpr auto Fields() {
    return std::tuple{base::Field("Metadata", "metadata", &ServiceConfig::metadata)};
  }
};

struct Config {
  std::string etcd_config;                        // etcd key (prefix) of the centre's document
  std::map<std::string, std::string> metadata;    // instance filter for all services
  std::map<std::string, ServiceConfig> services;  // per-service filter, by service name
  std::string type;                               // token service: "tenant" or "project"
  std::string project_id;                         // project of a "project" token
  std::string ak;                                 // access key id
  std::string sk;                                 // secret key: never logged, see Redacted()
  uint64_t timeout = 0;                           // seconds per unary call
  int64_t limit = 0;                              // largest message, units of 1 048 576 bytes
  bool debug = false;                             // log the discovery's progress

  // A copy for log lines: the secret key as asterisks.
  Config Redacted() const {
    Config c = *this;
    if (!c.sk.empty()) c.sk = "******";
    return c;
  }
  // A copy without the secret key at all.
  Config WithoutSK() const {
    Config c = *this;
    c.sk.clear();
    return c;
  }

  static constexpr auto Fields() {
    return std::tuple{base::Field("EtcdConfig", "etcdConfig", &Config::etcd_config),
                      base::Field("Metadata", "metadata", &Config::metadata),
                      base::Field("Services", "services", &Config::services),
                      base::Field("Type", "type", &Config::type),
                      base::Field("ProjectId", "projectId", &Config::project_id),
                      base::Field("AK", "ak", &Config::ak),
                      base::Field("SK", "sk", &Config::sk),
                      base::Field("Timeout", "timeout", &Config::timeout),
                      base::Field("Limit", "limit", &Config::limit),
                      base::Field("Debug", "debug", &Config::debug)};
  }
};

}  // namespace trel::apiclient
