// Warnings and their recoveries.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.h"
#include "json/writer.h"
#include "sdk/driver/reporter.h"

namespace trel::sdk::driver {

// The text keeps the offset held in the value; nothing is converted to UTC on the way out.
void TmJsonEncode(json::Writer& w, const ZonedTime& t) { w.String(FormatRFC3339(t)); }

void TmJsonEncode(json::Writer& w, const WarnTag& t) {
  w.BeginObject();
  // Walks the tag's own field descriptors and writes them straight into the open object, so a
  // field added to the tag's list appears here without a change.
  base::ForEachField<convert::Tag>([&](const auto& desc) {
    w.Key(desc.json);
    w.Write(t.tag.*(desc.ptr));
  });
  w.Key("value");
  w.Write(t.value);
  w.EndObject();
}

namespace {

// Wraps the table id so that it is published as an object with an "id" key, not as a bare string.
struct WarnTable {
  std::string id;
  static constexpr auto Fields() { return std::tuple{base::Field("ID", "id", &WarnTable::id)}; }
};

// The device as a nested object; WriteWarning fills in only the id.
struct WarnTableData {
  std::string table;  // always empty
  std::string id;
  base::Value data;  // always null
  static constexpr auto Fields() {
    return std::tuple{base::Field("Table", "table", &WarnTableData::table), base::Field("ID", "id", &WarnTableData::id),
                      base::Field("Data", "data", &WarnTableData::data)};
  }
};

// The published warning.
struct WarnSend {
  std::string id;
  WarnTable table;
  WarnTableData table_data;
  std::string level;
  std::string ruleid;
  // Stays optional so that an absent list is passed on as absent, not turned into an empty one.
  std::optional<std::vector<WarnTag>> fields;
  std::optional<std::vector<std::string>> warning_type;
  std::string processed;
  // Not optional, unlike the time in Warn: the default is settled before encoding.
  ZonedTime time;
  bool alert = false;
  std::string status;
  bool handle = false;
  std::string desc;
  static constexpr auto Fields() {
    return std::tuple{base::Field("ID", "id", &WarnSend::id),
                      base::Field("Table", "table", &WarnSend::table),
                      base::Field("TableData", "tableData", &WarnSend::table_data),
                      base::Field("Level", "level", &WarnSend::level),
                      base::Field("Ruleid", "ruleid", &WarnSend::ruleid),
                      base::Field("Fields", "fields", &WarnSend::fields),
                      base::Field("Type", "type", &WarnSend::warning_type),
                      base::Field("Processed", "processed", &WarnSend::processed),
                      base::Field("Time", "time", &WarnSend::time),
                      base::Field("Alert", "alert", &WarnSend::alert),
                      base::Field("Status", "status", &WarnSend::status),
                      base::Field("Handle", "handle", &WarnSend::handle),
                      base::Field("Desc", "desc", &WarnSend::desc)};
  }
};

// The published recovery: {"id":[...],"data":{"recoveryTime":...,"recoveryFields":...}}.
struct WarnRecoveryData {
  // Shares its name with the input struct of the enclosing namespace. Inside this unnamed
  // namespace the name means this type; after it, the unqualified name would be ambiguous, so the
  // functions below reach both only through members.
  ZonedTime time;
  std::optional<std::vector<WarnTag>> fields;
  static constexpr auto Fields() {
    return std::tuple{base::Field("RecoveryTime", "recoveryTime", &WarnRecoveryData::time),
                      base::Field("RecoveryFields", "recoveryFields", &WarnRecoveryData::fields)};
  }
};

struct WarnRecoverySend {
  std::vector<std::string> ids;
  WarnRecoveryData data;
  static constexpr auto Fields() {
    return std::tuple{base::Field("ID", "id", &WarnRecoverySend::ids),
                      base::Field("Data", "data", &WarnRecoverySend::data)};
  }
};

}  // namespace

// Checks the ids, copies the warning into its published form and sends it as one message. Any
// error returns before Publish is reached.
base::Status DataReporter::WriteWarning(const base::Context&, const Warn& warn) {
  // The resolved table, not warn.table_id, is used from here on, so the payload and the topic name
  // the same table.
  ASSIGN_OR_RETURN(std::string table, ResolveTable(warn.table_id, warn.table_data_id));
  if (warn.table_data_id.empty()) return base::Error("设备id为空");
  if (table.empty()) return base::Error("表id为空");

  WarnSend send;
  send.id = warn.id;
  send.table.id = table;
  send.table_data.id = warn.table_data_id;
  send.level = warn.level;
  send.ruleid = warn.ruleid;
  send.fields = warn.fields;
  send.warning_type = warn.warning_type;
  send.processed = warn.processed;
  // The default is taken at the time of this call, with the local zone's offset; a time given by
  // the caller keeps its own.
  send.time = warn.time ? *warn.time : LocalNow();
  send.alert = warn.alert;
  send.status = warn.status;
  send.handle = warn.handle;
  send.desc = warn.desc;
  ASSIGN_OR_RETURN(std::string payload, json::Marshal(send));
  // The table and device ids are topic segments as well as payload fields, which is why neither
  // may be empty.
  return Publish(OutMessage{{"warningStorage", options_.project, table, warn.table_data_id}, std::move(payload)});
}

// Unlike WriteWarning, takes the table as given, without resolving it. The table and device go
// into the topic only; the payload holds the warning ids and the recovery data.
base::Status DataReporter::WriteWarningRecovery(const base::Context&, const std::string& table, const std::string& id,
                                                const WarnRecovery& recovery) {
  if (table.empty()) return base::Error("表id为空");
  if (id.empty()) return base::Error("设备id为空");
  if (recovery.id.empty()) return base::Error("报警id为空");

  WarnRecoverySend send;
  // One message covers the whole list: ids "a" and "b" go out together as "id":["a","b"].
  send.ids = recovery.id;
  send.data.time = recovery.data.time ? *recovery.data.time : LocalNow();
  send.data.fields = recovery.data.fields;
  ASSIGN_OR_RETURN(std::string payload, json::Marshal(send));
  return Publish(OutMessage{{"warningUpdate", options_.project, table, id}, std::move(payload)});
}

}  // namespace trel::sdk::driver
