// Settings of the structured logger (the "log" section of the configuration).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.h"

namespace trel::logger {

// 0-2 ERROR, 3 WARN, 4 INFO, 5 DEBUG; anything else INFO.
using LogLevel = uint32_t;

inline constexpr LogLevel kErrorLevel = 2;
inline constexpr LogLevel kWarnLevel = 3;
inline constexpr LogLevel kInfoLevel = 4;
inline constexpr LogLevel kDebugLevel = 5;

// Identity of the process in every record written through a context.
struct Syslog {
  std::string service_name;
  std::string project_id;
  static constexpr auto Fields() {
    return std::tuple{base::Field("ServiceName", "serviceName", &Syslog::service_name),
                      base::Field("ProjectId", "projectId", &Syslog::project_id)};
  }
};

struct Config {
  LogLevel level = 0;
  std::string format;       // "json" selects JSON records, anything else text
  std::string output;       // "file" (with output_file), "stderr", else stdout
  std::string output_file;
  int64_t max_age = 0;        // days rotated files are kept; 0 keeps them
  int64_t rotation_time = 0;  // accepted, not used
  int64_t rotation_size = 0;  // MB before rotation; 0 means 100
  uint64_t rotation_count = 0;  // rotated files kept; 0 keeps all
  Syslog syslog;
  // Names of headers, query parameters and form fields whose values log
  // lines show as "***", besides the built-in ones (logger/redact.h).
  std::vector<std::string> redact;
  // Not part of the configuration keys: when > 0, the rotation size in bytes
  // (overrides rotation_size; lets tests rotate after a few records).
  int64_t rotation_size_bytes = 0;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Level", "level", &Config::level),
                      base::Field("Format", "format", &Config::format),
                      base::Field("Output", "output", &Config::output),
                      base::Field("OutputFile", "outputFile", &Config::output_file),
                      base::Field("MaxAge", "maxAge", &Config::max_age),
                      base::Field("RotationTime", "rotationTime", &Config::rotation_time),
                      base::Field("RotationSize", "rotationSize", &Config::rotation_size),
                      base::Field("RotationCount", "rotationCount", &Config::rotation_count),
                      base::Field("Syslog", "syslog", &Config::syslog),
                      base::Field("Redact", "redact", &Config::redact)};
  }
};

}  // namespace trel::logger
