// Cost of turning a device's values into a published point, without the
// broker: checks, conversion, value cache, JSON. The queue only counts.
#include <benchmark/benchmark.h>

#include <atomic>

#include "logger/logger.h"
#include "sdk/driver/reporter.h"

namespace trel::sdk::driver {
namespace {

// One fixed ten-field point goes through a DataReporter over and over, and what it publishes lands
// in a queue that adds up payload sizes and reports success. The first benchmark gives every field
// a tag with value bounds and a range condition; the second cuts the tags down to their ids, so
// the gap between the two is the cost of those settings. The first also runs with two threads
// calling one reporter.
class CountingMQ final : public conn::mq::MQ {
 public:
  void Callback(std::shared_ptr<conn::mq::Callback>) override {}
  base::Status Consume(const base::Context&, const std::vector<std::string>&, int, conn::mq::Handler) override {
    return base::Ok();
  }
  base::Status Publish(const base::Context&, const std::vector<std::string>&, std::string_view payload) override {
    bytes.fetch_add(payload.size(), std::memory_order_relaxed);
    return base::Ok();
  }
  base::Status UnSubscription(const base::Context&, const std::vector<std::string>&) override { return base::Ok(); }
  bool Connected() const override { return true; }
  std::atomic<size_t> bytes{0};
};

Point TenTagPoint() {
  Point p;
  p.table = "table01";
  p.id = "device0001";
  p.unix_time = 1700000000000;
  for (int i = 0; i < 10; ++i) {
    convert::Tag t;
    t.id = "tag" + std::to_string(i);
    t.tag_value = convert::TagValue{.min_value = 0, .max_value = 100, .min_raw = 4, .max_raw = 20};
    t.fixed = 2;
    t.range = convert::RangeSettings{
        .method = "valid",
        .conditions = {{.mode = "number", .condition = "range", .min_value = 0, .max_value = 100}},
        .active = "latest"};
    // Values run from 4.0 to 4.0 + 9 * 1.37 = 16.33, inside the raw bounds of 4 to 20.
    p.fields.push_back(Field{t, 4.0 + i * 1.37});
  }
  return p;
}

void BM_WritePointsTenConvertedTags(benchmark::State& state) {
  logger::SetLevel(logger::kInfoLevel);
  // Static, so all threads share one queue and one reporter; the queue comes first because the
  // reporter refers to it. Each thread still has its own point.
  static CountingMQ mq;
  static DataReporter reporter(mq, {.project = "p1"});
  Point p = TenTagPoint();
  for (auto _ : state) {
    auto st = reporter.WritePoints(base::Context(), p);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WritePointsTenConvertedTags)->Threads(1)->Threads(2);

void BM_WritePointsTenPlainValues(benchmark::State& state) {
  logger::SetLevel(logger::kInfoLevel);
  CountingMQ mq;
  DataReporter reporter(mq, {.project = "p1"});
  Point p = TenTagPoint();
  // Only the id survives; the values stay the same.
  for (auto& f : p.fields) f.tag = convert::Tag{.id = f.tag.id};
  for (auto _ : state) {
    auto st = reporter.WritePoints(base::Context(), p);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WritePointsTenPlainValues);

}  // namespace
}  // namespace trel::sdk::driver
