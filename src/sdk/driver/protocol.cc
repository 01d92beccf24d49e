/*
 * Turns the driver service's JSON byte fields into typed values and back, and prepares the call
 * metadata of a stream. A served request ends as a GrpcResult from OkResult or FailResult, which
 * EncodeEnvelope then writes as the reply text. The functions share no state and need no order of
 * calls.
 */
#include "sdk/driver/protocol.h"

#include "json/json.h"

namespace trel::sdk::driver {

std::string EncodeEnvelope(const GrpcResult& result) {
  base::Result<std::string> text = json::Marshal(result);
  return text.ok() ? std::move(text).value() : std::string();
}

GrpcResult OkResult(base::Value result) {
  GrpcResult r;
  r.code = 200;
  r.result = std::move(result);
  return r;
}

GrpcResult FailResult(std::string message) {
  GrpcResult r;
  r.code = 400;
  r.error = std::move(message);
  return r;
}

base::Result<StartConfig> DecodeStartConfig(std::string_view config) { return json::Unmarshal<StartConfig>(config); }

base::Result<Headers> DecodeProxyHeaders(std::string_view headers) { return json::Unmarshal<Headers>(headers); }

// The bytes are read as unsigned char so that one above 0x7f gives an index within kDigits: 0xe4
// becomes digits 14 and 4, "e4".
std::string HexEncode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> StreamMetadata(std::string_view service_id,
                                                                 std::string_view project_id,
                                                                 std::string_view driver_id,
                                                                 std::string_view driver_name) {
  return {{"serviceid", HexEncode(service_id)},
          {"projectid", HexEncode(project_id)},
          {"driverid", HexEncode(driver_id)},
          {"drivername", HexEncode(driver_name)}};
}

}  // namespace trel::sdk::driver
