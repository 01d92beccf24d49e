/*
 * Recognises script Buffers and exposes their bytes in place. IsBuffer only tests for a property,
 * while BufferToBytes checks the shape step by step, from object to ArrayBuffer to range, and
 * returns a view or a typed refusal. The runtime lock is released on return, before the caller
 * reads the view.
 */
#include "scriptlib/buffer.h"

#include <memory>
#include <string>
#include <utility>

#include "base/format.h"

namespace trel::scriptlib {
namespace {

// Attaches the refusal as a detail, so callers can tell the cases apart without matching the text.
base::Error Refused(std::string text, BufferRefusal refusal) {
  return base::Error(std::move(text)).WithDetail(std::make_shared<const BufferRefusal>(refusal));
}

}  // namespace

bool IsBuffer(const engine::JsValue& value) {
  static const engine::Name kBuffer("buffer");
  if (!value.IsValid() || !value.IsObject()) return false;
  // The lookup includes the prototype chain, so an inherited `buffer` counts.
  return JSObjectHasProperty(value.runtime()->ctx(), const_cast<JSObjectRef>(value.ref()), kBuffer.ref());
}

base::Result<std::string_view> BufferToBytes(const engine::JsValue& value) {
  static const engine::Name kBuffer("buffer");
  static const engine::Name kOffset("offset");
  static const engine::Name kLength("length");
  if (!value.IsObject()) return Refused("参数格式非Object", BufferRefusal::Kind::kNotObject);
  engine::Runtime& rt = *value.runtime();
  engine::Runtime::Lock lock(rt);
  JSContextRef ctx = rt.ctx();
  auto obj = const_cast<JSObjectRef>(value.ref());
  if (!JSObjectHasProperty(ctx, obj, kBuffer.ref())) return Refused("未找到buffer", BufferRefusal::Kind::kNoBuffer);
  JSValueRef buffer = JSObjectGetProperty(ctx, obj, kBuffer.ref(), nullptr);
  if (buffer == nullptr || JSValueGetTypedArrayType(ctx, buffer, nullptr) != kJSTypedArrayTypeArrayBuffer) {
    return Refused("参数格式非arrayBuffer", BufferRefusal::Kind::kNotArrayBuffer);
  }
  auto read_int = [&](const engine::Name& name) -> int64_t {
    engine::JsValue v = value.Get(name);
    // An absent property becomes -1, which the range check below refuses.
    return v.missing() ? -1 : v.ToInteger();
  };
  int64_t offset = read_int(kOffset);
  int64_t length = read_int(kLength);
  auto array_buffer = const_cast<JSObjectRef>(buffer);
  auto size = static_cast<int64_t>(JSObjectGetArrayBufferByteLength(ctx, array_buffer, nullptr));
  // Comparing with size - offset avoids the overflow that offset + length could cause. With size 8
  // and offset 4, length 4 passes and 5 is refused.
  if (offset < 0 || length < 0 || offset >= size || length > size - offset) {
    return Refused(base::Sprintf("offset %d 或 length %d 超出 buffer 大小", offset, length),
                   BufferRefusal(BufferRefusal::Kind::kOutOfRange, offset, length));
  }
  // Pins the ArrayBuffer, so it cannot be detached while the view is used.
  auto* data = static_cast<const char*>(JSObjectGetArrayBufferBytesPtr(ctx, array_buffer, nullptr));
  // Returns early so that no offset is added to a null pointer.
  if (data == nullptr) return std::string_view();
  return std::string_view(data + offset, static_cast<size_t>(length));
}

}  // namespace trel::scriptlib
