// The structured logger.
//
// Every record is one line: a time, a level, a message and the attributes
// bound to the logger, as JSON or as key=value text (see logger/layout.h).
// The process has one default logger, set up once by InitLogger from the
// "log" configuration section; components derive loggers from it:
//
//   logger::InitLogger(cfg);
//   logger::Logger log = logger::Default().WithContext(ctx).WithField("route", path);
//   log.Infof("注册路由: 设备表=%s", table);
//   if (log.IsLevelEnabled(logger::kDebugLevel)) log.Debugf("%+v", big_record);
//
// A Logger is a small value: copying or deriving one is cheap, the parent is
// never changed, and all loggers derived from one another share the output
// and the level cell, so SetLevel on any of them reaches all of them.
// Everything here is thread-safe. Writing blocks only for the output's
// write; a disabled level costs one atomic load (messages are not formatted).
// Logging never reports failures: a record that cannot be written is lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/format.h"
#include "base/value.h"
#include "logger/config.h"
#include "logger/context.h"
#include "logger/layout.h"
#include "logger/sink.h"

namespace trel::logger {

// Every text in a log line's arguments (a string, an error, a byte string,
// also inside lists, maps and records) is cut at kLogTextLimit bytes, and
// every argument as a whole at kLogValueLimit, each followed by
// "...(共 N 字节)" with its full length (base::SprintfLimited); so are the
// attributes a context carries. No value from outside makes a line grow
// with it.
inline constexpr std::size_t kLogTextLimit = 4096;
inline constexpr std::size_t kLogValueLimit = 16384;

class Logger;

namespace internal {

// Maps a configured LogLevel: 0-2 ERROR, 3 WARN, 4 INFO, 5 DEBUG, else INFO.
Level GetLevel(LogLevel level);

// What the loggers of one InitLogger (or NewLogger) share.
struct Core {
  std::atomic<int32_t> level{0};
  bool fixed_level = false;  // the built-in default stays at INFO
  Layout layout = Layout::kText;
  Syslog syslog;
  std::shared_ptr<Sink> sink;
};

// Appends the attributes a context carries, in their fixed order.
void AppendContextFields(std::string& out, Layout layout, const base::Context& ctx);
// Whether the current default logger writes records of `level`.
bool DefaultEnabled(Level level);
// The shared part of the current default logger.
std::shared_ptr<const Core> DefaultCore();
// A logger writing through `core` with no bound attributes.
Logger MakeLogger(std::shared_ptr<Core> core);

}  // namespace internal

class Logger {
 public:
  // A copy of the current default logger.
  Logger();

  // Binds the attributes the context carries.
  Logger WithContext(const base::Context& ctx) const;
  // Binds alternating keys and values: WithField("route", path, "port", 8080).
  template <class... KV>
  Logger WithField(const KV&... key_values) const {
    std::string attrs = *attrs_;
    internal::AppendPairs(attrs, core_->layout, key_values...);
    return Logger(core_, std::make_shared<const std::string>(std::move(attrs)));
  }
  // Binds "data" with the JSON form of `data`.
  Logger NewData(base::Value data) const;

  // printf-style messages (base::Sprintf verbs).
  template <class... A>
  void Debugf(std::string_view fmt, const A&... args) const { Logf(internal::Level::kDebug, nullptr, fmt, args...); }
  template <class... A>
  void Infof(std::string_view fmt, const A&... args) const { Logf(internal::Level::kInfo, nullptr, fmt, args...); }
  template <class... A>
  void Printf(std::string_view fmt, const A&... args) const { Logf(internal::Level::kInfo, nullptr, fmt, args...); }
  template <class... A>
  void Warnf(std::string_view fmt, const A&... args) const { Logf(internal::Level::kWarn, nullptr, fmt, args...); }
  template <class... A>
  void Errorf(std::string_view fmt, const A&... args) const { Logf(internal::Level::kError, nullptr, fmt, args...); }
  // Writes at ERROR, then ends the process with status 1.
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view fmt, const A&... args) const {
    Emit(internal::Level::kError, base::Sprintf(fmt, args...), nullptr);
    Exit();
  }

