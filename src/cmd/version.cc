/*
 * Returns the version text that the build supplies as a macro.
 */
#include "cmd/entry.h"

#ifndef TM_VERSION_TEXT
#error "TM_VERSION_TEXT is set by src/cmd/CMakeLists.txt"
#endif

namespace trel::cmd {

std::string_view Version() { return TM_VERSION_TEXT; }

}  // namespace trel::cmd
