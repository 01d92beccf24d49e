/*
 * Gives a runtime its console output, its text formatting and its module lookup. Console methods
 * and util.format both build their text in FormatArgs, which renders values through Inspect, Json
 * and NumberText; the console then sends it to a file descriptor as a stamped line. Modules are
 * host values stored under the prefix "module:", which require reads at each call, so
 * EnableModules can run first and RegisterPackages can add names later.
 */
#include "scriptlib/modules.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>

#include "base/format.h"
#include "logger/logger.h"

namespace trel::scriptlib::internal {

namespace {

// Primitives become their plain string, functions a bracketed name, and other objects their JSON:
// {a: 1} gives {"a":1}. When JSON fails, the object's ordinary string conversion stands in.
std::string Inspect(engine::Runtime& rt, JSValueRef v) {
  JSContextRef ctx = rt.ctx();
  engine::JsValue value(rt, v);
  switch (JSValueGetType(ctx, v)) {
    // JavaScript throws when a symbol is converted to a string implicitly, so symbols get a fixed
    // text before ToString is reached.
    case kJSTypeSymbol:
      return "Symbol()";
    case kJSTypeObject:
      break;
    default:
      return value.ToString();
  }
  // Handled ahead of JSON, which has no form for a function.
  if (value.IsFunction()) {
    std::string name = value.Get("name").ToString();
    return name.empty() ? "[Function (anonymous)]" : "[Function: " + name + "]";
  }
  JSValueRef exc = nullptr;
  JSStringRef json = JSValueCreateJSONString(ctx, v, 0, &exc);
  if (json == nullptr || exc != nullptr) {
    if (json != nullptr) JSStringRelease(json);
    return value.ToString();  // cycles, BigInt members
  }
  std::string out = engine::FromJSString(json);
  JSStringRelease(json);
  return out;
}

std::string Json(engine::Runtime& rt, JSValueRef v) {
  JSValueRef exc = nullptr;
  JSStringRef json = JSValueCreateJSONString(rt.ctx(), v, 0, &exc);
  if (json == nullptr || exc != nullptr) {
    if (json != nullptr) JSStringRelease(json);
    return "[Circular]";
  }
  std::string out = engine::FromJSString(json);
  JSStringRelease(json);
  return out;
}

// Uses the engine's own number conversion, so 5 prints as "5" and not "5.000000", and a failed
// conversion prints as "NaN".
std::string NumberText(engine::Runtime& rt, double d) {
  return engine::JsValue(rt, JSValueMakeNumber(rt.ctx(), d)).ToString();
}

// One line, written with one system call so that lines of different
// threads do not interleave. Cut as a log line's value is: what a script
// prints may be what a device sent.
void WriteLine(int fd, std::string_view text) {
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  // The limit covers only the script's text; the stamp and the line break are outside it.
  base::AppendLimited(line, text, logger::kLogValueLimit);
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    // An interrupted write is tried again and a partial one continues with the rest. Other
    // failures drop what is left of the line, since printing has no way to report them.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

engine::NativeFunction ConsoleMethod(int fd) {
  return [fd](const engine::CallArgs& args) -> JSValueRef {
    WriteLine(fd, FormatArgs(args));
    return nullptr;
  };
}

}  // namespace

// The first argument is a format only when it is a string; `next` tracks the first argument not
// yet used. ("%s=%d", "a", 5, "x") uses "a" and 5 for the verbs and appends the rest, giving "a=5
// x". Without a format string, `next` stays at `first` and all arguments are simply joined.
std::string FormatArgs(const engine::CallArgs& args, size_t first) {
  engine::Runtime& rt = args.runtime();
  std::string out;
  size_t next = first;
  if (args.size() > first && JSValueIsString(rt.ctx(), args.raw(first))) {
    std::string fmt = engine::JsValue(rt, args.raw(first)).ToString();
    next = first + 1;
    for (size_t i = 0; i < fmt.size(); ++i) {
      char c = fmt[i];
      // A lone '%' at the very end has no verb and is copied as it is.
      if (c != '%' || i + 1 >= fmt.size()) {
        out += c;
        continue;
      }
      char verb = fmt[i + 1];
      if (verb == '%') {
        out += '%';
        ++i;
        continue;
      }
      // Only the '%' is copied here; the next round copies the letter. An unknown verb, or one
      // with no argument left, so stays visible: ("%d %d", 1) gives "1 %d".
      if (std::string_view("sdifjoOc").find(verb) == std::string_view::npos || next >= args.size()) {
        out += c;
        continue;
      }
      JSValueRef v = args.raw(next++);
      engine::JsValue value(rt, v);
      switch (verb) {
        case 's':
          out += JSValueIsObject(rt.ctx(), v) ? Inspect(rt, v) : value.ToString();
          break;
        case 'd':
          out += NumberText(rt, value.ToNumber());
          break;
        case 'i':
          // Cuts toward zero, so -3.7 gives -3.
          out += NumberText(rt, std::trunc(value.ToNumber()));
          break;
        case 'f':
          out += NumberText(rt, value.ToNumber());
          break;
        case 'j':
          out += Json(rt, v);
          break;
        case 'o':
        case 'O':
          out += Inspect(rt, v);
          break;
        // The argument is still used up, so the verbs after it keep their own arguments.
        case 'c':  // styles: accepted and dropped
          break;
      }
      ++i;
    }
  }
  for (size_t i = next; i < args.size(); ++i) {
    // No blank before the very first argument, but one after a format string even if that produced
    // no text.
    if (!out.empty() || i > first) out += ' ';
    out += Inspect(rt, args.raw(i));
  }
  return out;
}

base::Status EnableModules(engine::Runtime& rt) {
  engine::Runtime::Lock lock(rt);
  engine::JsValue console = rt.MakeObject();
  const std::pair<const char*, int> methods[] = {
      {"log", STDOUT_FILENO}, {"info", STDOUT_FILENO}, {"debug", STDOUT_FILENO},
      {"warn", STDERR_FILENO}, {"error", STDERR_FILENO}};
  for (const auto& [name, fd] : methods) RETURN_IF_ERROR(console.Set(name, rt.MakeFunction(name, ConsoleMethod(fd))));

  engine::JsValue util = rt.MakeObject();
  RETURN_IF_ERROR(util.Set("format", rt.MakeFunction("format", [](const engine::CallArgs& args) -> JSValueRef {
    return args.runtime().MakeString(FormatArgs(args)).ref();
  })));
  RETURN_IF_ERROR(util.Set("inspect", rt.MakeFunction("inspect", [](const engine::CallArgs& args) -> JSValueRef {
    return args.runtime().MakeString(Inspect(args.runtime(), args.raw(0))).ref();
  })));

  rt.SetHostValue("module:console", console.ref());
  rt.SetHostValue("module:util", util.ref());
  RETURN_IF_ERROR(rt.SetGlobal("console", console));
  return rt.SetGlobal("require", rt.MakeFunction("require", [](const engine::CallArgs& args) -> JSValueRef {
    std::string name = args.arg(0).ToString();
    // The prefix confines scripts to registered modules: other host values of the runtime cannot
    // be reached by name.
    engine::JsValue module = args.runtime().HostValue("module:" + name);
    if (module.missing()) {
      args.Throw(base::Sprintf("Invalid module '%s'", name));
      return nullptr;
    }
    return module.ref();
  }));
}

base::Status RegisterPackages(engine::Runtime& rt,
                              const std::vector<std::pair<std::string, std::string>>& packages) {
  engine::Runtime::Lock lock(rt);
  for (const auto& [name, global] : packages) {
    engine::JsValue v = rt.GetGlobal(global);
    // Stores the value the global has now; assigning the global later does not change what require
    // returns. A missing global is skipped, and requiring its package then throws.
    if (!v.missing()) rt.SetHostValue("module:" + name, v.ref());
  }
  return base::Ok();
}

}  // namespace trel::scriptlib::internal
