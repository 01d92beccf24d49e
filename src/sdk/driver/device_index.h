// The device-to-table index: for every device of the driver-instance
// configuration, the table that lists it last and the set of all tables
// that list it. Point and warning writing use it to find the table of a
// record that names only its device.
//
//   index.Rebuild(start_config);               // on every accepted start request
//   DeviceTables t = index.TableOf("dev1");     // not found / one table / several
//
// Threads: any number of readers and one writer at a time; a rebuild
// replaces both maps at once, so a reader sees either the old or the new
// index, never a half-filled one. Reads take a shared lock only.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "sdk/driver/protocol.h"
#include "sdk/driver/reporter.h"

namespace trel::sdk::driver {

class DeviceIndex {
 public:
  // Replaces the index by the devices of `config`, tables and devices in
  // order (a later table wins the single-table entry).
  void Rebuild(const StartConfig& config);
  void Clear();

  // Not found, exactly one table (named), or several tables.
  DeviceTables TableOf(const std::string& device) const;
  // The table that listed the device last (cacheConfig).
  std::optional<std::string> LastTable(const std::string& device) const;
  // Every table that lists the device (cacheConfigNum); empty when unknown.
  std::set<std::string> Tables(const std::string& device) const;

 private:
  struct Maps {
    std::unordered_map<std::string, std::string> last;
    std::unordered_map<std::string, std::set<std::string>> all;
  };
  mutable std::shared_mutex mu_;
  Maps maps_;
};

}  // namespace trel::sdk::driver
