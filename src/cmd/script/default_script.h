// trelmovan-script default-script parse|command: prints the default parse
// or command script offered to new tables.
#pragma once

#include <string_view>

namespace trel::cmd::script {

// The subcommand for `which`; returns the process status (2 for another
// word than parse or command).
int RunDefaultScript(std::string_view which);

}  // namespace trel::cmd::script
