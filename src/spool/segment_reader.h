// Finds the whole records in a segment file, passing over damaged bytes.
//
// Positions are the spool's: a segment file holds the bytes from its base
// position on, so a byte's position is base + its offset in the file. The
// reader keeps one buffer of the file's bytes, read in chunks, so walking a
// segment record by record costs one read per chunk; bytes once read are
// taken to stay as they are (segments only grow).
//
// One reader serves one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trel::spool {

class SegmentReader {
 public:
  explicit SegmentReader(size_t chunk_bytes = 256 * 1024) : chunk_(chunk_bytes) {}

  struct Found {
    bool found = false;  // false: no whole record between `from` and the limit
    uint64_t at = 0;     // the record's position, or the limit
    uint64_t end = 0;    // the position after the record
    uint64_t skipped = 0;  // damaged bytes passed over from `from` to `at`
    std::string_view body;  // the record's body, valid until the next call
  };

  // The first record whose header and CRC check out, at or after `from`
  // and ending by `limit`, in the file `fd` whose first byte is at `base`.
  // Fails (an I/O error) only when the file cannot be read to `limit`.
  base::Result<Found> Next(int fd, uint64_t base, uint64_t from, uint64_t limit);

 private:
  // Makes the buffer hold [at, at + n); reads up to a chunk, never past `limit`.
  base::Status Fill(int fd, uint64_t base, uint64_t at, uint64_t n, uint64_t limit);
  std::string_view Bytes(uint64_t at, uint64_t n) const {
    return std::string_view(buf_).substr(at - buf_at_, n);
  }
  // The position of the next magic at or after `from`, or `limit`.
  base::Result<uint64_t> FindMagic(int fd, uint64_t base, uint64_t from, uint64_t limit);

  size_t chunk_;
  std::string buf_;
  int buf_fd_ = -1;
  uint64_t buf_at_ = 0;
};

}  // namespace trel::spool
