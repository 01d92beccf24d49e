/*
 * Lifts the soft descriptor limit as far as the hard limit lets it and reports the result.
 */
#include "net/open_files.h"

#include <sys/resource.h>

#include <fstream>

namespace trel::net {

uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    if (raised.rlim_max == RLIM_INFINITY) {
      // Descriptors stop at the kernel's ceiling however high the limit.
      uint64_t ceiling = 0;
      // If this read fails, ceiling stays 0 and the current soft limit is kept.
      std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
      raised.rlim_cur = ceiling > lim.rlim_cur ? ceiling : lim.rlim_cur;
    } else {
      raised.rlim_cur = raised.rlim_max;
    }
    // A refused change leaves lim, and so the result, as it was.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace trel::net
