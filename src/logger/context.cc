/*
 * Carries log attributes in a base::Context and turns them into fields of a log record. The New
 * functions return a context with a value stored under a private key, the From functions read one
 * back as a copy, and AppendContextFields writes the values present, in a fixed order, to the end
 * of a record being built. Service and project come from the default logger's Syslog identity when
 * the context has none. Advice attached to an error by WithLogError travels with that error until
 * NewErrorContext unpacks it into the context.
 */
#include "logger/context.h"

#include "logger/logger.h"

namespace trel::logger {
namespace {

// Private keys: only this file can store or read them.
constexpr base::ContextKey kTraceIDKey{"logger.traceID"};
constexpr base::ContextKey kUserIDKey{"logger.userID"};
constexpr base::ContextKey kTagKey{"logger.tag"};
// The stack key holds a base::Error, the span key a SpanContext, the focus key a Focus, and the
// other keys a std::string. Store and read a key with the same type.
constexpr base::ContextKey kStackKey{"logger.stack"};
constexpr base::ContextKey kSpanKey{"logger.span"};
constexpr base::ContextKey kServiceKey{"logger.service"};
constexpr base::ContextKey kModuleKey{"logger.module"};
constexpr base::ContextKey kProjectKey{"logger.project"};
constexpr base::ContextKey kTableKey{"logger.table"};
constexpr base::ContextKey kGroupKey{"logger.group"};
constexpr base::ContextKey kSuggestKey{"logger.suggest"};
constexpr base::ContextKey kFocusKey{"logger.focus"};
constexpr base::ContextKey kTableDataKey{"logger.tableData"};
constexpr base::ContextKey kFlowKey{"logger.flow"};
constexpr base::ContextKey kDetailKey{"logger.detail"};

// Returns a view of the string the context holds, without a copy, so it must not outlive that
// string. A missing value and an empty one look the same to the caller.
std::string_view StringAt(const base::Context& ctx, const base::ContextKey& key) {
  const std::string* s = ctx.Value<std::string>(key);
  return s != nullptr ? std::string_view(*s) : std::string_view();
}

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& bytes) {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// Writes two lowercase digits per byte, high half first: 0x4f becomes "4f", and a 16-byte array
// becomes 32 characters.
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * N);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

}  // namespace

// Attaches the advice as a LogError detail and returns the resulting error; NewErrorContext finds
// it again with As<LogError>.
base::Error WithLogError(const base::Error& err, std::string suggest, Focus focus) {
  auto detail = std::make_shared<LogError>();
  detail->suggest = std::move(suggest);
  detail->focus = focus;
  return err.WithDetail(std::move(detail));
}

base::Context NewTableContext(const base::Context& ctx, std::string table) {
  return ctx.WithValue(kTableKey, std::move(table));
}
base::Context NewTableDataContext(const base::Context& ctx, std::string device) {
  return ctx.WithValue(kTableDataKey, std::move(device));
}
base::Context NewModuleContext(const base::Context& ctx, std::string module) {
  return ctx.WithValue(kModuleKey, std::move(module));
}
base::Context NewProjectContext(const base::Context& ctx, std::string project) {
  return ctx.WithValue(kProjectKey, std::move(project));
}
base::Context NewGroupContext(const base::Context& ctx, std::string group) {
  return ctx.WithValue(kGroupKey, std::move(group));
}
base::Context NewSuggestContext(const base::Context& ctx, std::string suggest) {
  return ctx.WithValue(kSuggestKey, std::move(suggest));
}
base::Context NewDetailContext(const base::Context& ctx, std::string detail) {
  return ctx.WithValue(kDetailKey, std::move(detail));
}
base::Context NewFocusContext(const base::Context& ctx, Focus focus) { return ctx.WithValue(kFocusKey, focus); }
base::Context NewTraceIDContext(const base::Context& ctx, std::string trace_id) {
  return ctx.WithValue(kTraceIDKey, std::move(trace_id));
}
base::Context NewUserIDContext(const base::Context& ctx, std::string user_id) {
  return ctx.WithValue(kUserIDKey, std::move(user_id));
}
base::Context NewTagContext(const base::Context& ctx, std::string tag) { return ctx.WithValue(kTagKey, std::move(tag)); }
base::Context NewFlowContext(const base::Context& ctx, std::string flow) {
  return ctx.WithValue(kFlowKey, std::move(flow));
}
base::Context NewServiceContext(const base::Context& ctx, std::string service) {
  return ctx.WithValue(kServiceKey, std::move(service));
}
base::Context NewStackContext(const base::Context& ctx, base::Error err) {
  return ctx.WithValue(kStackKey, std::move(err));
}
base::Context NewSpanContext(const base::Context& ctx, SpanContext span) { return ctx.WithValue(kSpanKey, span); }

// The three strings have the same type, so arguments in the wrong order still compile: table, then
// device (stored as tableData), then module.
base::Context NewTDMContext(const base::Context& ctx, std::string table, std::string device, std::string module) {
  return NewModuleContext(NewTableDataContext(NewTableContext(ctx, std::move(table)), std::move(device)),
                          std::move(module));
}

base::Context NewPMContext(const base::Context& ctx, std::string project, std::string module) {
  return NewModuleContext(NewProjectContext(ctx, std::move(project)), std::move(module));
}

// A null err gives back ctx as it is, so callers can pass an optional error without a check. The
// message becomes the detail; suggest and focus are set just when the error carries a LogError,
// and then even if they are empty or 0.
base::Context NewErrorContext(const base::Context& ctx, const base::Error* err) {
  if (err == nullptr) return ctx;
  base::Context out = NewDetailContext(ctx, err->message());
  if (const LogError* advice = err->As<LogError>()) {
    out = NewFocusContext(NewSuggestContext(out, advice->suggest), advice->focus);
  }
  return out;
}

