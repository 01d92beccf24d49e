/*
 * Maps refusal statuses to reasons and updates the listener's metrics, where a null metric pointer
 * turns off just its own part. Answered looks series up through the caller's AnswerSeries, so that
 * object must stay with one ListenerCounts.
 */
#include "http/counting.h"

#include <charconv>
#include <chrono>

namespace trel::http {

namespace {

// Refused indexes by the enum's value, so swapping two names would count one reason under the
// other.
constexpr std::array<std::string_view, kRefusals> kRefusalNames = {
    "connection_limit", "header_timeout", "read_timeout", "write_timeout",
    "header_too_large", "body_too_large", "buffer_full",  "malformed",
};

}  // namespace

Refusal RefusalOf(int status) {
  switch (status) {
    case 408:
      return Refusal::kReadTimeout;
    case 413:
      return Refusal::kBodyTooLarge;
    case 431:
      return Refusal::kHeaderTooLarge;
    case 503:
      return Refusal::kBufferFull;
    default:
      return Refusal::kMalformed;
  }
}

ListenerCounts::ListenerCounts(const ListenerMetrics& m) : m_(m) {
  if (m_.rejected_connections == nullptr) return;
  for (std::size_t i = 0; i < kRefusals; ++i) refused_[i] = &m_.rejected_connections->With({kRefusalNames[i]});
}

void ListenerCounts::Answered(AnswerSeries& last, std::string_view label, int status, SteadyNs started) const {
  if (!answers()) return;
  // A fresh AnswerSeries has status 0, so the first answer with a real status always resolves its
  // series.
  if (last.status != status || last.label != label) {
    last.label.assign(label);
    last.status = status;
    // Room for any 32-bit int, at most a sign and ten digits, so the conversion cannot run out of
    // space.
    char code[12];
    const auto end = std::to_chars(code, code + sizeof code, status).ptr;
    last.requests = m_.requests != nullptr ? &m_.requests->With({label, std::string_view(code, end - code)}) : nullptr;
    last.duration = m_.request_duration != nullptr ? &m_.request_duration->With({label}) : nullptr;
  }
  if (last.requests != nullptr) last.requests->Add();
  if (last.duration != nullptr && started != 0) last.duration->Observe(std::chrono::nanoseconds(NowNs() - started));
}

}  // namespace trel::http
