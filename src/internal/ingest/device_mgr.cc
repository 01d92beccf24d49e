#include "internal/ingest/device_mgr.h"

#include <map>

#include "logger/logger.h"
#include "sdk/driver/config.h"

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

DeviceMgr NewDeviceMgr(std::shared_ptr<const std::vector<model::Device>> devices) {
  DeviceMgr mgr;
  mgr.list_ = std::move(devices);
  if (!mgr.list_) return mgr;
  // Custom id -> the device ids that lost it; sorted for the log line.
  std::map<std::string, std::vector<std::string>> collisions;
  for (const model::Device& d : *mgr.list_) {
    const std::string& custom = d.config.settings.custom_id;
    if (mgr.devices_.contains(custom)) {
      collisions[custom].push_back(d.id);
      continue;
    }
    mgr.devices_.emplace(custom, &d);
    mgr.custom_mappings_.insert_or_assign(d.id, custom);
  }
  if (!collisions.empty()) {
    const auto& cfg = sdk::driver::Cfg();
    base::Context ctx = logger::NewModuleContext(
        logger::NewProjectContext(logger::NewGroupContext(base::Context::Background(), cfg.group_id.Get()),
                                  cfg.project),
        "启动驱动");
    logger::Default().WithContext(ctx).Errorf("存在多个资产标识对应自定义标识, %+v", collisions);
  }
  return mgr;
}

}  // namespace trel::internal::ingest
