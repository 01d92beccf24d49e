/*
 * Builds errors on shared records that do not change once made. WithStack and WithDetail copy the
 * record and alter the copy, so other holders of the original see no difference. Verbose follows
 * the causes to choose a stack, which stack() turns into text.
 */
#include "base/error.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>

namespace trel::base {

Error::Error(std::string message)
    : rep_(std::make_shared<Rep>(Rep{std::move(message), nullptr, {}, nullptr})) {}

Error::Error(std::string message, Error cause)
    : rep_(std::make_shared<Rep>(Rep{std::move(message), std::make_shared<const Error>(std::move(cause)), {}, nullptr})) {}

Error Error::WithStack(int skip) const {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  auto rep = std::make_shared<Rep>(*rep_);
  // Frame 0 is WithStack itself, hence the 1: with 10 frames and a skip of 2, frames 3 to 9 are
  // kept. The min leaves an empty stack when the skip exceeds the depth.
  int first = std::min(n, 1 + skip);
  rep->frames.assign(frames + first, frames + n);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) const {
  auto rep = std::make_shared<Rep>(*rep_);
  rep->detail = std::move(detail);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

std::string Error::stack() const {
  std::string out;
  for (void* frame : rep_->frames) {
    Dl_info info{};
    std::string name = "??";
    if (::dladdr(frame, &info) != 0 && info.dli_sname != nullptr) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      // When demangling fails, as for an ordinary C function name, the raw symbol is used; free
      // accepts the null pointer that results.
      name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
      std::free(demangled);
    }
    if (!out.empty()) out += '\n';
    out += name;
    if (info.dli_fname != nullptr) {
      out += "\n\t";
      out += info.dli_fname;
    }
  }
  return out;
}

std::string Error::Verbose() const {
  // A wrapped error with its own stack prints the deepest stack, as the
  // innermost frame is where the failure happened.
  const Error* with_stack = nullptr;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->has_stack()) with_stack = e;
  }
  if (with_stack == nullptr) return message();
  return message() + "\n" + with_stack->stack();
}

}  // namespace trel::base
