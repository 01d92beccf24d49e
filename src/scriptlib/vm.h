// Fully equipped script runtimes: the built-in library that every parse and
// command script sees.
//
//   // once, at start-up (the caller ends the process on error):
//   RETURN_IF_ERROR(scriptlib::Init(scriptlib::DefaultPackagesDir()));
//   // per runtime:
//   ASSIGN_OR_RETURN(auto rt, scriptlib::GetVmCallback([&](engine::Runtime& rt) {
//     return log::SetVM(rt, {log::SetKey(table)});
//   }));
//
// Globals of a runtime: require (native modules "console" and "util", and the
// preloaded libraries by their package names), console, _state (an empty
// object private to the runtime), the libraries bcd, Buffer, lodash/_,
// cryptoJs/CryptoJS, moment, xmlJs, formulajsformulajs/formulajs and
// iconvLite/iconv, apilib (SleepMill), logger (Debug/Info/Warn/Error) and crc
// (see crc.h).
//
// The library scripts are read and syntax-checked once by Init and shared,
// read-only, by all runtimes; each runtime runs them anew (the engine cannot
// share compiled code between context groups). Each runtime has its own
// copies of the libraries' objects. GetVm may be called from any thread; a
// runtime it returns is used by one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "scriptlib/engine/runtime.h"

namespace trel::scriptlib {

// The detail of a GetVm error that comes from the built-in library itself
// (the engine's error is its cause and gives its text); the driver's
// runtimes report these to the platform with codes of their own
// (runtime::ToPlatformError).
struct LibraryFailure : base::ErrorDetail {
  enum class Kind {
    kDefineState,  // `_state` could not be defined
    kRunLibrary,   // a library script failed as it ran
  };
  explicit LibraryFailure(Kind k) : kind(k) {}
  Kind kind;
};

// The environment variable that names the directory of the library scripts.
inline constexpr const char* kPackagesDirEnv = "TRELMOVAN_PACKAGES_DIR";

// $TRELMOVAN_PACKAGES_DIR when set, else the directory "packages" next to
// the running program (build/packages beside build/trelmovan-ingestor), or
// failing that the nearest such directory above the program's own.
std::string DefaultPackagesDir();

// Reads and syntax-checks the eight library scripts of `dir` (bcd.js,
// buffer.js, lodash.js, crypto-js.js, moment.js, xml-js.js, formulajs.js,
// iconv-lite.js). Fails with "read %s err,%s" or "compile %s err,%s"
// (path, cause). Runtimes made afterwards use them; call before serving.
base::Status Init(const std::string& dir);

// A step run on a freshly made runtime before GetVmCallback returns it.
using Callback = std::function<base::Status(engine::Runtime&)>;

// A new runtime with the whole built-in library. Without Init, the first
// call initialises from DefaultPackagesDir().
base::Result<std::unique_ptr<engine::Runtime>> GetVm();
// GetVm, then `cb` (when set); an error of `cb` is returned and the runtime
// dropped.
base::Result<std::unique_ptr<engine::Runtime>> GetVmCallback(const Callback& cb);

}  // namespace trel::scriptlib
