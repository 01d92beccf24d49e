/*
 * Provides the destinations for finished log records: a file descriptor or a list in memory.
 * NewFdSink keeps a process-wide table of weak references, so callers naming the same descriptor
 * share one FdSink and its lock for as long as somebody holds it.
 */
#include "logger/sink.h"

#include <unistd.h>

#include <cerrno>

namespace trel::logger {
namespace {

class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    // The lock spans the whole loop: if write takes 60 of 100 bytes, the other 40 follow before
    // another thread's record.
    while (!record.empty()) {
      ssize_t n = ::write(fd_, record.data(), record.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // lost
      }
      record.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  std::mutex mu_;
  const int fd_;
};

}  // namespace

std::shared_ptr<Sink> NewFdSink(int fd) {
  // One sink (and lock) per descriptor, so loggers of different
  // configurations that share standard output still never interleave.
  static auto* mu = new std::mutex();
  static auto* sinks = new std::vector<std::pair<int, std::weak_ptr<Sink>>>();
  std::lock_guard lock(*mu);
  for (auto& [known_fd, weak] : *sinks) {
    if (known_fd != fd) continue;
    // An expired entry is refilled in place, so the table keeps one entry per descriptor.
    if (auto sink = weak.lock()) return sink;
    auto sink = std::make_shared<FdSink>(fd);
    weak = sink;
    return sink;
  }
  auto sink = std::make_shared<FdSink>(fd);
  sinks->emplace_back(fd, sink);
  return sink;
}

void MemorySink::Write(std::string_view record) {
  if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
  std::lock_guard lock(mu_);
  lines_.emplace_back(record);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

}  // namespace trel::logger
