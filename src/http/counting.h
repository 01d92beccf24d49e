// The listener's metrics as its serving code records them: the refusal
// series resolved once, the series of a connection's last answer kept with
// the connection. Part of the listener's insides.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/deadlines.h"
#include "http/listener.h"

namespace trel::http {

// Why a bound refused or cut a connection; the reasons of
// ListenerMetrics::rejected_connections, in this order.
enum class Refusal : uint8_t {
  kConnectionLimit,
  kHeaderTimeout,
  kReadTimeout,
  kWriteTimeout,
  kHeaderTooLarge,
  kBodyTooLarge,
  kBufferFull,
  kMalformed,
};
inline constexpr std::size_t kRefusals = 8;

// The reason a refusal answered with `status` counts under.
Refusal RefusalOf(int status);

// The series a connection's last answer was counted in: the next answer
// with the same label and status is counted without a lookup.
struct AnswerSeries {
  std::string label;
  int status = 0;
  metrics::Counter* requests = nullptr;
  metrics::Histogram* duration = nullptr;
};

class ListenerCounts {
 public:
  explicit ListenerCounts(const ListenerMetrics& m);

  // Whether answers are counted, so requests' first bytes need a time.
  bool answers() const { return m_.requests != nullptr || m_.request_duration != nullptr; }

  void Opened() const {
    if (m_.open_connections != nullptr) m_.open_connections->Add(1);
  }
  void Closed() const {
    if (m_.open_connections != nullptr) m_.open_connections->Add(-1);
  }
  void Refused(Refusal why) const {
    if (metrics::Counter* c = refused_[static_cast<std::size_t>(why)]) c->Add();
  }
  // An answer with `status` to a request labelled `label` whose first byte
  // came at `started` (NowNs; 0: unknown, no duration is recorded).
  void Answered(AnswerSeries& last, std::string_view label, int status, SteadyNs started) const;

 private:
  const ListenerMetrics m_;
  std::array<metrics::Counter*, kRefusals> refused_{};
};

}  // namespace trel::http
