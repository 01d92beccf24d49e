#include "spool/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "logger/logger.h"
#include "spool/crc32c.h"
#include "spool/record.h"
#include "spool/segment_reader.h"

namespace trel::spool {
namespace {

// The head file holds two copies of the head, written in turn: a write torn
// by a crash spoils one, and the other (the previous head) is read instead.
// A copy: magic, sequence number (u64), position (u64), CRC32C of those.
constexpr std::string_view kHeadMagic{"\xffSPH", 4};
constexpr size_t kHeadCopyBytes = 24;
constexpr uint64_t kHeadFileBytes = 2 * kHeadCopyBytes;
constexpr std::string_view kSegmentSuffix = ".seg";
constexpr size_t kSegmentDigits = 20;

std::string Errno() { return std::strerror(errno); }

base::Error IoError(std::string message) { return SpoolError(SpoolErrorKind::kIo, std::move(message)); }

std::string SegmentName(uint64_t base) {
  std::string digits = std::to_string(base);
  return std::string(kSegmentDigits - digits.size(), '0') + digits + std::string(kSegmentSuffix);
}

// The base position a segment file's name gives, if it is one.
std::optional<uint64_t> ParseSegmentName(std::string_view name) {
  if (name.size() != kSegmentDigits + kSegmentSuffix.size() || !name.ends_with(kSegmentSuffix)) return std::nullopt;
  uint64_t base = 0;
  for (char c : name.substr(0, kSegmentDigits)) {
    if (c < '0' || c > '9' || base > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::nullopt;
    base = base * 10 + static_cast<uint64_t>(c - '0');
  }
  return base;
}

base::Status WriteAll(int fd, std::string_view bytes, uint64_t offset, size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    const ssize_t r = ::pwrite(fd, bytes.data() + written, bytes.size() - written,
                               static_cast<off_t>(offset + written));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return IoError(base::Sprintf("spool: write failed: %s", Errno()));
    written += static_cast<size_t>(r);
  }
  return base::Ok();
}

base::Status SyncFile(int fd, const std::string& path) {
  if (::fdatasync(fd) != 0) return IoError(base::Sprintf("spool: sync of %s failed: %s", path, Errno()));
  return base::Ok();
}

// Makes a new or removed name in `dir` durable.
base::Status SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return IoError(base::Sprintf("spool: open of %s failed: %s", dir, Errno()));
  const int r = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (r != 0) return IoError(base::Sprintf("spool: sync of %s failed: %s", dir, std::strerror(err)));
  return base::Ok();
}

void Put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

uint64_t Get64(std::string_view s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

std::string HeadCopy(uint64_t sequence, uint64_t position) {
  std::string b(kHeadMagic);
  Put64(b, sequence);
  Put64(b, position);
  const uint32_t crc = Crc32c(b);
  for (int i = 0; i < 4; ++i) b += static_cast<char>((crc >> (8 * i)) & 0xff);
  return b;
}

struct HeadState {
  uint64_t sequence = 0;
  uint64_t position = 0;
};

// The newer of the head file's whole copies, if either is whole.
std::optional<HeadState> ParseHead(std::string_view file) {
  std::optional<HeadState> best;
  for (size_t at = 0; at + kHeadCopyBytes <= file.size(); at += kHeadCopyBytes) {
    const std::string_view copy = file.substr(at, kHeadCopyBytes);
    const HeadState h{Get64(copy, 4), Get64(copy, 12)};
    if (HeadCopy(h.sequence, h.position) == copy && (!best || h.sequence > best->sequence)) best = h;
  }
  return best;
}

}  // namespace

struct Spool::Segment {
  Segment(uint64_t b, std::string p, int f) : base(b), path(std::move(p)), fd(f) {}
  ~Segment() { ::close(fd); }
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  const uint64_t base;
  const std::string path;
  const int fd;
  // Bytes of the file the readers may see. Written by the appender under
  // Impl::mu, which alone changes it (so it reads it without the lock).
  uint64_t size = 0;
};

// Lock order: read_mu, write_mu, mu.
struct Spool::Impl {
  std::string dir;
  SpoolOptions options;
  int lock_fd = -1;

  // Appends: the segment they go to (the last one), the record's bytes.
  std::mutex write_mu;
  std::shared_ptr<Segment> active;
  std::string record;

  // Peek and Remove.
  std::mutex read_mu;
  SegmentReader reader;
  struct Seen {
    uint64_t at;
    uint64_t end;
  };
  std::vector<Seen> window;  // the records the last Peek returned
  uint64_t reported_until = 0;  // damage before this position was logged
  Message scratch;
  int head_fd = -1;
  uint64_t head_sequence = 0;

