// One table of a driver-instance document, for the subcommands that run a
// single table (parse, command).
#pragma once

#include <string>

#include "base/error.h"

namespace trel::cmd::script {

// The document `instance` with only the table `table` (members matched
// ignoring letter case, as the driver reads them). Errors: "实例配置不是有效的
// JSON 对象", "实例配置中没有设备表 <table>".
base::Result<std::string> OnlyTable(const std::string& instance, const std::string& table);

}  // namespace trel::cmd::script
