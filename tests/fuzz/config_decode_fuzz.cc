// Fuzz target: the configuration file. The input is read as the YAML file
// of the store and decoded into the framework's configuration and the
// server's settings, with the built-in defaults beneath it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/service/server_settings.h"
#include "config/store.h"
#include "sdk/driver/config.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trel;
  config::Store store([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  sdk::driver::SetConfigDefaults(store);
  if (!store.ReadConfig(std::string_view(reinterpret_cast<const char*>(data), size)).ok()) return 0;
  sdk::driver::Config cfg;
  (void)store.Decode("", cfg);
  (void)internal::service::ReadServerSettings(store);
  (void)store.AllKeys();
  return 0;
}
