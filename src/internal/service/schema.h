// The configuration schema the driver returns from Schema: a JSON object,
// tab-indented, in parentheses. It tells the platform's editor which
// settings, tags and commands a table and a device of this driver have, and
// carries the default parse and command scripts offered to new tables.
//
// Built once on first use; immutable afterwards and safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace trel::internal::service {

// The whole schema text: "(" + JSON + ")".
const std::string& Schema();

// The scripts offered to a new table.
std::string_view DefaultParseScript();
std::string_view DefaultCommandScript();

}  // namespace trel::internal::service