  // What both sides see.
  mutable std::mutex mu;
  std::deque<std::shared_ptr<Segment>> segments;  // by base
  uint64_t head = 0;  // records before it are removed
  uint64_t end = 0;   // the position after the last record appended
  uint64_t bytes = 0;
  uint64_t records = 0;

  ~Impl() {
    if (active != nullptr && options.sync != SyncMode::kNever) (void)SyncFile(active->fd, active->path);
    if (head_fd >= 0) ::close(head_fd);
    if (lock_fd >= 0) ::close(lock_fd);
  }

  std::string PathOf(std::string_view name) const { return dir + "/" + std::string(name); }

  void ReportDamage(const Segment& seg, uint64_t at, uint64_t n, bool tail) {
    if (at < reported_until) return;
    reported_until = at + n;
    logger::Warnf(tail ? "spool: skipped a torn tail of %d bytes at offset %d of %s"
                       : "spool: skipped %d damaged bytes at offset %d of %s",
                  n, at - seg.base, seg.path);
  }

  // Calls `visit` with each readable record from `from` on, in order, until
  // it returns false. Caller holds read_mu.
  using Visit = std::function<bool(const SegmentReader::Found&, Message&)>;
  base::Status Walk(uint64_t from, const Visit& visit) {
    std::vector<std::pair<std::shared_ptr<Segment>, uint64_t>> snapshot;
    {
      std::lock_guard lock(mu);
      for (const auto& s : segments) snapshot.emplace_back(s, s->base + s->size);
    }
    uint64_t pos = from;
    for (const auto& [seg, seg_end] : snapshot) {
      if (seg_end <= pos) continue;
      pos = std::max(pos, seg->base);
      while (pos < seg_end) {
        ASSIGN_OR_RETURN(SegmentReader::Found f, reader.Next(seg->fd, seg->base, pos, seg_end));
        if (f.skipped > 0) ReportDamage(*seg, f.at - f.skipped, f.skipped, !f.found);
        if (!f.found) break;
        pos = f.end;
        if (!DecodeRecordBody(f.body, scratch)) {
          // A body whose CRC matches but whose lengths do not add up was
          // written wrong, not damaged later; passed over all the same.
          ReportDamage(*seg, f.at, f.end - f.at, false);
          continue;
        }
        if (!visit(f, scratch)) return base::Ok();
      }
    }
    return base::Ok();
  }

  // Overwrites the older copy in the head file.
  base::Status WriteHead(uint64_t position) {
    // After a failed write the same copy is written again: the other one
    // stays whole.
    const uint64_t sequence = head_sequence + 1;
    size_t written = 0;
    RETURN_IF_ERROR(WriteAll(head_fd, HeadCopy(sequence, position), (sequence % 2) * kHeadCopyBytes, written));
    if (options.sync != SyncMode::kNever) RETURN_IF_ERROR(SyncFile(head_fd, PathOf("head")));
    head_sequence = sequence;
    return base::Ok();
  }

  // Opens the head file and reads its position: 0 (forward everything)
  // when it is new or both copies are damaged.
  base::Result<uint64_t> ReadHead() {
    const std::string path = PathOf("head");
    head_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (head_fd < 0) return IoError(base::Sprintf("spool: open of %s failed: %s", path, Errno()));
    char buf[kHeadFileBytes];
    const ssize_t n = ::pread(head_fd, buf, sizeof buf, 0);
    if (n < 0) return IoError(base::Sprintf("spool: read of %s failed: %s", path, Errno()));
    if (n == 0) return uint64_t{0};
    const std::optional<HeadState> h = ParseHead(std::string_view(buf, static_cast<size_t>(n)));
    if (!h) {
      logger::Warnf("spool: head file %s is damaged; forwarding from the oldest record", path);
      return uint64_t{0};
    }
    head_sequence = h->sequence;
    return h->position;
  }

