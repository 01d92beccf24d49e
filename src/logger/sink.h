// Where finished log records go.
//
// A Sink receives whole records (one line each, ending in '\n') and writes
// each one in a single piece under its own lock, so records written from
// different threads never interleave. Writing never reports an error: a
// record that cannot be written is lost.
//
//   auto out = logger::NewFdSink(STDERR_FILENO);
//   out->Write("time=... level=INFO msg=hello\n");
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace trel::logger {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one complete record. Thread-safe; may block on I/O.
  virtual void Write(std::string_view record) = 0;
};

// Writes to an open file descriptor that the caller keeps open (standard
// output or standard error), one write(2) call per record where the
// descriptor accepts it whole.
std::shared_ptr<Sink> NewFdSink(int fd);

// Keeps records in memory, without their line ends (used by LogCapture).
class MemorySink final : public Sink {
 public:
  void Write(std::string_view record) override;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace trel::logger
