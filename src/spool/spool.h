// A store-and-forward spool on disk: publications the broker could not take
// are appended here and forwarded later, oldest first, by a forwarder that
// removes what the broker acknowledged.
//
//   ASSIGN_OR_RETURN(auto spool, Spool::Open("/var/lib/ingestor/spool", {}));
//   RETURN_IF_ERROR(spool->Append(topic, payload));   // kFull: no room now
//   RETURN_IF_ERROR(spool->Sync());                   // once per batch (kBatch)
//
//   // The forwarder:
//   ASSIGN_OR_RETURN(std::vector<SpoolRecord> batch, spool->Peek(64));
//   ... publish batch, wait for the broker ...
//   RETURN_IF_ERROR(spool->Remove(batch.back().id));
//
// The directory holds segment files (<base position>.seg) written append
// only, a "head" file with the position up to which records were removed
// (two copies with a CRC each, overwritten in turn, so that a write torn by
// a crash leaves the previous one), and a "lock" file that keeps a second
// Spool off the directory. Each record carries a CRC32C (see
// spool/record.h). Open reads the segments once from the head on (so it
// takes longer the more is spooled): damaged bytes (a tail torn by a crash,
// a flipped byte) are logged once with their size and passed over; the
// records around them stay readable, and appends go to a new segment.
//
// Delivery is at least once: a record is delivered until Remove covers it.
// A process that ends without a sync loses no Remove; a power loss may lose
// the last one (kAlways, kBatch) or the last few seconds' (kNever), and the
// records they covered come again.
//
// Durability of an Append, by SyncMode:
//   kAlways  on disk when Append returns (fdatasync per record);
//   kBatch   on disk when the next Sync returns;
//   kNever   when the kernel writes it back (a process crash loses nothing,
//            a power loss may lose the last seconds).
// In kAlways and kBatch, Remove also syncs the head file before it returns;
// segment files and their names are synced when a segment is full and
// another begins.
//
// Threads: Append and Sync may be called from any threads at once (they are
// serialised); Peek and Remove from another thread at the same time (they
// are serialised with each other, not with appends). Records appended are
// seen by a Peek that starts after the Append returned.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "spool/spool_error.h"

namespace trel::spool {

enum class SyncMode { kAlways, kBatch, kNever };

struct SpoolOptions {
  // Bound of the directory: the total length of the spool's files (segments
  // and head file). An Append that would pass it fails with kFull.
  uint64_t max_bytes = uint64_t{1} << 30;
  // A segment file is closed and the next one begun when a record would
  // take it past this length (a larger record gets a segment of its own).
  // Space comes back a whole segment at a time, once all of its records are
  // removed: so it is capped at a quarter of max_bytes.
  uint64_t segment_bytes = uint64_t{64} << 20;
  // When appended records reach the disk (see above).
  SyncMode sync = SyncMode::kBatch;
};

struct SpoolRecord {
  // The record's position in the spool: increasing in append order, across
  // restarts. Pass it to Remove.
  uint64_t id = 0;
  // Where the record after it begins: a Peek from there reads on.
  uint64_t next = 0;
  std::vector<std::string> topic;
  std::string payload;
};

class Spool {
 public:
  // Opens (creating nothing but its own files) the spool in `dir`, an
  // existing writable directory, and scans what it holds. Fails with kIo
  // when the directory is missing, not a directory, not writable or
  // unreadable, and kBusy when another Spool has it open.
  static base::Result<std::unique_ptr<Spool>> Open(const std::string& dir, const SpoolOptions& options);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Adds a record at the end. Fails, adding nothing, with kFull when it
  // would take the directory past max_bytes, kTooLarge when it never could,
  // kIo when writing or syncing fails.
  base::Status Append(std::span<const std::string> topic, std::string_view payload);
  // Forces appended records to disk (fdatasync). Fails with kIo.
  base::Status Sync();

  // Up to `max_records` of the oldest records not removed, in append order,
  // from `from` on (a record's `next`, to read on past records still being
  // forwarded; 0: from the oldest), ending with the first record that takes
  // the records read to `max_bytes` (so at least one). Records are not
  // removed by reading them: the same ones come again until Remove covers
  // them. Fails with kIo.
  base::Result<std::vector<SpoolRecord>> Peek(size_t max_records, uint64_t from = 0,
                                              uint64_t max_bytes = UINT64_MAX);
  // Removes every record whose id is at most `up_to_id`, persists the new
  // head and deletes the segment files that hold only removed records (the
  // last one, which appends may still go to, at an Append that needs its
  // room or finds it a quarter full).
  // Fails with kIo; the records removed stay removed in this process.
  base::Status Remove(uint64_t up_to_id);

  // What the directory's files take, in bytes (counted against max_bytes).
  uint64_t bytes() const;
  // Records not removed yet.
  uint64_t records() const;

 private:
  struct Segment;
  struct Impl;
  explicit Spool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace trel::spool
