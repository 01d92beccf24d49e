/*
 * Two maps built from one configuration answer which table a device belongs to: one keeps the last
 * table, the other the set of all. Lookups return copies, because a reference into the maps could
 * dangle once the shared lock is released.
 */
#include "sdk/driver/device_index.h"

#include <mutex>

namespace trel::sdk::driver {

void DeviceIndex::Rebuild(const StartConfig& config) {
  Maps next;
  for (const StartTable& table : config.tables) {
    for (const StartDevice& device : table.devices) {
      // With dev1 listed under table A and then B, all holds {A, B} and last holds B. A device
      // listed twice under one table still counts as one.
      next.all[device.id].insert(table.id);
      next.last[device.id] = table.id;
    }
  }
  std::unique_lock lock(mu_);
  maps_ = std::move(next);
}

void DeviceIndex::Clear() {
  std::unique_lock lock(mu_);
  maps_ = Maps{};
}

DeviceTables DeviceIndex::TableOf(const std::string& device) const {
  std::shared_lock lock(mu_);
  auto it = maps_.all.find(device);
  if (it == maps_.all.end() || it->second.empty()) return {};
  if (it->second.size() > 1) return {DeviceTables::Kind::kMany, ""};
  return {DeviceTables::Kind::kOne, *it->second.begin()};
}

std::optional<std::string> DeviceIndex::LastTable(const std::string& device) const {
  std::shared_lock lock(mu_);
  auto it = maps_.last.find(device);
  if (it == maps_.last.end()) return std::nullopt;
  return it->second;
}

std::set<std::string> DeviceIndex::Tables(const std::string& device) const {
  std::shared_lock lock(mu_);
  auto it = maps_.all.find(device);
  return it == maps_.all.end() ? std::set<std::string>{} : it->second;
}

}  // namespace trel::sdk::driver
