// Records exchanged between the driver framework, the driver and the platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.h"
#include "base/value.h"
#include "sdk/convert/tag.h"

namespace trel::json {
class Writer;
}

namespace trel::sdk::driver {

using Headers = std::map<std::string, std::vector<std::string>>;

// A platform command for one device; `command` is the command's JSON document.
struct Command {
  std::string table;
  std::string id;
  std::string serial_no;
  base::Bytes command;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Table", "table", &Command::table), base::Field("Id", "id", &Command::id),
                      base::Field("SerialNo", "serialNo", &Command::serial_no),
                      base::Field("Command", "command", &Command::command)};
  }
};

struct BatchCommand {
  std::string table;
  std::vector<std::string> ids;
  std::string serial_no;
  base::Bytes command;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Table", "table", &BatchCommand::table),
                      base::Field("Ids", "ids", &BatchCommand::ids),
                      base::Field("SerialNo", "serialNo", &BatchCommand::serial_no),
                      base::Field("Command", "command", &BatchCommand::command)};
  }
};

// One tag value of a point: the tag's settings and the value as read.
struct Field {
  convert::Tag tag;
  base::Value value;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Tag", "tag", &Field::tag), base::Field("Value", "value", &Field::value)};
  }
};

// The values of one device at one moment.
struct Point {
  std::string table;  // may be empty: the device index then names it
  std::string id;     // device id
  std::string cid;
  std::vector<Field> fields;
  int64_t unix_time = 0;  // milliseconds since the epoch; 0 means now
  std::optional<std::map<std::string, std::string>> field_types;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Table", "table", &Point::table), base::Field("ID", "id", &Point::id),
                      base::Field("CID", "cid", &Point::cid), base::Field("Fields", "fields", &Point::fields),
                      base::Field("UnixTime", "time", &Point::unix_time),
                      base::Field("FieldTypes", "fieldTypes", &Point::field_types)};
  }
};

// A command run log.
struct Log {
  std::string serial_no;
  std::string status;
  int64_t unix_time = 0;  // milliseconds since the epoch
  std::string desc;
  static constexpr auto Fields() {
    return std::tuple{base::Field("SerialNo", "serialNo", &Log::serial_no),
                      base::Field("Status", "status", &Log::status),
                      base::Field("UnixTime", "time", &Log::unix_time), base::Field("Desc", "desc", &Log::desc)};
  }
};

struct Event {
  std::string table;
  std::string id;
  std::string event_id;
  int64_t unix_time = 0;
  base::Value data;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Table", "table", &Event::table), base::Field("ID", "id", &Event::id),
                      base::Field("EventID", "eventId", &Event::event_id),
                      base::Field("UnixTime", "time", &Event::unix_time), base::Field("Data", "data", &Event::data)};
  }
};

// A platform record update.
struct TableData {
  std::string table_id;
  std::string id;
  base::Value::Map data;
  static constexpr auto Fields() {
    return std::tuple{base::Field("TableID", "table", &TableData::table_id), base::Field("ID", "id", &TableData::id),
                      base::Field("Data", "data", &TableData::data)};
  }
};

// The envelope of every reply to the driver manager.
struct GrpcResult {
  int code = 200;
  std::string error;
  base::Value result;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Code", "code", &GrpcResult::code),
                      base::Field("Error", "error", &GrpcResult::error),
                      base::Field("Result", "result", &GrpcResult::result)};
  }
};

// A point in time with the zone offset it is written in (RFC 3339).
struct ZonedTime {
  std::chrono::system_clock::time_point at;
  std::chrono::seconds utc_offset{0};
};
// 2024-05-06T07:08:09+08:00 (whole seconds; "Z" for offset 0).
std::string FormatRFC3339(const ZonedTime& t);
// The current time in the process's local zone.
ZonedTime LocalNow();
inline void TmFormat(std::string& out, const ZonedTime& t, const base::FormatSpec&) { out += FormatRFC3339(t); }
// JSON form: the RFC 3339 text (defined with the warning writer).
void TmJsonEncode(json::Writer& w, const ZonedTime& t);

// A tag concerned by a warning, with its value. Its JSON form is one object
// with the tag's keys and "value".
struct WarnTag {
  convert::Tag tag;
  base::Value value;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Tag", "", &WarnTag::tag), base::Field("Value", "value", &WarnTag::value)};
  }
};
// JSON form: the tag's members at the top level, then "value" (defined with
// the warning writer).
void TmJsonEncode(json::Writer& w, const WarnTag& t);

struct Warn {
  std::string id;
  std::string table_id;
  std::string table_data_id;
  std::string level;
  std::string ruleid;
  std::optional<std::vector<WarnTag>> fields;
  std::optional<std::vector<std::string>> warning_type;
  std::string processed;
  std::optional<ZonedTime> time;  // absent: now
  bool alert = false;
  std::string status;
  bool handle = false;
  std::string desc;
  static constexpr auto Fields() {
    return std::tuple{base::Field("ID", "id", &Warn::id), base::Field("TableId", "tableId", &Warn::table_id),
                      base::Field("TableDataId", "tableDataId", &Warn::table_data_id),
                      base::Field("Level", "level", &Warn::level), base::Field("Ruleid", "ruleid", &Warn::ruleid),
                      base::Field("Fields", "fields", &Warn::fields),
                      base::Field("WarningType", "type", &Warn::warning_type),
                      base::Field("Processed", "processed", &Warn::processed), base::Field("Time", "time", &Warn::time),
                      base::Field("Alert", "alert", &Warn::alert), base::Field("Status", "status", &Warn::status),
                      base::Field("Handle", "handle", &Warn::handle), base::Field("Desc", "desc", &Warn::desc)};
  }
};

struct WarnRecoveryData {
  std::optional<ZonedTime> time;  // absent: now
  std::optional<std::vector<WarnTag>> fields;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Time", "recoveryTime", &WarnRecoveryData::time),
                      base::Field("Fields", "recoveryFields", &WarnRecoveryData::fields)};
  }
};

struct WarnRecovery {
  std::vector<std::string> id;
  WarnRecoveryData data;
  static constexpr auto Fields() {
    return std::tuple{base::Field("ID", "id", &WarnRecovery::id), base::Field("Data", "data", &WarnRecovery::data)};
  }
};

}  // namespace trel::sdk::driver
