// Script Buffers seen from the host.
//
//   if (IsBuffer(v)) {
//     ASSIGN_OR_RETURN(std::string_view bytes, BufferToBytes(v));
//   }
//
// BufferToBytes does not copy: the view points into the script's
// ArrayBuffer. It stays valid while the Buffer is reachable (hold the
// JsValue) and no script runs on the runtime; copy it before either ends.
#pragma once

#include <string_view>

#include "base/error.h"
#include "scriptlib/engine/runtime.h"

namespace trel::scriptlib {

// Error codes of BufferToBytes (errors::ResponseError, status 400).
inline constexpr int64_t kErrNotObject = 100040007;    // "参数格式非Object"
inline constexpr int64_t kErrNoBuffer = 100040008;     // "未找到buffer"
inline constexpr int64_t kErrNotArrayBuffer = 100040009;  // "参数格式非arrayBuffer"
inline constexpr int64_t kErrOutOfRange = 100040010;   // "offset %d 或 length %d 超出 buffer 大小"

// True when the value is valid (not missing, undefined, null or NaN), is an
// object and has a property `buffer`, whatever its value.
bool IsBuffer(const engine::JsValue& value);

// The bytes of a Buffer: `length` bytes from `offset` of the ArrayBuffer in
// its property `buffer`. Fails with the codes above: not an object, no
// `buffer`, `buffer` not an ArrayBuffer, or offset/length (-1 when absent)
// outside the ArrayBuffer (an empty Buffer fails too: its offset is not
// inside the byte area).
base::Result<std::string_view> BufferToBytes(const engine::JsValue& value);

}  // namespace trel::scriptlib
