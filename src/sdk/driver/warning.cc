// Warnings and their recoveries.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.h"
#include "json/writer.h"
#include "sdk/driver/reporter.h"

namespace trel::sdk::driver {

void TmJsonEncode(json::Writer& w, const ZonedTime& t) { w.String(FormatRFC3339(t)); }

void TmJsonEncode(json::Writer& w, const WarnTag& t) {
  w.BeginObject();
  base::ForEachField<convert::Tag>([&](const auto& desc) {
    w.Key(desc.json);
    w.Write(t.tag.*(desc.ptr));
  });
  w.Key("value");
  w.Write(t.value);
  w.EndObject();
}

namespace {

struct WarnTable {
  std::string id;
  static constexpr auto Fields() { return std::tuple{base::Field("ID", "id", &WarnTable::id)}; }
};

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
  const std::optional<std::vector<WarnTag>>* fields = nullptr;
  const std::optional<std::vector<std::string>>* warning_type = nullptr;
  std::string processed;
  ZonedTime time;
  bool alert = false;
  std::string status;
  bool handle = false;
  std::string desc;
};

void TmJsonEncode(json::Writer& w, const WarnSend& s) {
  w.BeginObject();
  w.Key("id");
  w.String(s.id);
  w.Key("table");
  w.Write(s.table);
  w.Key("tableData");
  w.Write(s.table_data);
  w.Key("level");
  w.String(s.level);
  w.Key("ruleid");
  w.String(s.ruleid);
  w.Key("fields");
  w.Write(*s.fields);
  w.Key("type");
  w.Write(*s.warning_type);
  w.Key("processed");
  w.String(s.processed);
  w.Key("time");
  w.Write(s.time);
  w.Key("alert");
  w.Bool(s.alert);
  w.Key("status");
  w.String(s.status);
  w.Key("handle");
  w.Bool(s.handle);
  w.Key("desc");
  w.String(s.desc);
  w.EndObject();
}

// The published recovery.
struct WarnRecoverySend {
  const std::vector<std::string>* ids = nullptr;
  ZonedTime time;
  const std::optional<std::vector<WarnTag>>* fields = nullptr;
};

void TmJsonEncode(json::Writer& w, const WarnRecoverySend& s) {
  w.BeginObject();
  w.Key("id");
  w.Write(*s.ids);
  w.Key("data");
  w.BeginObject();
  w.Key("recoveryTime");
  w.Write(s.time);
  w.Key("recoveryFields");
  w.Write(*s.fields);
  w.EndObject();
  w.EndObject();
}

}  // namespace

base::Status DataReporter::WriteWarning(const base::Context&, const Warn& warn) {
  ASSIGN_OR_RETURN(std::string table, ResolveTable(warn.table_id, warn.table_data_id));
  if (warn.table_data_id.empty()) return base::Error("设备id为空");
  if (table.empty()) return base::Error("表id为空");

  WarnSend send;
  send.id = warn.id;
  send.table.id = table;
  send.table_data.id = warn.table_data_id;
  send.level = warn.level;
  send.ruleid = warn.ruleid;
  send.fields = &warn.fields;
  send.warning_type = &warn.warning_type;
  send.processed = warn.processed;
  send.time = warn.time ? *warn.time : LocalNow();
  send.alert = warn.alert;
  send.status = warn.status;
  send.handle = warn.handle;
  send.desc = warn.desc;
  ASSIGN_OR_RETURN(std::string payload, json::Marshal(send));
  return Publish(OutMessage{{"warningStorage", options_.project, table, warn.table_data_id}, std::move(payload)});
}

base::Status DataReporter::WriteWarningRecovery(const base::Context&, const std::string& table, const std::string& id,
                                                const WarnRecovery& recovery) {
  if (table.empty()) return base::Error("表id为空");
  if (id.empty()) return base::Error("设备id为空");
  if (recovery.id.empty()) return base::Error("报警id为空");

  WarnRecoverySend send;
  send.ids = &recovery.id;
  send.time = recovery.data.time ? *recovery.data.time : LocalNow();
  send.fields = &recovery.data.fields;
  ASSIGN_OR_RETURN(std::string payload, json::Marshal(send));
  return Publish(OutMessage{{"warningUpdate", options_.project, table, id}, std::move(payload)});
}

}  // namespace trel::sdk::driver
