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

// Why BufferToBytes refused a value: the detail of its errors. The
// driver's runtimes report these to the platform with codes of their own
// (runtime::ToPlatformError).
struct BufferRefusal : base::ErrorDetail {
  enum class Kind {
    kNotObject,       // "参数格式非Object"
    kNoBuffer,        // "未找到buffer"
    kNotArrayBuffer,  // "参数格式非arrayBuffer"
    kOutOfRange,      // "offset %d 或 length %d 超出 buffer 大小"
  };
  BufferRefusal(Kind k, int64_t off = 0, int64_t len = 0) : kind(k), offset(off), length(len) {}
  Kind kind;
  // kOutOfRange: the Buffer's offset and length (-1 when absent).
  int64_t offset;
  int64_t length;
};

// True when the value is valid (not missing, undefined, null or NaN), is an
// object and has a property `buffer`, whatever its value.
bool IsBuffer(const engine::JsValue& value);

// The bytes of a Buffer: `length` bytes from `offset` of the ArrayBuffer in
// its property `buffer`. Fails with the kinds above: not an object, no
// `buffer`, `buffer` not an ArrayBuffer, or offset/length (-1 when absent)
// outside the ArrayBuffer (an empty Buffer fails too: its offset is not
// inside the byte area).
base::Result<std::string_view> BufferToBytes(const engine::JsValue& value);

}  // namespace trel::scriptlib
