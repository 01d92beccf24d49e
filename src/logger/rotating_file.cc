/*
 * Appends log records to one file, renames it aside when it is full, and leaves pruning and gzip
 * work to a background thread. Write opens the file on demand through OpenLocked and calls
 * RotateLocked before a record that would not fit; both run under mu_ and, on success, raise a
 * counter that MaintenanceLoop waits on. The thread runs Maintain with neither mutex held and
 * finds its work by listing the directory, so backups left by earlier runs are handled too. Where
 * both mutexes are needed, mu_ is taken before maint_mu_.
 */
#include "logger/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

namespace trel::logger {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kDefaultMaxSize = 100 * 1024 * 1024;
constexpr int64_t kMillisPerDay = 24 * 60 * 60 * 1000;
constexpr std::string_view kGzipSuffix = ".gz";
// "2006-01-02T15-04-05.000": the time stamp in backup names.
constexpr size_t kStampLen = 23;

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes fixed-width, zero-padded UTC fields (83 ms becomes ".083"), because ParseStamp reads them
// back by position.
std::string FormatStamp(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

// Milliseconds since the epoch of a backup time stamp, or -1.
int64_t ParseStamp(std::string_view s) {
  if (s.size() != kStampLen) return -1;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kStampLen; ++i) {
    char want = kShape[i];
    bool ok = want == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == want;
    if (!ok) return -1;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  // "2024-05-01T08-30-00.123" gives tm_year 124 and tm_mon 4. timegm reads the fields as UTC,
  // mirroring gmtime_r in FormatStamp, and the result is 1714552200123.
  struct tm tm {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  time_t secs = timegm(&tm);
  return static_cast<int64_t>(secs) * 1000 + num(20, 3);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Compresses src into dst (gzip); on success removes src, on failure dst.
void CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  struct stat st {};
  mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 07777) : 0644;
  // O_TRUNC discards a partial copy that an interrupted compression left under the same name.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return;
  }
  ::fchmod(out, mode);  // as the original, whatever the umask
  // From here on a successful gzdopen owns `out`, so gzclose closes it; only when gzdopen fails
  // must it be closed by hand.
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return;
  }
  bool ok = true;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  // gzclose stands first in the condition so that it runs even after a failed read or write. It
  // also flushes the last compressed data, so its result has to be known before the source is
  // removed.
  ok = gzclose(gz) == Z_OK && ok;  // closes `out`
  ::close(in);
  ::unlink(ok ? src.c_str() : dst.c_str());
}

struct Backup {
  std::string name;  // file name in the log's directory
  int64_t stamp_ms;
  bool compressed;
};

}  // namespace

RotatingFile::RotatingFile(RotationOptions options) : options_(std::move(options)) {
  maint_thread_ = std::thread([this] { MaintenanceLoop(); });
}

RotatingFile::~RotatingFile() {
  {
    // stop_ changes under the mutex so that the thread cannot miss it between testing its
    // condition and going to sleep. The loop serves outstanding requests before it looks at stop_,
    // so the join may wait for a whole compression.
    std::lock_guard lock(maint_mu_);
    stop_ = true;
  }
  maint_cv_.notify_all();
  maint_thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFile::Write(std::string_view record) {
  const int64_t max = options_.max_size > 0 ? options_.max_size : kDefaultMaxSize;
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    // OpenLocked may itself rotate a full file left by an earlier run; size_ is then 0 and the
    // check below lets the record through.
    OpenLocked(record.size());
    if (fd_ < 0) return;
  }
  // A record larger than the limit goes alone into a fresh file rather than
  // being dropped.
  if (size_ > 0 && size_ + static_cast<int64_t>(record.size()) > max) {
    RotateLocked();
    if (fd_ < 0) return;
  }
  if (WriteAll(fd_, record)) size_ += static_cast<int64_t>(record.size());
}

void RotatingFile::OpenLocked(size_t next_len) {
  const int64_t max = options_.max_size > 0 ? options_.max_size : kDefaultMaxSize;
  std::error_code ec;
  fs::path dir = fs::path(options_.path).parent_path();
  if (!dir.empty()) fs::create_directories(dir, ec);
  fd_ = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    if (!open_failed_) {
      std::string line = "打开日志文件失败: " + options_.path + ", " + std::strerror(errno) + "\n";
      WriteAll(STDERR_FILENO, line);
    }
    open_failed_ = true;
    return;
  }
  open_failed_ = false;
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  // The size found on disk counts towards the limit. With a limit of 100, a file of 90 bytes and a
  // record of 20 rotate at once, while 80 and 20 still fit, as exactly 100 is allowed.
  if (size_ > 0 && size_ + static_cast<int64_t>(next_len) > max) {
    RotateLocked();  // requests maintenance itself
  } else {
    RequestMaintenance();  // compress and prune what earlier runs left
  }
}

// Expects mu_ held and fd_ open. May return with fd_ at -1 when the file cannot be reopened, so
// callers test it before writing.
void RotatingFile::RotateLocked() {
  std::string backup = BackupNameLocked();
  ::close(fd_);
  fd_ = -1;
  if (::rename(options_.path.c_str(), backup.c_str()) != 0) {
    // Keep appending to the current file rather than losing records; the
    // next record tries again.
    fd_ = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    struct stat st {};
    size_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 ? st.st_size : 0;
    return;
  }
  size_ = 0;
  fd_ = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  RequestMaintenance();
}

