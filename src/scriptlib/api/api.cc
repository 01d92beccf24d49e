#include "scriptlib/api/api.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "scriptlib/engine/slots.h"

namespace trel::scriptlib::api {

void Lib::SleepMill(double ms) {
  if (!(ms > 0)) return;
  // About 31 years; keeps the conversion to the clock's nanoseconds in range.
  constexpr double kMax = 1e12;
  auto whole = static_cast<int64_t>(std::min(ms, kMax));
  engine::ExecutionSlots::Yield away;  // other scripts run while this one sleeps
  std::this_thread::sleep_for(std::chrono::milliseconds(whole));
}

engine::JsValue Lib::MakeObject(engine::Runtime& rt) const {
  engine::JsValue obj = rt.MakeObject();
  (void)obj.Set("SleepMill", rt.MakeFunction("SleepMill", [](const engine::CallArgs& args) -> JSValueRef {
    SleepMill(args.arg(0).ToNumber());
    return nullptr;
  }));
  return obj;
}

}  // namespace trel::scriptlib::api
