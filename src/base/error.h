// Errors as values.
//
// An Error is a cheap, immutable, shared handle: a message, an optional
// cause (the error it wraps), an optional call stack and an optional typed
// detail (for instance the platform's ResponseError record). Operations
// return Result<T> (a value or an Error) or Status (Result<void>); they never
// throw across a module boundary.
//
//   Result<int> ParsePort(std::string_view s);
//   Status Start() {
//     ASSIGN_OR_RETURN(int port, ParsePort(text));
//     RETURN_IF_ERROR(Listen(port));
//     return Ok();
//   }
//
// The message is the full text, as callers print it with "%s" or "%v":
// wrapping an error with Errorf("启动失败, %w", cause) gives a message that
// already contains the cause's text and keeps the cause for inspection.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace trel::base {

// Extra, typed information that an error may carry (see errors::ResponseError).
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // An error with the given message, no cause and no stack.
  explicit Error(std::string message);
  // An error with the given message that keeps `cause` (the "%w" form).
  Error(std::string message, Error cause);

  const std::string& message() const { return rep_->message; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return rep_->cause.get(); }
  bool has_stack() const { return !rep_->frames.empty(); }
  // The call stack as text, one frame per line; empty without a stack.
  std::string stack() const;

  // A copy of this error with the caller's call stack attached.
  Error WithStack(int skip = 0) const;
  // A copy of this error carrying `detail`.
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) const;

  // The first detail of type T in this error or its causes, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* d = dynamic_cast<const T*>(e->rep_->detail.get())) return d;
    }
    return nullptr;
  }
  const ErrorDetail* detail() const { return rep_->detail.get(); }

  // "%+v": the message followed, when there is a stack, by the stack.
  std::string Verbose() const;

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::vector<void*> frames;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <class T>
class [[nodiscard]] Result;

// The success value of Status.
struct OkTag {};
inline constexpr OkTag Ok() { return {}; }

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(const T& v) : v_(std::in_place_index<0>, v) {}                // NOLINT
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}           // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}         // NOLINT
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(OkTag) {}                               // NOLINT
  Result(Error e) : err_(std::move(e)) {}        // NOLINT
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

namespace internal {
inline const Error& ErrorOf(const Status& s) { return s.error(); }
template <class T>
const Error& ErrorOf(const Result<T>& r) { return r.error(); }
}  // namespace internal

}  // namespace trel::base

#define TM_CONCAT_INNER(a, b) a##b
#define TM_CONCAT(a, b) TM_CONCAT_INNER(a, b)

// Returns the error of a Status or Result expression from the calling function.
#define RETURN_IF_ERROR(expr)                                              \
  do {                                                                     \
    auto&& tm_status_ = (expr);                                            \
    if (!tm_status_.ok()) return ::trel::base::internal::ErrorOf(tm_status_); \
  } while (0)

// Declares or assigns `lhs` from a Result expression, returning its error.
#define ASSIGN_OR_RETURN(lhs, expr) \
  TM_ASSIGN_OR_RETURN_IMPL(TM_CONCAT(tm_result_, __LINE__), lhs, expr)
#define TM_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return tmp.error();             \
  lhs = std::move(tmp).value()
