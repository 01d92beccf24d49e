// Log attributes carried by a base::Context.
//
// Components put the platform ids of an operation (table, device, module,
// project, group ...) into the context they pass down; every record written
// through that context (Logger::WithContext, the *Context writers) carries
// them as attributes, in a fixed order:
//
//   trace_id user_id tag stack traceId spanId logType service module
//   projectId table group suggest focus tableData flow detail
//
//   base::Context c = logger::NewTDMContext(ctx, table_id, device_id, "执行指令");
//   logger::ErrorContext(c, "执行指令: 设备表=%s,设备=%s. %+v", table_id, device_id, err);
//
// Each builder returns a new context and leaves the parent unchanged. Each
// key has its own private identity; a value of another type under a key
// counts as absent. All functions are thread-safe and never block.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace trel::logger {

// A marker for whoever reads the log; written under "focus" when > 0.
using Focus = int64_t;

// An error detail carrying advice for the log (attach with
// base::Error::WithDetail; the error's own message stays its text).
struct LogError : base::ErrorDetail {
  std::string suggest;
  Focus focus = 0;
};

// `err` carrying a LogError with the given advice.
base::Error WithLogError(const base::Error& err, std::string suggest, Focus focus);

// The identifiers of the tracing span an operation runs in (W3C trace
// context); all zero when there is none.
struct SpanContext {
  std::array<uint8_t, 16> trace_id{};
  std::array<uint8_t, 8> span_id{};
};

base::Context NewTableContext(const base::Context& ctx, std::string table);
base::Context NewTableDataContext(const base::Context& ctx, std::string device);
base::Context NewModuleContext(const base::Context& ctx, std::string module);
base::Context NewProjectContext(const base::Context& ctx, std::string project);
base::Context NewGroupContext(const base::Context& ctx, std::string group);
base::Context NewSuggestContext(const base::Context& ctx, std::string suggest);
base::Context NewDetailContext(const base::Context& ctx, std::string detail);
base::Context NewFocusContext(const base::Context& ctx, Focus focus);
base::Context NewTraceIDContext(const base::Context& ctx, std::string trace_id);
base::Context NewUserIDContext(const base::Context& ctx, std::string user_id);
base::Context NewTagContext(const base::Context& ctx, std::string tag);
base::Context NewFlowContext(const base::Context& ctx, std::string flow);
base::Context NewServiceContext(const base::Context& ctx, std::string service);
base::Context NewStackContext(const base::Context& ctx, base::Error err);
base::Context NewSpanContext(const base::Context& ctx, SpanContext span);
// Table under the table key, then device under the table-data key, then
// module under the module key.
base::Context NewTDMContext(const base::Context& ctx, std::string table, std::string device, std::string module);
// Project, then module.
base::Context NewPMContext(const base::Context& ctx, std::string project, std::string module);
// nullptr: `ctx` unchanged. Otherwise the error's message under the detail
// key and, when the error (or one it wraps) carries a LogError, its suggest
// and focus.
base::Context NewErrorContext(const base::Context& ctx, const base::Error* err);

// Readers: the string under the key, or "".
std::string FromTraceIDContext(const base::Context& ctx);
std::string FromUserIDContext(const base::Context& ctx);
std::string FromTagContext(const base::Context& ctx);
std::string FromModuleContext(const base::Context& ctx);
std::string FromTableContext(const base::Context& ctx);
std::string FromGroupContext(const base::Context& ctx);
std::string FromSuggestContext(const base::Context& ctx);
std::string FromTableDataContext(const base::Context& ctx);
std::string FromFlowContext(const base::Context& ctx);
std::string FromDetailContext(const base::Context& ctx);
// The string under the key when it holds one (even ""), else the default
// logger's Syslog ServiceName / ProjectId.
std::string FromServiceContext(const base::Context& ctx);
std::string FromProjectContext(const base::Context& ctx);
// The focus under the key, else 0.
Focus FromFocusContext(const base::Context& ctx);
// The error under the key, else none.
std::optional<base::Error> FromStackContext(const base::Context& ctx);
// The span under the key, else all zero.
SpanContext FromSpanContext(const base::Context& ctx);

}  // namespace trel::logger