  // Finds the segment files, drops those wholly removed, counts the records.
  base::Status Load() {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return IoError(base::Sprintf("spool: cannot read directory %s: %s", dir, Errno()));
    std::vector<std::pair<uint64_t, std::string>> found;
    while (const dirent* e = ::readdir(d)) {
      if (auto base = ParseSegmentName(e->d_name)) found.emplace_back(*base, e->d_name);
    }
    ::closedir(d);
    std::sort(found.begin(), found.end());

    ASSIGN_OR_RETURN(head, ReadHead());
    std::vector<std::string> doomed;
    for (const auto& [base, name] : found) {
      const std::string path = PathOf(name);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return IoError(base::Sprintf("spool: open of %s failed: %s", path, Errno()));
      auto seg = std::make_shared<Segment>(base, path, fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0) return IoError(base::Sprintf("spool: stat of %s failed: %s", path, Errno()));
      seg->size = static_cast<uint64_t>(st.st_size);
      if (seg->size == 0 || base + seg->size <= head) {
        doomed.push_back(path);
        continue;
      }
      if (!segments.empty() && base < end) {
        logger::Warnf("spool: %s overlaps the segment before it; left unread", path);
        continue;
      }
      segments.push_back(std::move(seg));
      end = base + segments.back()->size;
      bytes += segments.back()->size;
    }
    for (const std::string& path : doomed) ::unlink(path.c_str());
    end = std::max(end, head);
    bytes += kHeadFileBytes;
    RETURN_IF_ERROR(Walk(head, [&](const SegmentReader::Found&, Message&) {
      ++records;
      return true;
    }));
    reported_until = end;
    return base::Ok();
  }

  base::Status Roll() {
    if (active != nullptr && options.sync != SyncMode::kNever) RETURN_IF_ERROR(SyncFile(active->fd, active->path));
    active = nullptr;
    uint64_t base;
    {
      std::lock_guard lock(mu);
      base = end;
    }
    const std::string path = PathOf(SegmentName(base));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return IoError(base::Sprintf("spool: create of %s failed: %s", path, Errno()));
    auto seg = std::make_shared<Segment>(base, path, fd);
    if (options.sync != SyncMode::kNever) {
      if (base::Status st = SyncDir(dir); !st.ok()) {
        ::unlink(path.c_str());
        return st;
      }
    }
    std::lock_guard lock(mu);
    segments.push_back(seg);
    active = std::move(seg);
    return base::Ok();
  }

  // Writes `record` at the end of the active segment; on failure cuts the
  // file back so that the next record follows the last whole one.
  base::Status Write() {
    Segment& seg = *active;
    size_t written = 0;
    base::Status st = WriteAll(seg.fd, record, seg.size, written);
    if (st.ok() && options.sync == SyncMode::kAlways) st = SyncFile(seg.fd, seg.path);
    if (!st.ok()) {
      if (::ftruncate(seg.fd, static_cast<off_t>(seg.size)) != 0) {
        // The cut failed too: the partial record stays, readers pass over
        // it as damage, and the next record goes to a new segment.
        std::lock_guard lock(mu);
        seg.size += written;
        end += written;
        bytes += written;
        active = nullptr;
      }
      return st;
    }
    std::lock_guard lock(mu);
    seg.size += record.size();
    end += record.size();
    bytes += record.size();
    ++records;
    return base::Ok();
  }
};

Spool::Spool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Spool::~Spool() = default;

base::Result<std::unique_ptr<Spool>> Spool::Open(const std::string& dir, const SpoolOptions& options) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return IoError(base::Sprintf("spool: directory %s: %s", dir, Errno()));
  if (!S_ISDIR(st.st_mode)) return IoError(base::Sprintf("spool: %s is not a directory", dir));

  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  impl->options = options;
  const uint64_t room = options.max_bytes > kHeadFileBytes ? options.max_bytes - kHeadFileBytes : 0;
  impl->options.segment_bytes = std::max<uint64_t>(1, std::min(options.segment_bytes, room / 4));

