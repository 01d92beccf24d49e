/*
 * Swaps a library failure for the platform's record, chosen by the type of the error's own detail
 * and then by its kind. An error with no detail, or one of another type, fails both casts and
 * comes back unchanged.
 */
#include "internal/runtime/platform_errors.h"

#include "errors/response_error.h"
#include "scriptlib/buffer.h"
#include "scriptlib/vm.h"

namespace trel::internal::runtime {
namespace {

int64_t LibraryCode(scriptlib::LibraryFailure::Kind kind) {
  switch (kind) {
    case scriptlib::LibraryFailure::Kind::kDefineState: return kErrDefineState;
    case scriptlib::LibraryFailure::Kind::kRunLibrary: return kErrRunLibrary;
  }
  // Reached only by a value outside the enumerators, which then counts as a failed library run.
  return kErrRunLibrary;
}

int64_t BufferCode(scriptlib::BufferRefusal::Kind kind) {
  switch (kind) {
    case scriptlib::BufferRefusal::Kind::kNotObject: return kErrNotObject;
    case scriptlib::BufferRefusal::Kind::kNoBuffer: return kErrNoBuffer;
    case scriptlib::BufferRefusal::Kind::kNotArrayBuffer: return kErrNotArrayBuffer;
    case scriptlib::BufferRefusal::Kind::kOutOfRange: return kErrOutOfRange;
  }
  return kErrOutOfRange;
}

}  // namespace

base::Error ToPlatformError(const base::Error& err) {
  // A failure without a cause has no text to wrap, so it falls through and is returned as it came.
  if (const auto* failure = dynamic_cast<const scriptlib::LibraryFailure*>(err.detail())) {
    // The record's text is its cause's, the engine's error.
    if (err.cause() != nullptr) {
      return errors::WrapResponseWithField(*err.cause(), 400, "", LibraryCode(failure->kind), base::Value(), "");
    }
  }
  if (const auto* refusal = dynamic_cast<const scriptlib::BufferRefusal*>(err.detail())) {
    // Handled before the other kinds because its record also carries the offset and length as
    // data.
    if (refusal->kind == scriptlib::BufferRefusal::Kind::kOutOfRange) {
      return errors::NewResponse(400, kErrOutOfRange,
                                 base::Value::Map{{"offset", refusal->offset}, {"length", refusal->length}}, "%s",
                                 err.message());
    }
    // The message goes in as an argument, so a percent sign in it is not read as a format.
    return errors::New400Response(BufferCode(refusal->kind), "%s", err.message());
  }
  return err;
}

}  // namespace trel::internal::runtime
