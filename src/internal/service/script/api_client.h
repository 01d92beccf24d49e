// The work-table API of script runtimes: the global objects "client" and
// "clients" (one object under two names) with
//
//   queryWorkTable(table, query)                 -> {success, message, data: [records]}
//   saveWorkTableRow(table, row)                 -> {success, message, data: new id}
//   updateWorkTableRowById(table, rowId, data)   -> {success, message}
//   deleteWorkTableRowById(table, rowId)         -> {success, message}
//
// The functions never throw: bad arguments give {success: false, message:
// "<reason>"}, a failed platform call {success: false, message: <Error>}, an
// "error" member in the platform's answer {success: false, code, message}.
// Every failure is logged at error level.
//
//   ASSIGN_OR_RETURN(auto rt, engine::Runtime::New());
//   RETURN_IF_ERROR(AttachToRuntime(*rt, api_client, "table1"));
//
// Ownership and threads: the functions keep the API client alive; they run
// on the runtime's thread and block it while the platform answers (at most
// the client's call time limit).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/model/model.h"
#include "scriptlib/engine/runtime.h"

namespace trel::apiclient {
class Client;
}

namespace trel::internal::service::script {

namespace engine = scriptlib::engine;

inline constexpr std::string_view kLoggerModule = "平台客户端";

class ApiClient {
 public:
  // `api_client` may be null: every platform call then fails with "客户端是空".
  ApiClient(base::Context logger_ctx, std::string project_id, std::shared_ptr<apiclient::Client> api_client,
            engine::Runtime& vm);

  // Defines saveWorkTableRow, updateWorkTableRowById, queryWorkTable and
  // deleteWorkTableRowById on `target`, in that order. Errors:
  // "初始化脚本内置客户端对象失败[<name>], %w" with the engine's exception.
  base::Status Attach(const engine::JsValue& target);

  struct State;

 private:
  std::shared_ptr<const State> state_;
  engine::Runtime& vm_;
};

// Makes the ApiClient of a runtime of `table` (logging module "平台客户端",
// the placement's group and `table`; the placement's project), attaches it
// to a new plain object and sets that as the globals "client" and
// "clients". The error is Attach's or the engine's.
base::Status AttachToRuntime(engine::Runtime& rt, std::shared_ptr<apiclient::Client> api_client,
                             std::string_view table, const model::Placement& placement = {});

}  // namespace trel::internal::service::script
