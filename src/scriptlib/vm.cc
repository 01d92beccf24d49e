/*
 * Builds script runtimes that have the whole library loaded. Init reads and checks the library
 * scripts once and publishes them as an immutable list; GetVm takes the current list, initialising
 * on first use, and runs it in a new runtime. The order there matters: native modules, library
 * scripts, package registration, aliases, then the driver's own objects. GetVmCallback adds a
 * caller's step at the end, when everything it may want to replace exists.
 */
#include "scriptlib/vm.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/format.h"
#include "scriptlib/api/api.h"
#include "scriptlib/crc.h"
#include "scriptlib/log/log.h"
#include "scriptlib/modules.h"

namespace trel::scriptlib {

namespace {

// For example, crypto-js.js sets the global cryptoJs, and scripts get the same object from
// require("crypto-js").
struct LibrarySpec {
  const char* file;
  const char* global;
  const char* package;  // the name `require` knows it by
};

// In the order every runtime runs them.
constexpr LibrarySpec kLibraries[] = {
    {"bcd.js", "bcd", "bcd"},
    {"buffer.js", "Buffer", "buffer"},
    {"lodash.js", "lodash", "lodash"},
    {"crypto-js.js", "cryptoJs", "crypto-js"},
    {"moment.js", "moment", "moment"},
    {"xml-js.js", "xmlJs", "xml-js"},
    {"formulajs.js", "formulajsformulajs", "@formulajs/formulajs"},
    {"iconv-lite.js", "iconvLite", "iconv-lite"},
};

// Globals that name a library a second time, set after all have run.
constexpr std::pair<const char*, const char*> kAliases[] = {
    {"_", "lodash"}, {"CryptoJS", "cryptoJs"}, {"formulajs", "formulajsformulajs"}, {"iconv", "iconvLite"}};

using Programs = std::vector<std::shared_ptr<const engine::Source>>;

std::mutex g_mu;
std::shared_ptr<const Programs> g_programs;  // guarded by g_mu; the list itself is immutable

const api::Lib& ApiLib() {
  static const api::Lib lib;
  return lib;
}

const log::Log& LogLib() {
  static const log::Log lib;
  return lib;
}

// The lock is let go before Init, which takes the same non-recursive mutex and would otherwise
// deadlock. Threads that arrive together may each run Init; each publishes a complete list, and
// the last one stays.
base::Result<std::shared_ptr<const Programs>> CurrentPrograms() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_programs) return g_programs;
  }
  RETURN_IF_ERROR(Init(DefaultPackagesDir()));
  std::lock_guard<std::mutex> lock(g_mu);
  return g_programs;
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error(base::Sprintf("open %s: %s", path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::Error(base::Sprintf("read %s: %s", path, std::strerror(errno)));
  return text.str();
}

// Must run after RegisterPackages: replacing the global Buffer here leaves require("buffer") with
// the module object, while scripts see the class as the global.
base::Status DefineAliases(engine::Runtime& rt) {
  for (const auto& [alias, global] : kAliases) RETURN_IF_ERROR(rt.SetGlobal(alias, rt.GetGlobal(global)));
  // The buffer library's global is its module object; scripts want the class.
  engine::JsValue module = rt.GetGlobal("Buffer");
  if (!module.IsObject()) return base::Error("TypeError: the global Buffer is not an object");
  return rt.SetGlobal("Buffer", module.Get("Buffer"));
}

// A failure of the library itself: the engine's error as cause, and its text.
base::Error LibraryError(LibraryFailure::Kind kind, const base::Error& cause) {
  return base::Error(cause.message(), cause).WithDetail(std::make_shared<const LibraryFailure>(kind));
}

}  // namespace

std::string DefaultPackagesDir() {
  // A non-empty variable wins without a check that the directory exists; an empty one counts as
  // unset.
  if (const char* env = std::getenv(kPackagesDirEnv); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "packages";
  // Next to the program; programs built deeper in the build tree (tests,
  // benchmarks) find the one of the nearest directory above them.
  for (std::filesystem::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    std::filesystem::path candidate = dir / "packages";
    // Looks for the first library script, so a directory that merely happens to be called
    // "packages" does not end the search.
    if (std::filesystem::exists(candidate / kLibraries[0].file, ec)) return candidate.string();
    // The parent of the root is the root itself, so without this stop the loop would never end.
    if (dir == dir.root_path()) break;
  }
  // Nothing was found; Init's read error will then name the path beside the program.
  return (exe.parent_path() / "packages").string();
}

base::Status Init(const std::string& dir) {
  auto programs = std::make_shared<Programs>();
  // This runtime only checks syntax; no library script runs in it.
  ASSIGN_OR_RETURN(auto checker, engine::Runtime::New());
  for (const LibrarySpec& lib : kLibraries) {
    std::string path = dir + "/" + lib.file;
    auto text = ReadFile(path);
    if (!text.ok()) return base::Errorf("read %s err,%s", path, text.error());
    auto source = engine::Source::Make(*text, std::string("packages/") + lib.file);
    base::Status st = checker->CheckSyntax(*source);
    if (!st.ok()) return base::Errorf("compile %s err,%s", path, st.error());
    programs->push_back(std::move(source));
  }
  // Published only once every script has passed, so a failed Init leaves the earlier list in use.
  // A GetVm already under way keeps its old list alive through its own shared pointer.
  std::lock_guard<std::mutex> lock(g_mu);
  g_programs = std::move(programs);
  return base::Ok();
}

base::Result<std::unique_ptr<engine::Runtime>> GetVm() {
  ASSIGN_OR_RETURN(std::shared_ptr<const Programs> programs, CurrentPrograms());
  ASSIGN_OR_RETURN(std::unique_ptr<engine::Runtime> rt, engine::Runtime::New());
  // Declared after the runtime, so that on an early error return the lock is released before the
  // runtime is destroyed.
  engine::Runtime::Lock lock(*rt);
  RETURN_IF_ERROR(internal::EnableModules(*rt));

  base::Status st = rt->SetGlobal("_state", rt->MakeObject());
  if (!st.ok()) return LibraryError(LibraryFailure::Kind::kDefineState, st.error());

  // While these run, require knows only "console" and "util"; the libraries become available to it
  // below.
  for (const auto& program : *programs) {
    auto r = rt->Run(*program);
    if (!r.ok()) return LibraryError(LibraryFailure::Kind::kRunLibrary, r.error());
  }
  std::vector<std::pair<std::string, std::string>> packages;
  for (const LibrarySpec& lib : kLibraries) packages.emplace_back(lib.package, lib.global);
  RETURN_IF_ERROR(internal::RegisterPackages(*rt, packages));
  RETURN_IF_ERROR(DefineAliases(*rt));

  RETURN_IF_ERROR(rt->SetGlobal("apilib", ApiLib().MakeObject(*rt)));
  // This logger has no options and adds no context fields; log::SetVM in a callback replaces it.
  RETURN_IF_ERROR(rt->SetGlobal("logger", LogLib().MakeObject(*rt)));
  RETURN_IF_ERROR(AttachCrc(*rt));
  return rt;
}

base::Result<std::unique_ptr<engine::Runtime>> GetVmCallback(const Callback& cb) {
  ASSIGN_OR_RETURN(std::unique_ptr<engine::Runtime> rt, GetVm());
  // GetVm's lock is already released here, so the callback takes its own where it needs one.
  if (cb) RETURN_IF_ERROR(cb(*rt));
  return rt;
}

}  // namespace trel::scriptlib
