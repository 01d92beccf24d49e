/*
 * Counts the processors a process may use by combining an affinity count with a cgroup CPU quota.
 * The overload without arguments fills a CpuSources from the running system and hands it to the
 * other one, which asks CgroupCpus for the quota and takes the smaller figure. Missing or
 * malformed quota values travel as nullopt, so they drop the bound instead of failing the call.
 */
#include "net/cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

namespace trel::net {
namespace {

// One whole number of a quota file, surrounding white space allowed.
std::optional<int64_t> ParseNumber(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end check turns down text such
  // as "100 x".
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Whole processors for `quota` per `period` (rounded up); nullopt for no
// quota or a malformed one.
std::optional<int> QuotaCpus(std::optional<int64_t> quota, std::optional<int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  // A quota of 250000 per 100000 gives 2, plus 1 for the remainder, so 3.
  const int64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  // The cap keeps the cast to int in range.
  return static_cast<int>(std::min<int64_t>(cpus, 1 << 20));
}

std::optional<int> CgroupCpus(const CpuSources& sources) {
  if (!sources.read_file) return std::nullopt;
  if (std::optional<std::string> max = sources.read_file(kCgroupCpuMax)) {
    const std::string_view line(*max);
    const size_t gap = line.find(' ');
    // A version 2 file without a space ends the search here; version 1 is not tried.
    if (gap == std::string_view::npos) return std::nullopt;
    // "max <period>" reads as no number, hence no quota.
    return QuotaCpus(ParseNumber(line.substr(0, gap)), ParseNumber(line.substr(gap + 1)));
  }
  std::optional<std::string> quota = sources.read_file(kCgroupCfsQuota);
  std::optional<std::string> period = sources.read_file(kCgroupCfsPeriod);
  if (!quota || !period) return std::nullopt;
  return QuotaCpus(ParseNumber(*quota), ParseNumber(*period));
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int UsableCpus(const CpuSources& sources) {
  int cpus = sources.affinity > 0 ? sources.affinity : 0;
  if (std::optional<int> quota = CgroupCpus(sources)) cpus = cpus > 0 ? std::min(cpus, *quota) : *quota;
  return std::max(1, cpus);
}

int UsableCpus() {
  CpuSources host{.read_file = ReadWholeFile};
  cpu_set_t set;
  CPU_ZERO(&set);
  // hardware_concurrency may return 0, which the other overload takes as an unknown affinity.
  host.affinity = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set)
                                                                  : static_cast<int>(std::thread::hardware_concurrency());
  return UsableCpus(host);
}

}  // namespace trel::net
