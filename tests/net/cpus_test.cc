// The processors a process may use, from its affinity and its cgroup's CPU
// quota as the files read.
#include "net/cpus.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

namespace trel::net {
namespace {

// One made-up machine and the count expected of it. An affinity of 0 stands for unknown.
struct Case {
  const char* name;
  int affinity;
  std::map<std::string, std::string> files;  // a path absent here cannot be read
  int want;
};

// The quota is the first figure divided by the second, rounded up: 150000 / 100000 = 1.5 gives 2,
// and 5000 / 100000 gives 1, not 0. In the last case the version 1 files would give 1, but "max"
// in version 2 already settles that there is no quota.
TEST(UsableCpusTest, IsTheSmallerOfAffinityAndQuotaRoundedUp) {
  const Case cases[] = {
      {"no cgroup files", 8, {}, 8},
      {"no quota", 8, {{kCgroupCpuMax, "max 100000\n"}}, 8},
      {"a whole quota", 8, {{kCgroupCpuMax, "200000 100000\n"}}, 2},
      {"a fractional quota rounds up", 8, {{kCgroupCpuMax, "150000 100000\n"}}, 2},
      {"a quota below one processor", 8, {{kCgroupCpuMax, "5000 100000\n"}}, 1},
      {"a quota above the affinity", 2, {{kCgroupCpuMax, "800000 100000\n"}}, 2},
      {"unknown affinity takes the quota", 0, {{kCgroupCpuMax, "300000 100000\n"}}, 3},
      {"unknown affinity and no quota", 0, {}, 1},
      {"cgroup v1 quota", 8, {{kCgroupCfsQuota, "250000\n"}, {kCgroupCfsPeriod, "100000\n"}}, 3},
      {"cgroup v1 without quota", 8, {{kCgroupCfsQuota, "-1\n"}, {kCgroupCfsPeriod, "100000\n"}}, 8},
      {"cgroup v1 without its period", 8, {{kCgroupCfsQuota, "100000\n"}}, 8},
      {"version 2 wins over version 1", 8,
       {{kCgroupCpuMax, "max 100000\n"}, {kCgroupCfsQuota, "100000\n"}, {kCgroupCfsPeriod, "100000\n"}}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads from the case's map instead of the file system, so the result does not depend on the
    // machine running the test.
    CpuSources sources{.affinity = c.affinity, .read_file = [&](const std::string& path) -> std::optional<std::string> {
                         auto it = c.files.find(path);
                         if (it == c.files.end()) return std::nullopt;
                         return it->second;
                       }};
    EXPECT_EQ(UsableCpus(sources), c.want);
  }
}

// "200000 100000" would give 2, so a result of 4, the affinity, shows that the text was ignored as
// a whole. A zero period must not be divided by, and the last figure is too large for 64 bits.
TEST(UsableCpusTest, AMalformedQuotaCountsAsNone) {
  for (const char* text : {"", "\n", "200000", "abc 100000", "200000 abc", "200000 0", "0 100000", "-5 100000",
                           "200000 100000 7", "2e5 100000", "99999999999999999999 100000"}) {
    SCOPED_TRACE(text);
    CpuSources sources{.affinity = 4, .read_file = [&](const std::string& path) -> std::optional<std::string> {
                         if (path == kCgroupCpuMax) return std::string(text);
                         return std::nullopt;
                       }};
    EXPECT_EQ(UsableCpus(sources), 4);
  }
}

TEST(UsableCpusTest, ThisProcessMayUseAtLeastOneAndNoMoreThanTheMachineHas) {
  const int cpus = UsableCpus();
  EXPECT_GE(cpus, 1);
  // hardware_concurrency may return 0 when the count is unknown, and then there is no upper bound
  // to compare with.
  if (std::thread::hardware_concurrency() > 0) {
    EXPECT_LE(cpus, static_cast<int>(std::thread::hardware_concurrency()));
  }
}

}  // namespace
}  // namespace trel::net
