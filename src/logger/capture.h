// Captures log records in tests.
//
//   logger::LogCapture capture;
//   RunTheCode();
//   EXPECT_TRUE(capture.Contains(R"("table":"t1")"));
//   EXPECT_THAT(capture.Messages(), Contains("注册路由: 设备表=t1"));
//
// While alive, the default logger writes JSON records at DEBUG into memory;
// on destruction the previous default logger is restored. Loggers derived
// before the capture began keep writing where they did. Records keep the
// Syslog identity of the logger the capture replaced. Thread-safe readers;
// create and destroy captures on one thread, without overlapping lifetimes
// except by nesting.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace trel::logger {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Raw JSON lines, without line ends, in the order written.
  std::vector<std::string> Lines() const;
  // Whether any line contains `substring`.
  bool Contains(std::string_view substring) const;
  // The "msg" of every record, unescaped, in order.
  std::vector<std::string> Messages() const;
  // All lines joined by '\n'.
  std::string Text() const;

 private:
  std::shared_ptr<MemorySink> sink_;
  Logger previous_;
};

}  // namespace trel::logger
