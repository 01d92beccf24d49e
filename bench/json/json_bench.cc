// Encoding cost of one data-point message, the JSON written for every point.
#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>

#include "json/json.h"

namespace trel::json {
namespace {

// Times both directions of the JSON codec on the same sample point: writing the struct as text,
// and parsing that text into a generic value. The struct lists its members in Fields, which the
// encoder uses to find them, and both benchmarks report throughput in bytes of JSON.
struct PointMessage {
  std::string id = "device-0001";
  std::string cid = "";
  std::string source = "device";
  base::Value::Map fields;
  int64_t time = 1700000000123;
  std::optional<std::map<std::string, std::string>> field_types;
  static constexpr auto Fields() {
    return std::tuple{base::Field("ID", "id", &PointMessage::id), base::Field("CID", "cid", &PointMessage::cid),
                      base::Field("Source", "source", &PointMessage::source),
                      base::Field("Fields", "fields", &PointMessage::fields),
                      base::Field("UnixTime", "time", &PointMessage::time),
                      base::Field("FieldTypes", "fieldTypes", &PointMessage::field_types)};
  }
};

PointMessage TenFieldPoint() {
  PointMessage p;
  for (int i = 0; i < 10; ++i) {
    // Values run from 20.0 to 23.33 (20.0 + 9 * 0.37), so most need fractional digits written.
    p.fields.emplace("tag" + std::to_string(i), 20.0 + i * 0.37);
  }
  // An eleventh entry, a string of non-ASCII characters, brings UTF-8 text into the measured path.
  p.fields.emplace("status", "运行中");
  return p;
}

void BM_MarshalPoint(benchmark::State& state) {
  PointMessage p = TenFieldPoint();
  size_t bytes = 0;
  for (auto _ : state) {
    base::Result<std::string> text = Marshal(p);
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MarshalPoint);

void BM_ParseValuePoint(benchmark::State& state) {
  // Encoded once before the loop, so only parsing is timed.
  std::string text = *Marshal(TenFieldPoint());
  for (auto _ : state) {
    base::Result<base::Value> v = ParseValue(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseValuePoint);

}  // namespace
}  // namespace trel::json
