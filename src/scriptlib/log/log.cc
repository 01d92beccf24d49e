/*
 * Turns a script's logger calls into records of the process's default logger. Building a Log folds
 * its options into one context; MakeObject gives a copy of that context to the script functions,
 * and each call passes through Write, which checks the level, joins the arguments into one text
 * and logs it. SetVM does all of this for a runtime and keeps no Log afterwards.
 */
#include "scriptlib/log/log.h"

#include <memory>

#include "logger/context.h"
#include "logger/logger.h"

namespace trel::scriptlib::log {

Option SetGroup(std::string group) {
  return [group = std::move(group)](Options& o) { o.group = group; };
}
Option SetModule(std::string module) {
  return [module = std::move(module)](Options& o) { o.module = module; };
}
Option SetKey(std::string key) {
  return [key = std::move(key)](Options& o) { o.key = key; };
}

// Each step wraps the context made so far. An empty option adds no field, so with only the key set
// the records carry the table and nothing else.
Log::Log(Options options) : options_(std::move(options)) {
  base::Context ctx;
  if (!options_.key.empty()) ctx = logger::NewTableContext(ctx, options_.key);
  if (!options_.group.empty()) ctx = logger::NewGroupContext(ctx, options_.group);
  if (!options_.module.empty()) ctx = logger::NewModuleContext(ctx, options_.module);
  if (!options_.project.empty()) ctx = logger::NewProjectContext(ctx, options_.project);
  ctx_ = std::move(ctx);
}

namespace {

enum class Level { kDebug, kInfo, kWarn, kError };

logger::LogLevel ToLogLevel(Level level) {
  switch (level) {
    case Level::kDebug: return logger::kDebugLevel;
    case Level::kInfo: return logger::kInfoLevel;
    case Level::kWarn: return logger::kWarnLevel;
    case Level::kError: return logger::kErrorLevel;
  }
  return logger::kInfoLevel;
}

void Write(const base::Context& ctx, Level level, const engine::CallArgs& args) {
  logger::Logger out = logger::Default();
  // Converting the arguments costs more than the level check.
  if (!out.IsLevelEnabled(ToLogLevel(level))) return;
  std::string msg;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) msg += ' ';
    base::FormatValue(msg, args.arg(i).ToHost(), base::FormatSpec{});
  }
  out = out.WithContext(ctx);
  // The text is passed as an argument to "%s", so a percent sign logged by a script is not read as
  // a format.
  switch (level) {
    case Level::kDebug: out.Debugf("%s", msg); break;
    case Level::kInfo: out.Infof("%s", msg); break;
    case Level::kWarn: out.Warnf("%s", msg); break;
    case Level::kError: out.Errorf("%s", msg); break;
  }
}

}  // namespace

engine::JsValue Log::MakeObject(engine::Runtime& rt) const {
  engine::Runtime::Lock lock(rt);
  // The functions share ownership of this copy, so they go on working after the Log is destroyed,
  // as SetVM needs.
  auto ctx = std::make_shared<const base::Context>(ctx_);
  engine::JsValue obj = rt.MakeObject();
  const std::pair<const char*, Level> methods[] = {
      {"Debug", Level::kDebug}, {"Info", Level::kInfo}, {"Warn", Level::kWarn}, {"Error", Level::kError}};
  for (const auto& [name, level] : methods) {
    (void)obj.Set(name, rt.MakeFunction(name, [ctx, level = level](const engine::CallArgs& args) -> JSValueRef {
      Write(*ctx, level, args);
      return nullptr;
    }));
  }
  return obj;
}

base::Status SetVM(engine::Runtime& rt, std::initializer_list<Option> options) {
  Options o;
  // Applied in order: when two options set the same field, the later one wins.
  for (const Option& set : options) set(o);
  Log log(std::move(o));
  return rt.SetGlobal("logger", log.MakeObject(rt));
}

}  // namespace trel::scriptlib::log
