// What Start does with each table of the driver-instance configuration
// before it gets a route: validate its settings, then merge the table-level
// data into each device.
//
//   RETURN_IF_ERROR(checkModelConfig(table.id, table.config));
//   model::Model merged = mergeConfig(table);
//
// Pure functions over values; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/model/model.h"

namespace trel::internal::service {

// Validation texts, in the order the tests run.
inline constexpr std::string_view kErrNoPath = "未填写请求路径";
inline constexpr std::string_view kErrNoParseScript = "未填写数据处理脚本";
inline constexpr std::string_view kErrNoCommandScript = "未填写指令处理脚本";

// Fails with the first missing setting: path, parse script, command script
// (each tested after trimming). `table_id` names the table for callers' logs.
base::Status checkModelConfig(std::string_view table_id, const model::Config& config);

// A new table record: the table's own id, project and configuration, and a
// device list where every device carries the table's project and id, its
// own tags followed by the table tags it does not override (or the table's
// tags when it has none), its own commands, and its effective custom id (its
// "customID" unless blank, else its own id). A table without devices comes
// back unchanged.
model::Model mergeConfig(const model::Model& table);

}  // namespace trel::internal::service
