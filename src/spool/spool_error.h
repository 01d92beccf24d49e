// The kinds of the spool's errors, so that a caller can tell "no room now"
// from "never fits" and from a failing disk without reading texts.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace trel::spool {

enum class SpoolErrorKind {
  kIo,        // the directory is unusable or a read, write or sync failed
  kFull,      // the record does not fit within max_bytes now; it may after Remove
  kTooLarge,  // the record can never fit within max_bytes
  kBusy,      // another Spool (in this or another process) has the directory open
};

struct SpoolFailure final : base::ErrorDetail {
  explicit SpoolFailure(SpoolErrorKind k) : kind(k) {}
  SpoolErrorKind kind;
};

// An error of `kind` with `message`.
base::Error SpoolError(SpoolErrorKind kind, std::string message);
// The kind of an error made by the spool, if it is one.
std::optional<SpoolErrorKind> SpoolErrorKindOf(const base::Error& err);

}  // namespace trel::spool
