// A runtime with the work-table API attached, and a helper that runs a
// script expression and returns its host form.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "apiclient/client.h"
#include "internal/service/script/api_client.h"
#include "scriptlib/engine/runtime.h"

namespace trel::internal::service::script {

class ScriptRuntime {
 public:
  explicit ScriptRuntime(std::shared_ptr<apiclient::Client> client) {
    auto rt = engine::Runtime::New();
    EXPECT_TRUE(rt.ok());
    rt_ = std::move(*rt);
    base::Status st = AttachToRuntime(*rt_, std::move(client), "t1");
    EXPECT_TRUE(st.ok()) << st.error().message();
  }
  // The host form of the expression's value; the error text if it throws.
  base::Value Eval(const std::string& expr) {
    auto v = rt_->Run(expr, "test");
    if (!v.ok()) return base::Value("threw: " + v.error().message());
    return v->ToHost();
  }
  engine::Runtime& rt() { return *rt_; }

 private:
  std::unique_ptr<engine::Runtime> rt_;
};

inline base::Value Failure(const char* message) {
  return base::Value::Map{{"success", false}, {"message", message}};
}

}  // namespace trel::internal::service::script
