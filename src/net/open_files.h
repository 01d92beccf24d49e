// The process's limit of open files (descriptors), which bounds the
// connections a server can hold beside everything else it has open.
//
//   uint64_t files = net::RaiseOpenFileLimit();   // once, at start
//
// Threads: call it before other threads open files.
#pragma once

#include <cstdint>

namespace trel::net {

// Raises the soft limit of open files to the hard limit (to the kernel's
// ceiling when the hard limit is unlimited). Returns the soft limit in force
// afterwards; 0 when it cannot be read.
uint64_t RaiseOpenFileLimit();

}  // namespace trel::net