std::string FromTraceIDContext(const base::Context& ctx) { return std::string(StringAt(ctx, kTraceIDKey)); }
std::string FromUserIDContext(const base::Context& ctx) { return std::string(StringAt(ctx, kUserIDKey)); }
std::string FromTagContext(const base::Context& ctx) { return std::string(StringAt(ctx, kTagKey)); }
std::string FromModuleContext(const base::Context& ctx) { return std::string(StringAt(ctx, kModuleKey)); }
std::string FromTableContext(const base::Context& ctx) { return std::string(StringAt(ctx, kTableKey)); }
std::string FromGroupContext(const base::Context& ctx) { return std::string(StringAt(ctx, kGroupKey)); }
std::string FromSuggestContext(const base::Context& ctx) { return std::string(StringAt(ctx, kSuggestKey)); }
std::string FromTableDataContext(const base::Context& ctx) { return std::string(StringAt(ctx, kTableDataKey)); }
std::string FromFlowContext(const base::Context& ctx) { return std::string(StringAt(ctx, kFlowKey)); }
std::string FromDetailContext(const base::Context& ctx) { return std::string(StringAt(ctx, kDetailKey)); }

// A service stored as an empty string counts as set and is returned as such, without the fallback.
// The fallback is returned as a copy, because the pointer from DefaultCore is released at the end
// of the statement.
std::string FromServiceContext(const base::Context& ctx) {
  if (const std::string* s = ctx.Value<std::string>(kServiceKey)) return *s;
  return internal::DefaultCore()->syslog.service_name;
}

std::string FromProjectContext(const base::Context& ctx) {
  if (const std::string* s = ctx.Value<std::string>(kProjectKey)) return *s;
  return internal::DefaultCore()->syslog.project_id;
}

// Gives 0 both when no focus is stored and when 0 is; AppendContextFields leaves the field out in
// both cases.
Focus FromFocusContext(const base::Context& ctx) {
  const Focus* f = ctx.Value<Focus>(kFocusKey);
  return f != nullptr ? *f : 0;
}

std::optional<base::Error> FromStackContext(const base::Context& ctx) {
  const base::Error* e = ctx.Value<base::Error>(kStackKey);
  if (e == nullptr) return std::nullopt;
  return *e;
}

SpanContext FromSpanContext(const base::Context& ctx) {
  const SpanContext* s = ctx.Value<SpanContext>(kSpanKey);
  return s != nullptr ? *s : SpanContext{};
}

namespace internal {

// Appends to out without clearing it. The order of the calls below is the order of the fields in
// the record.
void AppendContextFields(std::string& out, Layout layout, const base::Context& ctx) {
  // Shared by the calls of add to hold shortened text. It is cleared before each use, and the
  // value pointing into it is written before add returns.
  std::string cut;
  auto add = [&](std::string_view key, std::string_view value) {
    if (value.empty()) return;
    // The size is in bytes and is checked before AppendString; a value of exactly kLogTextLimit
    // bytes is kept whole.
    if (value.size() > kLogTextLimit) {
      cut.clear();
      base::AppendLimited(cut, value, kLogTextLimit);
      value = cut;
    }
    AppendKey(out, layout, key);
    AppendString(out, layout, value);
  };
  add("trace_id", StringAt(ctx, kTraceIDKey));
  add("user_id", StringAt(ctx, kUserIDKey));
  add("tag", StringAt(ctx, kTagKey));
  // The temporary text from Verbose, like that from Hex below, lives until the call of add ends,
  // which is long enough for the view.
  if (const base::Error* stack = ctx.Value<base::Error>(kStackKey)) add("stack", stack->Verbose());
  // traceId and spanId come from the span and are independent of trace_id above, so a record can
  // hold both. An all-zero id means there is none and is left out.
  if (const SpanContext* span = ctx.Value<SpanContext>(kSpanKey)) {
    if (!AllZero(span->trace_id)) add("traceId", Hex(span->trace_id));
    if (!AllZero(span->span_id)) add("spanId", Hex(span->span_id));
  }

  // Service and project fall back to the default logger's identity.
  std::shared_ptr<const Core> fallback;
  auto with_fallback = [&](const base::ContextKey& key, std::string Syslog::*field) -> std::string_view {
    // An empty string in the context is returned too: it suppresses the fallback, and add then
    // drops the field.
    if (const std::string* s = ctx.Value<std::string>(key)) return *s;
    if (fallback == nullptr) fallback = DefaultCore();
    return fallback->syslog.*field;
  };
  std::string_view service = with_fallback(kServiceKey, &Syslog::service_name);
  // logType marks a record that has a service, so the two fields appear together or not at all;
  // projectId does not depend on them.
  if (!service.empty()) {
    add("logType", "__syslog__");
    add("service", service);
  }
  add("module", StringAt(ctx, kModuleKey));
  add("projectId", with_fallback(kProjectKey, &Syslog::project_id));
  add("table", StringAt(ctx, kTableKey));
  add("group", StringAt(ctx, kGroupKey));
  add("suggest", StringAt(ctx, kSuggestKey));
  // Does not go through add, since the value is written as a bare number and 0 stands for no
  // focus.
  if (const Focus* focus = ctx.Value<Focus>(kFocusKey); focus != nullptr && *focus > 0) {
    AppendKey(out, layout, "focus");
    base::AppendInt(out, *focus);
  }
  add("tableData", StringAt(ctx, kTableDataKey));
  add("flow", StringAt(ctx, kFlowKey));
  add("detail", StringAt(ctx, kDetailKey));
}

}  // namespace internal
}  // namespace trel::logger