  const std::string lock_path = impl->PathOf("lock");
  impl->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (impl->lock_fd < 0) {
    return IoError(base::Sprintf("spool: directory %s is not writable: %s", dir, Errno()));
  }
  if (::flock(impl->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return SpoolError(SpoolErrorKind::kBusy, base::Sprintf("spool: %s is in use", dir));
    return IoError(base::Sprintf("spool: lock of %s failed: %s", lock_path, Errno()));
  }
  // The lock and head files may be there already: creating a file proves
  // the directory writable (whatever the caller's privileges).
  const std::string probe = impl->PathOf("probe.tmp");
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return IoError(base::Sprintf("spool: directory %s is not writable: %s", dir, Errno()));
  ::close(fd);
  ::unlink(probe.c_str());

  {
    std::scoped_lock lock(impl->read_mu, impl->write_mu);
    RETURN_IF_ERROR(impl->Load());
  }
  return std::unique_ptr<Spool>(new Spool(std::move(impl)));
}

base::Status Spool::Append(std::span<const std::string> topic, std::string_view payload) {
  Impl& m = *impl_;
  const uint64_t n = RecordBytes(topic, payload);
  const uint64_t room = m.options.max_bytes > kHeadFileBytes ? m.options.max_bytes - kHeadFileBytes : 0;
  if (n > room || n - kRecordHeaderBytes > std::numeric_limits<uint32_t>::max()) {
    return SpoolError(SpoolErrorKind::kTooLarge,
                      base::Sprintf("spool: a record of %d bytes cannot fit within %d bytes", n, m.options.max_bytes));
  }
  std::lock_guard write_lock(m.write_mu);
  std::shared_ptr<Segment> retired;
  {
    std::lock_guard lock(m.mu);
    // Every record is removed, and Remove left the last segment (it may be
    // the one appends go to). It goes when its room is needed, or when it
    // holds a quarter of a segment: removed bytes stay counted against the
    // bound only in small amounts, and a forwarder that keeps up does not
    // make a file per record.
    if (!m.segments.empty() && m.end <= m.head &&
        (m.bytes + n > m.options.max_bytes || m.segments.back()->size >= m.options.segment_bytes / 4)) {
      retired = std::move(m.segments.back());
      m.segments.pop_back();
      m.bytes -= retired->size;
      m.active = nullptr;
    }
    if (m.bytes + n > m.options.max_bytes) {
      if (retired != nullptr) ::unlink(retired->path.c_str());
      return SpoolError(SpoolErrorKind::kFull, base::Sprintf("spool: full (%d of %d bytes; a record of %d more)",
                                                             m.bytes, m.options.max_bytes, n));
    }
  }
  if (retired != nullptr) ::unlink(retired->path.c_str());
  if (m.active == nullptr || (m.active->size > 0 && m.active->size + n > m.options.segment_bytes)) {
    RETURN_IF_ERROR(m.Roll());
  }
  m.record.clear();
  AppendRecord(m.record, topic, payload);
  return m.Write();
}

base::Status Spool::Sync() {
  std::lock_guard lock(impl_->write_mu);
  if (impl_->active == nullptr) return base::Ok();
  return SyncFile(impl_->active->fd, impl_->active->path);
}

base::Result<std::vector<SpoolRecord>> Spool::Peek(size_t max_records, uint64_t from, uint64_t max_bytes) {
  Impl& m = *impl_;
  std::vector<SpoolRecord> out;
  std::lock_guard read_lock(m.read_mu);
  m.window.clear();
  if (max_records == 0) return out;
  uint64_t head;
  {
    std::lock_guard lock(m.mu);
    head = m.head;
  }
  uint64_t bytes = 0;
  RETURN_IF_ERROR(m.Walk(std::max(head, from), [&](const SegmentReader::Found& f, Message& msg) {
    out.push_back({.id = f.at, .next = f.end, .topic = std::move(msg.topic), .payload = std::move(msg.payload)});
    m.window.push_back({f.at, f.end});
    bytes += f.end - f.at;
    return out.size() < max_records && bytes < max_bytes;
  }));
  return out;
}

base::Status Spool::Remove(uint64_t up_to_id) {
  Impl& m = *impl_;
  std::lock_guard read_lock(m.read_mu);
  uint64_t head;
  {
    std::lock_guard lock(m.mu);
    head = m.head;
  }
  uint64_t next = head;
  uint64_t removed = 0;
  // The last Peek's records spare a second reading when they begin at the
  // head (a Peek that read on from further has them further on).
  if (!m.window.empty() && m.window.front().at == head) {
    for (const Impl::Seen& s : m.window) {
      if (s.at > up_to_id) break;
      next = s.end;
      ++removed;
    }
  }
  m.window.clear();
  if (up_to_id >= next) {
    // Beyond what the last Peek returned: read on to find the records.
    RETURN_IF_ERROR(m.Walk(next, [&](const SegmentReader::Found& f, Message&) {
      if (f.at > up_to_id) return false;
      next = f.end;
      ++removed;
      return true;
    }));
  }
  if (next == head) return base::Ok();

  std::vector<std::shared_ptr<Segment>> doomed;
  {
    std::lock_guard lock(m.mu);
    m.head = next;
    m.records -= std::min(m.records, removed);
    // The last segment may still be written to; once all of it is
    // removed, the next Append deletes it.
    while (m.segments.size() > 1 && m.segments.front()->base + m.segments.front()->size <= next) {
      m.bytes -= m.segments.front()->size;
      doomed.push_back(std::move(m.segments.front()));
      m.segments.pop_front();
    }
  }
  RETURN_IF_ERROR(m.WriteHead(next));
  for (const auto& seg : doomed) {
    if (::unlink(seg->path.c_str()) != 0 && errno != ENOENT) {
      return IoError(base::Sprintf("spool: delete of %s failed: %s", seg->path, Errno()));
    }
  }
  return base::Ok();
}

uint64_t Spool::bytes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bytes;
}

uint64_t Spool::records() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

}  // namespace trel::spool
