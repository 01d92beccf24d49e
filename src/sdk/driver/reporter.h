// Data reporting: data points, warnings and recoveries published on the
// message queue.
//
// The application object owns one DataReporter and forwards WritePoints,
// WriteWarning and WriteWarningRecovery to it:
//
//   DataReporter reporter(*queue.mq, {.project = Cfg().project,
//                                     .timeout = Cfg().mq.timeout,
//                                     .group_id = [] { return Cfg().group_id.Get(); },
//                                     .tables_of = [&](const std::string& dev) { return index.TableOf(dev); }});
//   RETURN_IF_ERROR(reporter.WritePoints(ctx, point));
//
// A point's numeric values are converted by their tags' settings
// (convert::Value, convert::Range); accepted values are remembered per
// table, device and tag (the value cache) as the previous value of the next
// conversion. Messages are JSON (json::Marshal conventions) on the topic
// segments "data" / "warningStorage" / "warningUpdate", project, table,
// device.
//
// Threads: every operation may be called from any number of threads at once.
// The reporter keeps a reference to the queue, which must outlive it.
// Each publication blocks until the queue reports it done, at most for
// `timeout` (when positive); the caller's context does not bound it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/record.h"
#include "base/value.h"
#include "logger/throttle.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/driver/types.h"

namespace trel::sdk::driver {

// What the device-to-table index says about a device.
struct DeviceTables {
  enum class Kind { kNotFound, kOne, kMany };
  Kind kind = Kind::kNotFound;
  std::string table;  // the table when kind is kOne
};

// The message that a data point becomes.
struct WritePoint {
  std::string id;
  std::string cid;
  std::string source;
  std::map<std::string, base::Value> fields;
  int64_t unix_time = 0;
  std::optional<std::map<std::string, std::string>> field_types;
  static constexpr auto Fields() {
    return std::tuple{base::Field("ID", "id", &WritePoint::id),
                      base::Field("CID", "cid", &WritePoint::cid),
                      base::Field("Source", "source", &WritePoint::source),
                      base::Field("Fields", "fields", &WritePoint::fields),
                      base::Field("UnixTime", "time", &WritePoint::unix_time),
                      base::Field("FieldTypes", "fieldTypes", &WritePoint::field_types)};
  }
};

// A message ready for the queue.
struct OutMessage {
  std::vector<std::string> topic;
  std::string payload;
};

// The last accepted value of every table/device/tag, kept for the life of
// the process. Safe for concurrent use; the map is sharded by key so that
// writers of different devices rarely meet (each access is a short critical
// section, so a plain mutex beats a reader/writer lock here).
class ValueCache {
 public:
  std::optional<double> Get(const std::string& key) const;
  void Put(const std::string& key, double value);

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, double> values;
  };
  Shard& ShardOf(const std::string& key) const;
  mutable Shard shards_[kShards];
};

class DataReporter {
 public:
  struct Options {
    std::string project;                    // the configured project id
    std::chrono::nanoseconds timeout{0};    // bound of one publication; 0: none
    std::function<std::string()> group_id;  // the current driver group id (may change at run time)
    std::function<DeviceTables(const std::string& device)> tables_of;  // the device-to-table index
  };

  DataReporter(conn::mq::MQ& mq, Options options);

  // Checks the point, converts its values and publishes it. Fails with
  // "传入表id为空且未在配置中找到", "传入表id为空且在配置中找到多个表id",
  // "设备id为空", "采集数据有空值", "数据点为空值", or the queue's error.
  // Fields that cannot be used are logged and left out.
  base::Status WritePoints(const base::Context& ctx, const Point& point);
  // The same without waiting for the queue: `done` gets what WritePoints
  // would return, once, on the caller's thread (a point refused before it
  // is published) or on the queue's (conn::mq::MQ::PublishAsync).
  void WritePointsAsync(const base::Context& ctx, const Point& point, std::function<void(base::Status)> done);

  // What WritePoints would publish for `point` (same checks, same log lines
  // for fields left out), without publishing and without updating the value
  // cache. For the script workbench.
  base::Result<OutMessage> RenderPoint(const base::Context& ctx, const Point& point);

  // Publishes a warning on "warningStorage"/project/table/device. Fails with
  // the index texts above, "设备id为空", "表id为空", or the queue's error.
  base::Status WriteWarning(const base::Context& ctx, const Warn& warn);
  // Publishes a recovery on "warningUpdate"/project/table/device. Fails with
  // "表id为空", "设备id为空", "报警id为空" (checked in this order) or the
  // queue's error.
  base::Status WriteWarningRecovery(const base::Context& ctx, const std::string& table, const std::string& id,
                                    const WarnRecovery& recovery);

  // The cached previous value of a tag (for diagnostics and tests).
  std::optional<double> CachedValue(const std::string& table, const std::string& device, const std::string& tag) const;

 private:
  base::Result<std::string> ResolveTable(const std::string& table, const std::string& device) const;
  base::Context LogContext(const base::Context& ctx, const std::string& table) const;
  // The converted message of a checked point; remembers accepted values when
  // `remember` is set.
  base::Result<OutMessage> BuildPoint(const base::Context& log_ctx, const std::string& table, const Point& point,
                                      bool remember);
  // The checked, converted message of `point` (WritePoints' checks and
  // log lines); `remember`: a point being written, whose accepted values
  // are remembered and whose message is logged at debug level.
  base::Result<OutMessage> Prepare(const base::Context& ctx, const Point& point, bool remember);
  base::Status Publish(const OutMessage& msg);
  // The context a publication is bounded by: the queue's own time limit.
  base::Context PublishContext() const;

  conn::mq::MQ& mq_;
  Options options_;
  ValueCache cache_;
  // Lines about a point's values (empty, not finite, not convertible) come
  // from devices: one a second for each table and kind.
  logger::ThrottleMap noise_{std::chrono::seconds(1)};
};

}  // namespace trel::sdk::driver
