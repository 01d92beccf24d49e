// The runtime's `require`, `console` and `util` (internal to scriptlib).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "scriptlib/engine/runtime.h"

namespace trel::scriptlib::internal {

// util.format: printf-like %s %d %i %f %j %o %O %% over the arguments from
// `first`, the rest appended with blanks.
std::string FormatArgs(const engine::CallArgs& args, size_t first = 0);

// Defines the globals `console` and `require`. `require` serves the native
// modules "console" and "util", and whatever RegisterPackages adds; other
// names throw "Invalid module '<name>'".
base::Status EnableModules(engine::Runtime& rt);
// Lets `require(name)` return the current value of the global `global`, for
// each (name, global) of `packages`; call after the libraries ran.
base::Status RegisterPackages(engine::Runtime& rt, const std::vector<std::pair<std::string, std::string>>& packages);

}  // namespace trel::scriptlib::internal
