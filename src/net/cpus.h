// The processors this process may use, which sets how many event loops a
// server runs and how many scripts compute at once.
//
//   const int loops = net::UsableCpus();   // at least 1
//
// A container or a service manager often allows a process fewer processors
// than the machine has: through its affinity mask (taskset, cpusets) or a
// CPU quota of its cgroup (docker --cpus, CPUQuota=). The count is the
// smaller of the two, the quota rounded up to whole processors.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace trel::net {

// The files of the cgroup CPU quota: version 2 ("max 100000" is no quota,
// "200000 100000" two processors' worth), read first, and version 1 (quota
// -1 is none), read only when the version 2 file is missing.
inline constexpr const char* kCgroupCpuMax = "/sys/fs/cgroup/cpu.max";
inline constexpr const char* kCgroupCfsQuota = "/sys/fs/cgroup/cpu/cpu.cfs_quota_us";
inline constexpr const char* kCgroupCfsPeriod = "/sys/fs/cgroup/cpu/cpu.cfs_period_us";

// Where the count comes from; UsableCpus() reads the real ones.
struct CpuSources {
  // The CPUs of the affinity mask; 0 when unknown.
  int affinity = 0;
  // The whole contents of a file, nullopt when it cannot be read.
  std::function<std::optional<std::string>(const std::string& path)> read_file;
};

// The smaller of the affinity and the quota, at least 1. A quota file that
// does not read as numbers (or has a period of 0) counts as no quota; an
// unknown affinity counts as no bound.
int UsableCpus(const CpuSources& sources);

// The count of this process now (sched_getaffinity, falling back to the
// machine's processor count, and the cgroup files above).
int UsableCpus();

}  // namespace trel::net
