// The JSON documents that travel in the byte fields of the driver service
// (package "driver"), and the call metadata of its streams.
//
//   std::string msg = EncodeEnvelope(GrpcResult{200, "", schema_text});
//   ASSIGN_OR_RETURN(StartConfig cfg, DecodeStartConfig(request.config()));
//
// Documents are written with the system's JSON conventions (json::Marshal)
// and read ignoring letter case and unknown members (json::Unmarshal).
// Everything here is a pure function, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "sdk/driver/types.h"

namespace trel::sdk::driver {

// The part of the driver-instance configuration (the start request's
// `config`) that the framework itself reads before handing the unchanged
// bytes to the driver.
struct StartDevice {
  std::string id;
  static constexpr auto Fields() { return std::tuple{base::Field("ID", "id", &StartDevice::id)}; }
};

struct StartTable {
  std::string id;
  std::vector<StartDevice> devices;
  static constexpr auto Fields() {
    return std::tuple{base::Field("ID", "id", &StartTable::id), base::Field("Devices", "devices", &StartTable::devices)};
  }
};

struct StartConfig {
  std::string id;
  std::optional<bool> debug;  // absent: the log level stays as it is
  std::string group_id;       // not empty: replaces the configured group id
  std::vector<StartTable> tables;
  static constexpr auto Fields() {
    return std::tuple{base::Field("ID", "id", &StartConfig::id), base::Field("Debug", "debug", &StartConfig::debug),
                      base::Field("GroupID", "groupId", &StartConfig::group_id),
                      base::Field("Tables", "tables", &StartConfig::tables)};
  }
};

// The reply envelope {"code":..,"error":..,"result":..} as JSON; empty when
// the result has no JSON form (the reply then carries an empty message).
std::string EncodeEnvelope(const GrpcResult& result);

// Success (code 200, empty error) and failure (code 400, null result).
GrpcResult OkResult(base::Value result);
GrpcResult FailResult(std::string message);

base::Result<StartConfig> DecodeStartConfig(std::string_view config);

// The HTTP proxy request's header set: a JSON object from header name to an
// array of texts. Fails with the decoder's message.
base::Result<Headers> DecodeProxyHeaders(std::string_view headers);

// Lower-case hexadecimal of the text's bytes, two digits per byte ("ab" ->
// "6162"), as the stream metadata values travel.
std::string HexEncode(std::string_view text);

// The four metadata entries of every stream call, names in lower case as
// they travel: serviceid, projectid, driverid, drivername.
std::vector<std::pair<std::string, std::string>> StreamMetadata(std::string_view service_id,
                                                                 std::string_view project_id,
                                                                 std::string_view driver_id,
                                                                 std::string_view driver_name);

}  // namespace trel::sdk::driver
