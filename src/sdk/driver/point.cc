// Data points: checks, value conversion, the value cache and publication.
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "json/writer.h"
#include "logger/context.h"
#include "logger/logger.h"
#include "metrics/ingestor.h"
#include "sdk/convert/convert.h"
#include "sdk/convert/decimal.h"
#include "sdk/driver/publish_watch.h"
#include "sdk/driver/reporter.h"

namespace trel::sdk::driver {
namespace {

std::string HexLower(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would make a negative index after the shift. The
  // bytes 0x1f 0xa0 become "1fa0".
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Returns a copy taken under the shard's lock; nullopt means that no value has been remembered,
// which differs from a remembered 0.
std::optional<double> ValueCache::Get(const std::string& key) const {
  Shard& s = ShardOf(key);
  std::lock_guard lk(s.mu);
  auto it = s.values.find(key);
  if (it == s.values.end()) return std::nullopt;
  return it->second;
}

void ValueCache::Put(const std::string& key, double value) {
  Shard& s = ShardOf(key);
  std::lock_guard lk(s.mu);
  s.values.insert_or_assign(key, value);
}

// A key hashes to the same shard for as long as the process runs, so Get and Put for it take the
// same mutex, while keys in other shards don't wait for each other.
ValueCache::Shard& ValueCache::ShardOf(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

DataReporter::DataReporter(conn::mq::MQ& mq, Options options) : mq_(mq), options_(std::move(options)) {}

// A table named by the caller is taken as it is, without checking it against the configuration.
// Only an empty one is looked up by device, and several candidates are an error rather than a
// guess.
base::Result<std::string> DataReporter::ResolveTable(const std::string& table, const std::string& device) const {
  if (!table.empty()) return table;
  DeviceTables found = options_.tables_of ? options_.tables_of(device) : DeviceTables{};
  switch (found.kind) {
    case DeviceTables::Kind::kNotFound:
      return base::Error("传入表id为空且未在配置中找到");
    case DeviceTables::Kind::kMany:
      return base::Error("传入表id为空且在配置中找到多个表id");
    case DeviceTables::Kind::kOne:
      break;
  }
  return found.table;
}

// The group is added only when the callback exists and returns a non-empty id.
base::Context DataReporter::LogContext(const base::Context& ctx, const std::string& table) const {
  base::Context c = logger::NewTableContext(ctx, table);
  std::string group = options_.group_id ? options_.group_id() : std::string();
  if (!group.empty()) c = logger::NewGroupContext(c, std::move(group));
  return c;
}

std::optional<double> DataReporter::CachedValue(const std::string& table, const std::string& device,
                                                const std::string& tag) const {
  // The key must have the same format and order as the one in BuildPoint, or the lookup would
  // miss: table t, device d and tag x give "t__d__x".
  return cache_.Get(base::Sprintf("%s__%s__%s", table, device, tag));
}

// Shared first half of the three public entry points. With remember set, building the message also
// updates the value cache, before the outcome of publishing is known; without it the cache is only
// read.
base::Result<OutMessage> DataReporter::Prepare(const base::Context& ctx, const Point& point, bool remember) {
  // The table is resolved before the device id is checked, so a point lacking both usually reports
  // the table error.
  ASSIGN_OR_RETURN(std::string table, ResolveTable(point.table, point.id));
  if (point.id.empty()) return base::Error("设备id为空");
  if (point.fields.empty()) return base::Error("采集数据有空值");
  const base::Context log_ctx = LogContext(ctx, table);
  ASSIGN_OR_RETURN(OutMessage msg, BuildPoint(log_ctx, table, point, remember));
  // The level is tested first so that the payload isn't formatted into a line that would be thrown
  // away.
  if (remember && logger::IsLevelEnabled(logger::kDebugLevel)) {
    logger::Default().WithContext(log_ctx).Debugf("存数据点: 设备表=%s,设备=%s,数据=%s. 保存数据成功", table, point.id,
                                                  msg.payload);
  }
  return msg;
}

namespace {

// Counts a point written to `table` by its outcome; right after the queue
// reported it, on the thread it reported on (conn::mq::TakeKeptInSpool).
void CountPoint(const std::string& table, const base::Status& st) {
  const bool spooled = conn::mq::TakeKeptInSpool();
  // An error counts as "failed" whatever the spool flag says; "spooled" applies only to a write
  // that succeeded.
  metrics::Ingestor().points.With({table, !st.ok() ? "failed" : spooled ? "spooled" : "published"}).Add();
}

}  // namespace

base::Status DataReporter::WritePoints(const base::Context& ctx, const Point& point) {
  base::Result<OutMessage> msg = Prepare(ctx, point, /*remember=*/true);
  if (!msg.ok()) {
    // No message exists yet, so the count uses the table as the caller gave it, which may be
    // empty.
    CountPoint(point.table, msg.error());
    return msg.error();
  }
  base::Status st = Publish(*msg);
  // Element 2 of the topic is the resolved table, as BuildPoint lays it out: "data", project,
  // table, device.
  CountPoint(msg->topic[2], st);
  return st;
}

base::Result<OutMessage> DataReporter::RenderPoint(const base::Context& ctx, const Point& point) {
  // Follows the same path as a real write, including the range check against remembered values,
  // but leaves the cache as it was.
  return Prepare(ctx, point, /*remember=*/false);
}

void DataReporter::WritePointsAsync(const base::Context& ctx, const Point& point,
                                    std::function<void(base::Status)> done) {
  base::Result<OutMessage> msg = Prepare(ctx, point, /*remember=*/true);
  if (!msg.ok()) {
    CountPoint(point.table, msg.error());
    // A point that can't be built is reported on the caller's thread, before this method returns.
    done(msg.error());
    return;
  }
  // The callback may run after this method has returned, so it owns done and a copy of the table
  // instead of referring to msg. The count comes before done, so that nothing done does on this
  // thread can come between the queue's report and the spool flag.
  mq_.PublishAsync(PublishContext(), msg->topic, msg->payload,
                   [done = std::move(done), table = msg->topic[2]](base::Status st) {
                     CountPoint(table, st);
                     done(st.ok() ? st : base::Status(MarkPublishFailure(st.error())));
                   });
}

// Works field by field: a null, unnamed or unconvertible value is logged, or its line held back,
// and skipped, while the other fields still go out. The point as a whole fails only if nothing is
// left or the JSON can't be written. When a tag occurs twice, the later value replaces the earlier
// one.
base::Result<OutMessage> DataReporter::BuildPoint(const base::Context& ctx, const std::string& table,
                                                  const Point& point, bool remember) {
  const std::string& device = point.id;
  // Built on the first line written: most points log nothing.
  std::optional<logger::Logger> logger_cache;
  auto log = [&]() -> const logger::Logger& {
    if (!logger_cache) logger_cache = logger::Default().WithContext(ctx);
    return *logger_cache;
  };
  WritePoint out;
  // Whether a line of `kind` for this table may go out now; its note.
  auto allow = [&](std::string_view kind) { return logger::AllowedNote(&noise_, table + '\x1f' + std::string(kind)); };

  for (const Field& field : point.fields) {
    const std::string& tag_id = field.tag.id;
    const base::Value& v = field.value;
    if (v.is_null()) {
      if (auto note = allow("null-value")) log().Warnf("存数据点: 设备表=%s,设备=%s. 设备数据点值为空%s", table, device, *note);
      continue;
    }
    if (base::IsBlank(tag_id)) {
      log().Errorf("存数据点: 设备表=%s,设备=%s. 设备数据点标识为空", table, device);
      continue;
    }

    convert::Decimal raw;
    switch (v.kind()) {
      case base::Value::Kind::kBytes:
        // Bytes skip scaling and the range check: 0x1f 0xa0 is stored as the text "hex__1fa0".
        out.fields.insert_or_assign(tag_id, base::Value(base::Sprintf("hex__%s", HexLower(v.bytes()->data))));
        continue;
      case base::Value::Kind::kInt:
        raw = convert::Decimal(*v.int64());
        break;
      case base::Value::Kind::kUint:
        // Devices report raw 64-bit registers: the bits are read as signed.
        raw = convert::Decimal(static_cast<int64_t>(*v.uint64()));
        break;
      case base::Value::Kind::kDouble:
      case base::Value::Kind::kFloat: {
        double d = v.AsDouble();
        // NaN and the infinities have no decimal form, and JSON can't carry them either, so they
        // are dropped before conversion.
        if (!std::isfinite(d)) {
          if (auto note = allow("not-finite")) {
            log().Errorf("存数据点: 设备表=%s,设备=%s,数据点=%s,值=%f. 设备数据点值不合法%s", table, device, tag_id, d,
                         *note);
          }
          continue;
        }
        // A float32 is converted from its own type, because widening 0.1f to double gives
        // 0.10000000149011612.
        raw = v.float32() != nullptr ? convert::Decimal::FromFloat(*v.float32()) : convert::Decimal::FromDouble(d);
        break;
      }
      default: {
        // Text stays text, booleans become 1 or 0; no conversion applies.
        auto normalised = convert::GetValueByType("", v);
        if (!normalised.ok()) {
          if (auto note = allow("not-convertible")) {
            logger::Default()
                .WithContext(logger::NewErrorContext(ctx, &normalised.error()))
                .Errorf("存数据点: 设备表=%s,设备=%s,数据点=%s. 设备数据点转类型失败%s", table, device, tag_id, *note);
          }
          continue;
        }
        out.fields.insert_or_assign(tag_id, std::move(*normalised));
        continue;
      }
    }

    // Conversion comes before the range check, so both the limits and the remembered previous
    // value are in converted units.
    convert::Decimal converted = convert::Value(field.tag, raw);
    // Without a range policy the previous value plays no part and nothing is remembered.
    std::string key;
    std::optional<convert::Decimal> previous;
    if (field.tag.range) {
      key = base::Sprintf("%s__%s__%s", table, device, tag_id);
      if (auto cached = cache_.Get(key)) previous = convert::Decimal::FromDouble(*cached);
    }
    // The result may carry a new value, a raw value and an invalid type independently of each
    // other. For tag t1 they become the fields "t1", "t1__invalid" and "t1__invalid__type".
    convert::RangeResult r = convert::Range(field.tag.range, previous, converted);

    if (r.new_value) {
      auto normalised = convert::GetValueByType("", base::Value(*r.new_value));
      if (!normalised.ok()) {
        logger::Default()
            .WithContext(logger::NewErrorContext(ctx, &normalised.error()))
            .Errorf("存数据点: 设备表=%s,设备=%s,数据点=%s. 设备数据点转类型失败", table, device, tag_id);
      } else {
        out.fields.insert_or_assign(tag_id, std::move(*normalised));
        // A value is remembered only if it was put into the message, the range result asks for
        // saving, and the caller isn't merely rendering. The empty key stands for a tag without a
        // range policy.
        if (r.is_save && remember && !key.empty()) cache_.Put(key, *r.new_value);
      }
    }
    if (r.raw_value) {
      auto normalised = convert::GetValueByType("", base::Value(*r.raw_value));
      if (!normalised.ok()) {
        logger::Default()
            .WithContext(logger::NewErrorContext(ctx, &normalised.error()))
            .Errorf("存数据点: 设备表=%s,设备=%s,数据点=%s. 设备原始数据点转类型失败", table, device, tag_id);
      } else {
        out.fields.insert_or_assign(base::Sprintf("%s__invalid", tag_id), std::move(*normalised));
      }
    }
    if (!r.invalid_type.empty()) {
      out.fields.insert_or_assign(base::Sprintf("%s__invalid__type", tag_id), base::Value(r.invalid_type));
    }
  }

  // Reached when each field was skipped or gave no output; an empty message is never published.
  if (out.fields.empty()) return base::Error("数据点为空值");

  out.id = device;
  out.cid = point.cid;
  out.source = "device";
  // A time of 0 means that none was given, and the current time in milliseconds is used; other
  // values pass unchanged.
  out.unix_time = point.unix_time == 0 ? NowMillis() : point.unix_time;
  out.field_types = point.field_types;
  ASSIGN_OR_RETURN(std::string payload, json::Marshal(out));
  return OutMessage{{"data", options_.project, table, device}, std::move(payload)};
}

base::Context DataReporter::PublishContext() const {
  // The publication is bounded by the queue's own time limit, not by the
  // caller's context: a point accepted from a device is sent even when the
  // device's request has given up.
  base::Context ctx;
  // A timeout of zero or less leaves the context without a deadline.
  if (options_.timeout.count() > 0) {
    ctx = ctx.WithTimeout(std::chrono::duration_cast<base::Clock::duration>(options_.timeout));
  }
  return ctx;
}

base::Status DataReporter::Publish(const OutMessage& msg) {
  base::Status st = mq_.Publish(PublishContext(), msg.topic, msg.payload);
  // Failures of the blocking path are reported to the watch here, while the caller still gets the
  // original status.
  if (!st.ok()) PublishWatch::Failed(st.error());
  return st;
}

}  // namespace trel::sdk::driver
