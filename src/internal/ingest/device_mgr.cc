/*
 * Builds two lookup maps in one pass over the device list; the device pointers aim into that list,
 * so the registry shares its ownership.
 */
#include "internal/ingest/device_mgr.h"

#include <map>

#include "logger/context.h"
#include "logger/logger.h"

namespace trel::internal::ingest {

std::optional<std::string_view> DeviceMgr::GetCustomId(std::string_view device_id) const {
  auto it = custom_mappings_.find(device_id);
  if (it == custom_mappings_.end()) return std::nullopt;
  return std::string_view(it->second);
}

const model::Device* DeviceMgr::GetDevice(std::string_view custom_id) const {
  auto it = devices_.find(custom_id);
  return it == devices_.end() ? nullptr : it->second;
}

DeviceMgr NewDeviceMgr(std::shared_ptr<const std::vector<model::Device>> devices, const base::Context& log_ctx) {
  DeviceMgr mgr;
  mgr.list_ = std::move(devices);
  // A null list gives an empty registry, where every lookup misses.
  if (!mgr.list_) return mgr;
  // Custom id -> the device ids that lost it; sorted for the log line.
  std::map<std::string, std::vector<std::string>> collisions;
  for (const model::Device& d : *mgr.list_) {
    const std::string& custom = d.config.settings.custom_id;
    // With devices a, b and c claiming x, x and y, b is skipped and collisions holds x -> [b].
    if (mgr.devices_.contains(custom)) {
      collisions[custom].push_back(d.id);
      continue;
    }
    mgr.devices_.emplace(custom, &d);
    // If a device id repeats with another custom id, the later one wins here, while devices_ keeps
    // both.
    mgr.custom_mappings_.insert_or_assign(d.id, custom);
  }
  if (!collisions.empty()) {
    logger::Default().WithContext(logger::NewModuleContext(log_ctx, "启动驱动")).Errorf("存在多个资产标识对应自定义标识, %+v", collisions);
  }
  return mgr;
}

}  // namespace trel::internal::ingest
