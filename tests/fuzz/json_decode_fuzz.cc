// Fuzz target: the JSON decoder, on any value and on the driver-instance
// document that a start request carries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/model/model.h"
#include "json/decode.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::ParseValue(text);
  if (value.ok()) (void)json::Marshal(*value);
  auto inst = json::Unmarshal<internal::model::DriverInstance>(text);
  if (inst.ok()) (void)json::Marshal(*inst);
  return 0;
}
