// The platform's error codes for failures of the scripts' built-in library,
// and the mapping that gives them to the errors the library returns.
//
// The built-in library (scriptlib) tells its failures apart by kind
// (scriptlib::LibraryFailure, scriptlib::BufferRefusal); the platform knows
// them by code, in an errors::ResponseError with status 400. ScriptVM maps
// every such error it passes on, so callers see the platform's record:
//
//   if (const auto* r = errors::AsResponse(err)) r->code;   // kErrRunLibrary
#pragma once

#include <cstdint>

#include "base/error.h"

namespace trel::internal::runtime {

// A runtime could not be made (the engine's error is the cause and gives
// the text; the record's message is empty).
inline constexpr int64_t kErrDefineState = 100040001;  // `_state` could not be defined
inline constexpr int64_t kErrRunLibrary = 100040002;   // a library script failed as it ran

// A value is no Buffer (the record's message is the text; kErrOutOfRange
// carries {"offset", "length"} as data, the others an empty map).
inline constexpr int64_t kErrNotObject = 100040007;       // "参数格式非Object"
inline constexpr int64_t kErrNoBuffer = 100040008;        // "未找到buffer"
inline constexpr int64_t kErrNotArrayBuffer = 100040009;  // "参数格式非arrayBuffer"
inline constexpr int64_t kErrOutOfRange = 100040010;      // "offset %d 或 length %d 超出 buffer 大小"

// `err` as the platform's record when it is one of the library's failures
// above (its own detail, not one of its causes'); any other error unchanged.
base::Error ToPlatformError(const base::Error& err);

}  // namespace trel::internal::runtime
