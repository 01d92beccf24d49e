// The `logger` object of script runtimes: Debug, Info, Warn and Error write
// into the driver's structured log.
//
//   RETURN_IF_ERROR(log::SetVM(rt, {log::SetGroup(group), log::SetModule("请求处理脚本"),
//                                   log::SetKey(table)}));
//   // script: logger.Info("reading", 1, {a: 2})  ->  INFO "reading 1 map[a:2]"
//
// Each record carries the options as context fields (table = Key, group,
// module, project). The message is the arguments in their host form's
// default text, separated by single blanks. A Log is immutable; its
// methods run on the thread of the runtime that calls them.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "scriptlib/engine/runtime.h"

namespace trel::scriptlib::log {

struct Options {
  std::string project;
  std::string module;
  std::string group;
  std::string key;  // the table id
};

// Sets one field of Options.
using Option = std::function<void(Options&)>;
Option SetGroup(std::string group);
Option SetModule(std::string module);
Option SetKey(std::string key);

class Log {
 public:
  Log() = default;
  explicit Log(Options options);

  const Options& options() const { return options_; }
  // The logging context the options describe.
  const base::Context& context() const { return ctx_; }

  // A script object with the methods Debug, Info, Warn and Error, made in
  // `rt`; it keeps a copy of this Log.
  engine::JsValue MakeObject(engine::Runtime& rt) const;

 private:
  Options options_;
  base::Context ctx_;
};

// Defines the global `logger` of `rt` as a Log built from the options,
// replacing any earlier one. The error is the engine's, when the
// assignment fails.
base::Status SetVM(engine::Runtime& rt, std::initializer_list<Option> options);

}  // namespace trel::scriptlib::log
