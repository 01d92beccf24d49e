// Cost of converting one numeric tag value as point writing does: a 4-20 to
// 0-100 scaling, two decimals, a multiplier and a "valid" condition, with a
// previous value. The baseline runs the same steps in plain double
// arithmetic, so that the exact conversion reads as a ratio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "sdk/convert/convert.h"

namespace {

using trel::sdk::convert::Decimal;
using trel::sdk::convert::RangeCondition;
using trel::sdk::convert::Tag;
using trel::sdk::convert::TagValue;

Tag MakeTag() {
  Tag tag;
  tag.id = "pressure";
  tag.tag_value = TagValue{.min_value = 0, .max_value = 100, .min_raw = 4, .max_raw = 20};
  tag.fixed = 2;
  tag.mod = 1.5;
  struct trel::sdk::convert::Range range;
  range.method = "valid";
  RangeCondition condition;
  condition.mode = "number";
  condition.condition = "range";
  condition.min_value = 0;
  condition.max_value = 150;
  condition.default_condition = true;
  range.conditions = {condition};
  range.active = "boundary";
  tag.range = range;
  return tag;
}

// Readings as a device reports them: three decimals, mostly inside the raw
// range, some outside.
std::vector<double> Readings() {
  std::vector<double> out;
  for (int i = 0; i < 1024; ++i) out.push_back(std::round((2.0 + i * 0.0213) * 1000) / 1000);
  return out;
}

void BM_ExactConversion(benchmark::State& state) {
  const Tag tag = MakeTag();
  const std::vector<double> readings = Readings();
  const std::optional<Decimal> previous = Decimal::FromDouble(48.5);
  size_t i = 0;
  for (auto _ : state) {
    const double reading = readings[i++ & 1023];
    const Decimal converted = trel::sdk::convert::Value(tag, Decimal::FromDouble(reading));
    auto result = trel::sdk::convert::Range(tag.range, previous, converted);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ExactConversion);

// Integral readings take the fast entry into decimals.
void BM_ExactConversionIntegralReading(benchmark::State& state) {
  const Tag tag = MakeTag();
  const std::optional<Decimal> previous = Decimal::FromDouble(48.5);
  int64_t i = 0;
  for (auto _ : state) {
    const Decimal converted = trel::sdk::convert::Value(tag, Decimal::FromDouble(static_cast<double>(i++ & 31)));
    auto result = trel::sdk::convert::Range(tag.range, previous, converted);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ExactConversionIntegralReading);

// The same steps in doubles (inexact: 2.675 rounds to 2.67 here).
void BM_DoubleBaseline(benchmark::State& state) {
  const Tag tag = MakeTag();
  const std::vector<double> readings = Readings();
  const double previous = 48.5;
  size_t i = 0;
  for (auto _ : state) {
    const double raw = readings[i++ & 1023];
    const TagValue& tv = *tag.tag_value;
    double v = (raw - *tv.min_raw) / (*tv.max_raw - *tv.min_raw) * (*tv.max_value - *tv.min_value) + *tv.min_value;
    const double scale = std::pow(10.0, *tag.fixed);
    v = std::round(v * scale) / scale;
    v *= *tag.mod;
    const RangeCondition& c = tag.range->conditions[0];
    std::optional<double> out;
    if (tag.range->method == "valid" && c.mode == "number" && c.condition == "range") {
      if (*c.min_value <= v && v <= *c.max_value) {
        out = v;
      } else if (tag.range->active == "boundary") {
        out = v < *c.min_value ? *c.min_value : *c.max_value;
      } else {
        out = previous;
      }
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DoubleBaseline);

void BM_DecimalFromDouble(benchmark::State& state) {
  const std::vector<double> readings = Readings();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(Decimal::FromDouble(readings[i++ & 1023]));
}
BENCHMARK(BM_DecimalFromDouble);

}  // namespace