  // The operands' default text forms joined by single blanks.
  template <class... A>
  void Debugln(const A&... operands) const { Logln(internal::Level::kDebug, operands...); }
  template <class... A>
  void Infoln(const A&... operands) const { Logln(internal::Level::kInfo, operands...); }
  template <class... A>
  void Println(const A&... operands) const { Logln(internal::Level::kInfo, operands...); }
  template <class... A>
  void Warnln(const A&... operands) const { Logln(internal::Level::kWarn, operands...); }
  template <class... A>
  void Errorln(const A&... operands) const { Logln(internal::Level::kError, operands...); }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... operands) const {
    Emit(internal::Level::kError, JoinOperands(operands...), nullptr);
    Exit();
  }

  // As Debugf and friends, with the context's attributes added to this one
  // record (after the bound ones).
  template <class... A>
  void DebugContext(const base::Context& ctx, std::string_view fmt, const A&... args) const {
    Logf(internal::Level::kDebug, &ctx, fmt, args...);
  }
  template <class... A>
  void InfoContext(const base::Context& ctx, std::string_view fmt, const A&... args) const {
    Logf(internal::Level::kInfo, &ctx, fmt, args...);
  }
  template <class... A>
  void WarnContext(const base::Context& ctx, std::string_view fmt, const A&... args) const {
    Logf(internal::Level::kWarn, &ctx, fmt, args...);
  }
  template <class... A>
  void ErrorContext(const base::Context& ctx, std::string_view fmt, const A&... args) const {
    Logf(internal::Level::kError, &ctx, fmt, args...);
  }

  // Sets the threshold shared by every logger derived alongside this one.
  void SetLevel(LogLevel level) const;
  // Whether a record of `level` would be written now.
  bool IsLevelEnabled(LogLevel level) const { return Enabled(internal::GetLevel(level)); }

 private:
  friend class LogCapture;
  friend Logger internal::MakeLogger(std::shared_ptr<internal::Core> core);
  friend bool internal::DefaultEnabled(internal::Level level);
  friend std::shared_ptr<const internal::Core> internal::DefaultCore();

  Logger(std::shared_ptr<internal::Core> core, std::shared_ptr<const std::string> attrs)
      : core_(std::move(core)), attrs_(std::move(attrs)) {}

  bool Enabled(internal::Level level) const {
    return static_cast<int32_t>(level) >= core_->level.load(std::memory_order_relaxed);
  }
  template <class... A>
  void Logf(internal::Level level, const base::Context* ctx, std::string_view fmt, const A&... args) const {
    if (!Enabled(level)) return;
    Emit(level, base::SprintfLimited(kLogTextLimit, kLogValueLimit, fmt, args...), ctx);
  }
  template <class... A>
  void Logln(internal::Level level, const A&... operands) const {
    if (!Enabled(level)) return;
    Emit(level, JoinOperands(operands...), nullptr);
  }
  template <class... A>
  static std::string JoinOperands(const A&... operands) {
    std::string msg;
    if constexpr (sizeof...(A) > 0) {
      bool first = true;
      auto one = [&](const auto& op) {
        if (!first) msg += ' ';
        first = false;
        const std::size_t from = msg.size();
        base::FormatValue(msg, op, base::FormatSpec{.limit = kLogTextLimit});
        base::CutFrom(msg, from, kLogValueLimit);
      };
      (one(operands), ...);
    }
    return msg;
  }
  // Lays out and writes one record, whatever the threshold.
  void Emit(internal::Level level, std::string_view msg, const base::Context* ctx) const;
  [[noreturn]] static void Exit();

  std::shared_ptr<internal::Core> core_;
  std::shared_ptr<const std::string> attrs_;  // bound attributes, already laid out
};

// Builds the logger the configuration describes without making it the
// default: output by cfg.output (or `sink` when given), layout by cfg.format,
// threshold by cfg.level, a new level cell.
Logger NewLogger(const Config& cfg, std::shared_ptr<Sink> sink = nullptr);

// Makes NewLogger(cfg) the default logger. Loggers derived from the previous
// default keep writing where they did.
void InitLogger(const Config& cfg);

// The current default logger. Before InitLogger: text records on standard
// error at INFO, a threshold SetLevel does not change.
Logger Default();

namespace internal {
// Makes `next` the default logger; returns the one it replaces.
Logger ExchangeDefault(Logger next);
}  // namespace internal

// On the default logger.
void SetLevel(LogLevel level);
bool IsLevelEnabled(LogLevel level);
Logger WithContext(const base::Context& ctx);

template <class... A>
void Debugf(std::string_view fmt, const A&... args) {
  if (internal::DefaultEnabled(internal::Level::kDebug)) Default().Debugf(fmt, args...);
}
template <class... A>
void Infof(std::string_view fmt, const A&... args) {
  if (internal::DefaultEnabled(internal::Level::kInfo)) Default().Infof(fmt, args...);
}
template <class... A>
void Printf(std::string_view fmt, const A&... args) {
  if (internal::DefaultEnabled(internal::Level::kInfo)) Default().Printf(fmt, args...);
}
template <class... A>
void Warnf(std::string_view fmt, const A&... args) {
  if (internal::DefaultEnabled(internal::Level::kWarn)) Default().Warnf(fmt, args...);
}
template <class... A>
void Errorf(std::string_view fmt, const A&... args) {
  if (internal::DefaultEnabled(internal::Level::kError)) Default().Errorf(fmt, args...);
}
template <class... A>
[[noreturn]] void Fatalf(std::string_view fmt, const A&... args) {
  Default().Fatalf(fmt, args...);
}
template <class... A>
void Debugln(const A&... operands) {
  if (internal::DefaultEnabled(internal::Level::kDebug)) Default().Debugln(operands...);
}
template <class... A>
void Infoln(const A&... operands) {
  if (internal::DefaultEnabled(internal::Level::kInfo)) Default().Infoln(operands...);
}
template <class... A>
void Warnln(const A&... operands) {
  if (internal::DefaultEnabled(internal::Level::kWarn)) Default().Warnln(operands...);
}
template <class... A>
void Errorln(const A&... operands) {
  if (internal::DefaultEnabled(internal::Level::kError)) Default().Errorln(operands...);
}
template <class... A>
[[noreturn]] void Fatalln(const A&... operands) {
  Default().Fatalln(operands...);
}
template <class... A>
void DebugContext(const base::Context& ctx, std::string_view fmt, const A&... args) {
  if (internal::DefaultEnabled(internal::Level::kDebug)) Default().DebugContext(ctx, fmt, args...);
}
template <class... A>
void InfoContext(const base::Context& ctx, std::string_view fmt, const A&... args) {
  if (internal::DefaultEnabled(internal::Level::kInfo)) Default().InfoContext(ctx, fmt, args...);
}
template <class... A>
void WarnContext(const base::Context& ctx, std::string_view fmt, const A&... args) {
  if (internal::DefaultEnabled(internal::Level::kWarn)) Default().WarnContext(ctx, fmt, args...);
}
template <class... A>
void ErrorContext(const base::Context& ctx, std::string_view fmt, const A&... args) {
  if (internal::DefaultEnabled(internal::Level::kError)) Default().ErrorContext(ctx, fmt, args...);
}

}  // namespace trel::logger
