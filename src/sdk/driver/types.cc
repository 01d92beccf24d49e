/*
 * Writes a time as RFC 3339 text in its own zone offset, and pairs the current time with the local
 * zone's offset.
 */
#include "sdk/driver/types.h"

#include <cstdio>
#include <ctime>

namespace trel::sdk::driver {

std::string FormatRFC3339(const ZonedTime& t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.at.time_since_epoch()).count();
  // gmtime_r applies no zone, so adding the offset first makes it yield the wall-clock fields of
  // that zone.
  std::time_t shifted = static_cast<std::time_t>(secs + t.utc_offset.count());
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = static_cast<long>(t.utc_offset.count());
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is already taken, so -12600 becomes 12600 and prints as -03:30.
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof(buf), "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + buf;
}

ZonedTime LocalNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  return ZonedTime{now, std::chrono::seconds(local.tm_gmtoff)};
}

}  // namespace trel::sdk::driver