std::string RotatingFile::BackupNameLocked() {
  fs::path path(options_.path);
  fs::path dir = path.parent_path();
  std::string prefix = path.stem().string() + "-";
  std::string ext = path.extension().string();
  // Two rotations in one millisecond must not overwrite each other's backup.
  int64_t ms = std::max(NowMillis(), last_backup_ms_ + 1);
  // Starts past the last stamp used, even if the clock stood still or went back: after 5000, a
  // clock reading of 5000 starts at 5001. The gzip name is checked as well, since a compressed
  // backup no longer has its plain name on disk.
  for (;; ++ms) {
    fs::path candidate = dir / (prefix + FormatStamp(ms) + ext);
    std::error_code ec;
    if (!fs::exists(candidate, ec) && !fs::exists(candidate.string() + std::string(kGzipSuffix), ec)) {
      last_backup_ms_ = ms;
      return candidate.string();
    }
  }
}

void RotatingFile::RequestMaintenance() {
  {
    std::lock_guard lock(maint_mu_);
    ++requested_;
  }
  maint_cv_.notify_all();
}

void RotatingFile::WaitForMaintenance() {
  std::unique_lock lock(maint_mu_);
  // The target is fixed on entry, so requests made while waiting do not prolong the wait.
  uint64_t target = requested_;
  maint_cv_.wait(lock, [&] { return done_ >= target; });
}

void RotatingFile::MaintenanceLoop() {
  std::unique_lock lock(maint_mu_);
  for (;;) {
    maint_cv_.wait(lock, [&] { return stop_ || requested_ > done_; });
    if (requested_ > done_) {
      // Requests that pile up while one run is going are served by the next.
      uint64_t target = requested_;
      // The mutex is released for the slow work, because writers call RequestMaintenance while
      // holding mu_ and would stall behind it. If requested_ goes from 3 to 4 during the run,
      // done_ becomes 3 and the loop runs once more.
      lock.unlock();
      Maintain();
      lock.lock();
      done_ = target;
      maint_cv_.notify_all();
      continue;
    }
    if (stop_) return;
  }
}

void RotatingFile::Maintain() {
  fs::path path(options_.path);
  fs::path dir = path.parent_path();
  std::string prefix = path.stem().string() + "-";
  std::string ext = path.extension().string();

  std::vector<Backup> backups;
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec)) continue;
    std::string name = entry.path().filename().string();
    std::string_view rest(name);
    // The dash in the prefix keeps the live file out: "app.log" does not start with "app-".
    if (!rest.starts_with(prefix)) continue;
    rest.remove_prefix(prefix.size());
    bool compressed = false;
    // Only ".gz" is cut here, so both kinds of backup go through the same extension and stamp
    // checks below.
    if (rest.ends_with(std::string(ext) + std::string(kGzipSuffix))) {
      compressed = true;
      rest.remove_suffix(kGzipSuffix.size());
    }
    if (!rest.ends_with(ext)) continue;
    rest.remove_suffix(ext.size());
    // The strict stamp format protects files of other logs: for
    // "app-web-2024-05-01T08-30-00.123.log" the rest still begins with "web-" and is refused.
    int64_t stamp = ParseStamp(rest);
    if (stamp < 0) continue;
    backups.push_back(Backup{std::move(name), stamp, compressed});
  }
  // Newest first.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.stamp_ms != b.stamp_ms ? a.stamp_ms > b.stamp_ms : a.name > b.name;
  });

  auto base_name = [](const Backup& b) {
    return b.compressed ? b.name.substr(0, b.name.size() - kGzipSuffix.size()) : b.name;
  };
  std::vector<Backup> keep;
  std::vector<Backup> remove;
  if (options_.max_backups > 0) {
    // A backup and its compressed copy (a compression cut short) count once.
    std::set<std::string> preserved;
    for (auto& b : backups) {
      // The name is recorded before the entry is moved from. With max_backups 2 and backups C,
      // B.gz, B, A from newest to oldest, the set grows 1, 2, 2, 3, so only A is removed.
      preserved.insert(base_name(b));
      (preserved.size() > options_.max_backups ? remove : keep).push_back(std::move(b));
    }
  } else {
    keep = std::move(backups);
  }
  if (options_.max_age_days > 0) {
    // Age comes from the stamp in the name, not from the file's modification time, so compressing
    // a backup does not make it younger.
    int64_t cutoff = NowMillis() - options_.max_age_days * kMillisPerDay;
    std::vector<Backup> young;
    for (auto& b : keep) (b.stamp_ms < cutoff ? remove : young).push_back(std::move(b));
    keep = std::move(young);
  }
  for (const auto& b : remove) {
    std::error_code rm_ec;
    // A failed removal is ignored; the file is listed again in the next run.
    fs::remove(dir / b.name, rm_ec);
  }
  if (!options_.compress) return;
  for (const auto& b : keep) {
    if (b.compressed) continue;
    std::string src = (dir / b.name).string();
    // Runs after pruning, so no time goes into compressing backups that are about to be deleted.
    CompressFile(src, src + std::string(kGzipSuffix));
  }
}

}  // namespace trel::logger
