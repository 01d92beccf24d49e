/*
 * Attaches a kind to an error as a shared detail object and finds it again by type; other errors
 * yield nullopt.
 */
#include "spool/spool_error.h"

#include <memory>
#include <utility>

namespace trel::spool {

base::Error SpoolError(SpoolErrorKind kind, std::string message) {
  return base::Error(std::move(message)).WithDetail(std::make_shared<SpoolFailure>(kind));
}

std::optional<SpoolErrorKind> SpoolErrorKindOf(const base::Error& err) {
  if (const auto* d = err.As<SpoolFailure>()) return d->kind;
  return std::nullopt;
}

}  // namespace trel::spool
