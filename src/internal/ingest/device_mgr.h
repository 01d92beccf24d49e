// The device registry of one table: device id <-> custom id.
//
// Built once from the merged device list (mergeConfig) when the table's
// handler is made, never changed afterwards, and then read without locks by
// any number of request and command threads.
//
//   DeviceMgr mgr = NewDeviceMgr(devices);
//   if (const model::Device* d = mgr.GetDevice("meter-7")) ...   // by custom id
//   if (auto cid = mgr.GetCustomId(device_id)) ...               // by device id
//
// The first device that claims a custom id keeps it; a later device with the
// same custom id is in neither direction, and one error line lists every
// such collision.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "internal/model/model.h"

namespace trel::internal::ingest {

class DeviceMgr {
 public:
  DeviceMgr() = default;

  // The custom id of a device id; valid while this registry lives.
  std::optional<std::string_view> GetCustomId(std::string_view device_id) const;
  // The device record of a custom id, or nullptr; valid while this registry lives.
  const model::Device* GetDevice(std::string_view custom_id) const;

  std::size_t size() const { return devices_.size(); }

 private:
  friend DeviceMgr NewDeviceMgr(std::shared_ptr<const std::vector<model::Device>> devices,
                                const base::Context& log_ctx);

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  std::shared_ptr<const std::vector<model::Device>> list_;  // keeps the records alive
  Map<std::string> custom_mappings_;                       // device id -> custom id
  Map<const model::Device*> devices_;                       // custom id -> device
};

// Builds the registry from merged devices (custom ids already resolved);
// logs "存在多个资产标识对应自定义标识, %+v" once when custom ids collide,
// with the attributes of `log_ctx` (the driver's group and project) and the
// module "启动驱动".
DeviceMgr NewDeviceMgr(std::shared_ptr<const std::vector<model::Device>> devices,
                       const base::Context& log_ctx = base::Context::Background());

}  // namespace trel::internal::ingest
