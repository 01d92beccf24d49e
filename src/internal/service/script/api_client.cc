/*
 * Gives scripts four work-table operations as native functions that answer with plain result
 * objects. AttachToRuntime builds a short-lived ApiClient whose Attach puts one closure per
 * operation on a target object; the closures share one immutable State, so they keep working after
 * the ApiClient is gone. Each operation checks its arguments in order, converts script values to
 * host values, gives up its execution slot, calls the platform client and turns the outcome into a
 * result object. An argument that fails its check ends the operation before the platform is
 * called.
 */
#include "internal/service/script/api_client.h"

#include <cctype>
#include <vector>

#include "apiclient/client.h"
#include "base/format.h"
#include "base/text.h"
#include "base/value.h"
#include "json/writer.h"
#include "logger/context.h"
#include "logger/logger.h"
#include "scriptlib/engine/slots.h"

namespace trel::internal::service::script {

struct ApiClient::State {
  base::Context logger_ctx;
  std::string project_id;
  std::shared_ptr<apiclient::Client> api_client;
};

namespace {

using State = ApiClient::State;

// The table id: its string form trimmed; missing, undefined and null count
// as empty (a table named "undefined" is never what the script meant).
std::string TableId(const engine::JsValue& v) {
  // Without this test undefined would become the non-empty text "undefined" and pass the callers'
  // check for an empty id.
  if (v.IsNullish()) return "";
  return std::string(base::TrimSpace(v.ToString()));
}

// The record id: empty when invalid (missing, undefined, null, NaN) or blank.
std::string RecordId(const engine::JsValue& v) {
  // NaN has to be caught before ToString, which would turn it into the usable-looking id "NaN".
  if (!v.IsValid()) return "";
  return std::string(base::TrimSpace(v.ToString()));
}

logger::Logger Log(const State& s) { return logger::Logger().WithContext(s.logger_ctx); }

// A fresh background context: nothing of the script's own call is handed on, so a time limit on
// the request has to come from the client.
base::Context CallContext() { return base::Context::Background(); }

// Result objects.
JSValueRef Success(engine::Runtime& rt, const base::Value* data) {
  engine::JsValue o = rt.MakeObject();
  (void)o.Set("success", rt.MakeBool(true));
  (void)o.Set("message", rt.MakeString("OK"));
  // A null pointer leaves the "data" member out altogether, as Update and Delete want; a pointer
  // to a null value would still create the member.
  if (data != nullptr) (void)o.Set("data", rt.FromHost(*data));
  return o.ref();
}

JSValueRef Failure(engine::Runtime& rt, std::string_view message) {
  engine::JsValue o = rt.MakeObject();
  (void)o.Set("success", rt.MakeBool(false));
  (void)o.Set("message", rt.MakeString(message));
  return o.ref();
}

// Here "message" holds an Error object, while Failure puts a string there. A script reads the text
// of a failed platform call as message.message.
JSValueRef CallError(engine::Runtime& rt, const base::Error& err) {
  engine::JsValue o = rt.MakeObject();
  (void)o.Set("success", rt.MakeBool(false));
  (void)o.Set("message", rt.MakeError(err.message()));
  return o.ref();
}

// The answer's "error" member as {success:false, code, message}.
JSValueRef PlatformError(engine::Runtime& rt, const base::Value& member) {
  engine::JsValue o = rt.MakeObject();
  (void)o.Set("success", rt.MakeBool(false));
  // A map supplies "code" and "message", and either one that is absent is set to null, so both
  // members exist in the result. An "error" of any other kind has no "code": its JSON text becomes
  // the message, so the string busy arrives with its JSON quotes around it.
  if (const auto* m = member.map()) {
    auto field = [&](const char* name) {
      auto it = m->find(name);
      return it == m->end() ? rt.Null() : rt.FromHost(it->second);
    };
    (void)o.Set("code", field("code"));
    (void)o.Set("message", field("message"));
    return o.ref();
  }
  auto text = json::Marshal(member);
  (void)o.Set("message", rt.MakeString(text.ok() ? *text : "未知错误, 请查看控制台日志"));
  return o.ref();
}

// Stands in for the platform's own error when there is no client, so that this case takes the same
// log and CallError path as a failed call.
base::Error NoClient() { return errors::NewMsg("客户端是空"); }

JSValueRef Query(const State& s, const engine::CallArgs& args) {
  engine::Runtime& rt = args.runtime();
  std::string table = TableId(args.arg(0));
  if (table.empty()) {
    Log(s).Errorf("查询数据表数据: 数据表标识不能为空");
    return Failure(rt, "数据表标识不能为空");
  }
  engine::JsValue query = args.arg(1);
  if (!query.IsValid()) {
    Log(s).Errorf("查询数据表数据: 查询条件不能为空");
    return Failure(rt, "查询条件不能为空");
  }
  // Converted before the object check because the log lines of the refusals below print the host
  // form.
  base::Value host = query.ToHost();
  if (!query.IsObject()) {
    Log(s).Errorf("查询数据表数据: 查询条件格式不正确, 必须为 JSON 对象, %+v", host);
    return Failure(rt, "查询条件格式不正确, 必须为 JSON 对象");
  }
  // Being an object for the engine is not enough: the host form must be a map too, since the
  // emptiness check and the request rely on it.
  if (host.map() == nullptr) {
    Log(s).Errorf("查询数据表数据: 查询条件不是有效 map 对象, %+v", host);
    return Failure(rt, "查询条件不是有效对象");
  }
  // An empty object is refused, so a query without any condition does not reach the platform.
  if (host.map()->empty()) {
    Log(s).Errorf("查询数据表数据: 查询条件不能为空");
    return Failure(rt, "查询条件不能为空");
  }
  Log(s).Infof("查询数据表数据: 数据表=%s,查询条件=%+v", table, host);
  std::vector<base::Value::Map> rows;
  // Declared after the argument checks, so the early returns above never give up the slot.
  engine::ExecutionSlots::Yield away;  // the platform call may take seconds
  // The rows come back through the out parameter; the number in the result is used only for its ok
  // or error state.
  base::Result<int64_t> r = s.api_client ? s.api_client->QueryTableData(CallContext(), s.project_id, table, host, &rows)
                                         : base::Result<int64_t>(NoClient());
  if (!r.ok()) {
    Log(s).Errorf("查询数据表数据: 数据表=%s,查询条件=%+v. %+v", table, host, r.error());
    return CallError(rt, r.error());
  }
  base::Value::List list;
  list.reserve(rows.size());
  // Moves each record out of rows, which must not be read afterwards. With no matching records the
  // list stays empty and the script gets data: [] with success true.
  for (auto& row : rows) list.emplace_back(std::move(row));
  base::Value data(std::move(list));
  Log(s).Infof("查询数据表数据: 数据表=%s,查询条件=%+v. 查询结果为 %+v", table, host, data);
  return Success(rt, &data);
}

JSValueRef Save(const State& s, const engine::CallArgs& args) {
  engine::Runtime& rt = args.runtime();
  std::string table = TableId(args.arg(0));
  if (table.empty()) {
    Log(s).Errorf("新增数据表记录: 数据表标识不能为空");
    return Failure(rt, "数据表标识不能为空");
  }
  engine::JsValue row = args.arg(1);
  if (!row.IsValid()) {
    Log(s).Errorf("新增数据表记录: 记录信息不能为空");
    return Failure(rt, "记录信息不能为空");
  }
  base::Value host = row.ToHost();
  // Being an object is the only demand on the row. Query's further checks are absent here, so an
  // empty object is passed on to the platform.
  if (!row.IsObject()) {
    Log(s).Errorf("新增数据表记录: 记录信息格式不正确, 必须为 JSON 对象, %+v", host);
    return Failure(rt, "记录信息格式不正确, 必须为 JSON 对象");
  }
  Log(s).Infof("新增数据表记录: 数据表=%s. %+v", table, host);
  base::Value::Map answer;
  engine::ExecutionSlots::Yield away;  // the platform call may take seconds
  base::Status st = s.api_client ? s.api_client->CreateTableData(CallContext(), s.project_id, table, host, &answer)
                                 : base::Status(NoClient());
  if (!st.ok()) {
    Log(s).Errorf("新增数据表记录: 数据表=%s. 新增数据失败, 记录数据 %+v, %+v", table, host, st.error());
    return CallError(rt, st.error());
  }
  Log(s).Infof("新增数据表记录: 数据表=%s. 记录数据 %+v, 响应结果为 %+v", table, host, answer);
  // The new id is the point of the call, so an answer without it counts as a failure. The platform
  // call itself has succeeded by then, so a script cannot take this failure as proof that nothing
  // was stored.
  auto it = answer.find("InsertedID");
  if (it == answer.end()) {
    Log(s).Errorf("新增数据表记录: 数据表=%s. 未从返回结果中找到 InsertedID 字段, %+v", table, answer);
    return Failure(rt, "未从返回结果中找到 InsertedID 字段");
  }
  // The pointer leads into answer, which lives until the function returns; Success converts the
  // value before that.
  return Success(rt, &it->second);
}

JSValueRef Update(const State& s, const engine::CallArgs& args) {
  engine::Runtime& rt = args.runtime();
  std::string table = TableId(args.arg(0));
  if (table.empty()) {
    Log(s).Errorf("更新数据表记录: 数据表标识不能为空");
    return Failure(rt, "数据表标识不能为空");
  }
  std::string id = RecordId(args.arg(1));
  if (id.empty()) {
    Log(s).Errorf("更新数据表记录: 数据表=%s. 记录ID不能为空", table);
    return Failure(rt, "记录ID不能为空");
  }
  engine::JsValue data = args.arg(2);
  if (!data.IsValid()) {
    Log(s).Errorf("更新数据表记录: 数据表=%s. 记录信息不能为空", table);
    return Failure(rt, "记录信息不能为空");
  }
  base::Value host = data.ToHost();
  if (!data.IsObject()) {
    Log(s).Errorf("更新数据表记录: 数据表=%s. 数据表记录数据格式不正确, 必须为 JSON 对象, %+v", table, host);
    return Failure(rt, "数据表记录数据格式不正确, 必须为 JSON 对象");
  }
  Log(s).Infof("更新数据表记录: 数据表=%s. 记录ID %+v, 更新内容 %+v", table, id, host);
  base::Value::Map answer;
  engine::ExecutionSlots::Yield away;  // the platform call may take seconds
  base::Status st = s.api_client
                        ? s.api_client->UpdateTableData(CallContext(), s.project_id, table, id, host, &answer)
                        : base::Status(NoClient());
  if (!st.ok()) {
    Log(s).Errorf("更新数据表记录: 数据表=%s. 记录ID %+v, 更新内容 %+v, %+v", table, id, host, st.error());
    return CallError(rt, st.error());
  }
  // A call can succeed and still carry a refusal in its answer, so both have to be checked: first
  // the status, then the "error" member.
  if (auto it = answer.find("error"); it != answer.end()) {
    Log(s).Errorf("更新数据表记录: 数据表=%s. 记录ID %+v, 更新内容 %+v, %+v", table, id, host, it->second);
    return PlatformError(rt, it->second);
  }
  Log(s).Infof("更新表记录: 设备表=%s. 记录ID %+v, 更新内容 %+v, 更新结果为 %+v", table, id, host, answer);
  // The platform's answer goes to the log only; the script gets no "data" member.
  return Success(rt, nullptr);
}

JSValueRef Delete(const State& s, const engine::CallArgs& args) {
  engine::Runtime& rt = args.runtime();
  std::string table = TableId(args.arg(0));
  if (table.empty()) {
    Log(s).Errorf("删除数据表记录: 数据表标识不能为空");
    return Failure(rt, "数据表标识不能为空");
  }
  std::string id = RecordId(args.arg(1));
  if (id.empty()) {
    Log(s).Errorf("删除数据表记录: 数据表=%s. 记录ID不能为空", table);
    return Failure(rt, "记录ID不能为空");
  }
  Log(s).Infof("删除数据表记录: 数据表=%s. 记录ID %+v", table, id);
  base::Value::Map answer;
  engine::ExecutionSlots::Yield away;  // the platform call may take seconds
  base::Status st = s.api_client ? s.api_client->DeleteTableData(CallContext(), s.project_id, table, id, &answer)
                                 : base::Status(NoClient());
  if (!st.ok()) {
    Log(s).Errorf("删除数据表记录: 数据表=%s. 记录ID %+v, %+v", table, id, st.error());
    return CallError(rt, st.error());
  }
  // As in Update, the mere presence of "error" means failure, whatever its value, even null.
  if (auto it = answer.find("error"); it != answer.end()) {
    Log(s).Errorf("删除数据表记录: 数据表=%s. 记录ID %+v, %+v", table, id, it->second);
    return PlatformError(rt, it->second);
  }
  Log(s).Infof("删除数据表记录: 数据表=%s. 记录ID %+v, 删除结果 %+v", table, id, answer);
  return Success(rt, nullptr);
}

}  // namespace

// Keeps a reference to the runtime for Attach, so the runtime must still exist when Attach is
// called. The attached functions do not use it: they take the runtime from their call arguments.
ApiClient::ApiClient(base::Context logger_ctx, std::string project_id, std::shared_ptr<apiclient::Client> api_client,
                     engine::Runtime& vm)
    : state_(std::make_shared<const State>(State{std::move(logger_ctx), std::move(project_id), std::move(api_client)})),
      vm_(vm) {}

base::Status ApiClient::Attach(const engine::JsValue& target) {
  using Fn = JSValueRef (*)(const State&, const engine::CallArgs&);
  struct Entry {
    const char* name;
    // The name put into Attach's error text. For updateWorkTableRowById it is the shorter
    // updateWorkTableRow, which matters when searching logs.
    const char* error_name;
    Fn fn;
  };
  static constexpr Entry kEntries[] = {
      {"saveWorkTableRow", "saveWorkTableRow", &Save},
      {"updateWorkTableRowById", "updateWorkTableRow", &Update},
      {"queryWorkTable", "queryWorkTable", &Query},
      {"deleteWorkTableRowById", "deleteWorkTableRowById", &Delete},
  };
  for (const Entry& e : kEntries) {
    // Each closure holds its own reference to State and does not capture this, because
    // AttachToRuntime destroys its ApiClient on return while scripts go on calling the functions.
    std::shared_ptr<const State> state = state_;
    Fn fn = e.fn;
    engine::JsValue f =
        vm_.MakeFunction(e.name, [state, fn](const engine::CallArgs& args) -> JSValueRef { return fn(*state, args); });
    base::Status st = target.Set(e.name, f);
    // The first failure ends the loop; functions set before it stay on the target.
    if (!st.ok()) return base::Errorf("初始化脚本内置客户端对象失败[%s], %w", e.error_name, st.error());
  }
  return base::Ok();
}

base::Status AttachToRuntime(engine::Runtime& rt, std::shared_ptr<apiclient::Client> api_client,
                             std::string_view table, const model::Placement& placement) {
  base::Context ctx = logger::NewModuleContext(base::Context::Background(), std::string(kLoggerModule));
  ctx = logger::NewGroupContext(ctx, placement.group);
  ctx = logger::NewTableContext(ctx, std::string(table));
  ApiClient client(ctx, placement.project, std::move(api_client), rt);
  // Held from the first object made until both globals are set.
  engine::Runtime::Lock lock(rt);
  engine::JsValue target = rt.MakeObject();
  // The globals are set only once all functions are in place, so a failure here leaves no
  // half-filled "client" behind.
  RETURN_IF_ERROR(client.Attach(target));
  RETURN_IF_ERROR(rt.SetGlobal("client", target));
  // Both names refer to the same object: a property a script sets through one is visible through
  // the other.
  RETURN_IF_ERROR(rt.SetGlobal("clients", target));
  return base::Ok();
}

}  // namespace trel::internal::service::script
