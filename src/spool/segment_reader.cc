/*
 * Scans a segment file for whole records through one buffer. Next tries a record at the current
 * position; if the magic, length or CRC does not hold, FindMagic looks for the next candidate.
 * Both call Fill before they look at bytes, and a refill replaces the buffer, ending earlier
 * views.
 */
#include "spool/segment_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "spool/crc32c.h"
#include "spool/record.h"
#include "spool/spool_error.h"

namespace trel::spool {

base::Status SegmentReader::Fill(int fd, uint64_t base, uint64_t at, uint64_t n, uint64_t limit) {
  if (fd == buf_fd_ && at >= buf_at_ && at + n <= buf_at_ + buf_.size()) return base::Ok();
  // A record longer than a chunk is read whole, since its body must lie in one piece; otherwise a
  // chunk is read, cut at the limit.
  const uint64_t want = std::max<uint64_t>(n, std::min<uint64_t>(chunk_, limit - at));
  // Marks the buffer as holding nothing until the read completes, so a failed read leaves no
  // half-filled bytes to be reused.
  buf_fd_ = -1;
  buf_.resize(want);
  size_t got = 0;
  while (got < want) {
    // File offsets count from base: position 5000 in a segment based at 4096 is offset 904.
    const ssize_t r = ::pread(fd, buf_.data() + got, want - got, static_cast<off_t>(at - base + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return SpoolError(SpoolErrorKind::kIo, base::Sprintf("spool: read failed: %s", std::strerror(errno)));
    if (r == 0) {
      return SpoolError(SpoolErrorKind::kIo,
                        base::Sprintf("spool: segment at %d ends at %d, before %d", base, at + got, at + want));
    }
    got += static_cast<size_t>(r);
  }
  buf_fd_ = fd;
  buf_at_ = at;
  return base::Ok();
}

base::Result<uint64_t> SegmentReader::FindMagic(int fd, uint64_t base, uint64_t from, uint64_t limit) {
  uint64_t at = from;
  while (limit - at >= kRecordMagic.size()) {
    RETURN_IF_ERROR(Fill(fd, base, at, kRecordMagic.size(), limit));
    // With 100 bytes available and no hit, the scan moves on 97 and looks at the last 3 again.
    const uint64_t avail = std::min<uint64_t>(buf_at_ + buf_.size(), limit) - at;
    const size_t hit = Bytes(at, avail).find(kRecordMagic);
    if (hit != std::string_view::npos) return at + hit;
    // The last bytes may start a magic that the next chunk completes.
    at += avail - (kRecordMagic.size() - 1);
  }
  return limit;
}

base::Result<SegmentReader::Found> SegmentReader::Next(int fd, uint64_t base, uint64_t from, uint64_t limit) {
  uint64_t at = from;
  while (limit - at >= kRecordHeaderBytes) {
    RETURN_IF_ERROR(Fill(fd, base, at, kRecordHeaderBytes, limit));
    // The length is not yet covered by a checked CRC, so it must fit before the limit before that
    // much is read.
    if (auto h = ParseRecordHeader(Bytes(at, kRecordHeaderBytes));
        h && h->body_bytes <= limit - at - kRecordHeaderBytes) {
      const uint64_t n = kRecordHeaderBytes + h->body_bytes;
      RETURN_IF_ERROR(Fill(fd, base, at, n, limit));
      const std::string_view body = Bytes(at + kRecordHeaderBytes, h->body_bytes);
      if (Crc32c(body) == h->crc) {
        return Found{.found = true, .at = at, .end = at + n, .skipped = at - from, .body = body};
      }
    }
    // Moves on by one byte, not by the stated length, which may itself be damaged and would jump
    // over good records.
    ASSIGN_OR_RETURN(at, FindMagic(fd, base, at + 1, limit));
  }
  // Reached also with fewer than 12 bytes left, which then count as skipped.
  return Found{.at = limit, .end = limit, .skipped = limit - from};
}

}  // namespace trel::spool
