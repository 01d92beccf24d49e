// The `apilib` object of script runtimes.
//
//   script: apilib.SleepMill(200)   // blocks the script (and its thread) 200 ms
//
// Lib has no state; one instance serves every runtime.
#pragma once

#include "scriptlib/engine/runtime.h"

namespace trel::scriptlib::api {

class Lib {
 public:
  // Blocks the calling thread for `ms` milliseconds; zero, negative or NaN
  // returns at once.
  static void SleepMill(double ms);

  // A script object with the method SleepMill, made in `rt`.
  engine::JsValue MakeObject(engine::Runtime& rt) const;
};

}  // namespace trel::scriptlib::api
