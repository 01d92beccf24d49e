// A log file that rotates by size.
//
// Records are appended to `path`. When the next record would take the file
// past `max_size` bytes, the file is renamed to a backup named after the
// rotation time in UTC, with millisecond precision, between the file's base
// name and its extension:
//
//   /var/log/app.log  ->  /var/log/app-2024-05-01T08-30-00.123.log
//
// and a new, empty file takes its place. After every rotation (and when the
// file is first opened) a background thread prunes the backups, keeping the
// newest `max_backups` (0: all) that are at most `max_age_days` old
// (0: any age), and compresses the remaining ones with gzip
// (app-...123.log.gz). Writing never waits for that work.
//
// Thread-safe: writes and rotations are serialised by one lock. A record is
// never split across files; a record larger than `max_size` gets a file of
// its own. Failures (unwritable directory, full disk) lose records but never
// reach the caller; the file is opened again on the next record.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "logger/sink.h"

namespace trel::logger {

struct RotationOptions {
  std::string path;
  int64_t max_size = 100 * 1024 * 1024;  // bytes; <= 0 means 100 MB
  uint64_t max_backups = 0;              // backups kept; 0 keeps all
  int64_t max_age_days = 0;              // days backups are kept; <= 0 keeps them
  bool compress = true;                  // gzip backups
};

class RotatingFile final : public Sink {
 public:
  // Opens nothing yet: the file is opened (or created, with its directory)
  // on the first record. Starts the maintenance thread.
  explicit RotatingFile(RotationOptions options);
  // Finishes pending maintenance, then closes the file.
  ~RotatingFile() override;

  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  void Write(std::string_view record) override;

  // Blocks until the pruning and compression requested so far are done.
  void WaitForMaintenance();

 private:
  void OpenLocked(size_t next_len);
  void RotateLocked();
  std::string BackupNameLocked();
  void RequestMaintenance();
  void MaintenanceLoop();
  void Maintain();

  const RotationOptions options_;

  std::mutex mu_;  // guards the file
  int fd_ = -1;
  int64_t size_ = 0;
  int64_t last_backup_ms_ = 0;  // keeps backup names strictly increasing
  bool open_failed_ = false;    // report an open failure once per streak

  std::mutex maint_mu_;  // guards the maintenance requests
  std::condition_variable maint_cv_;
  uint64_t requested_ = 0;
  uint64_t done_ = 0;
  bool stop_ = false;
  std::thread maint_thread_;
};

}  // namespace trel::logger
