/*
 * Writes the service's default parse or command script to standard output with nothing added, so
 * redirected output holds just the script. Another word ends in Usage and status 2.
 */
#include "cmd/script/default_script.h"

#include <iostream>

#include "cmd/script/args.h"
#include "internal/service/schema.h"

namespace trel::cmd::script {

int RunDefaultScript(std::string_view which) {
  if (which == "parse") {
    std::cout << internal::service::DefaultParseScript();
  } else if (which == "command") {
    std::cout << internal::service::DefaultCommandScript();
  } else {
    return Usage("default-script takes parse or command");
  }
  return 0;
}

}  // namespace trel::cmd::script
