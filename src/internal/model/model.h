// The driver-instance configuration: the JSON document the driver manager
// sends with a start request, as records.
//
//   ASSIGN_OR_RETURN(auto inst, json::Unmarshal<model::DriverInstance>(bytes));
//   for (const model::Model& table : inst.models) ...
//
// Keys are matched ignoring letter case, unknown keys are ignored, null
// leaves a field empty and a value of the wrong JSON type fails the whole
// decode (json/decode.h). Field names in Fields() are what "%+v" prints.
//
// Plain values: copy freely; nothing here is shared or locked.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "base/record.h"
#include "base/value.h"
#include "sdk/convert/tag.h"

namespace trel::internal::model {

// One instruction of a command.
struct Op {
  std::string param;
  std::string value;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Param", "param", &Op::param), base::Field("Value", "value", &Op::value)};
  }
  bool operator==(const Op&) const = default;
};

// A command definition; also what a platform command carries as its bytes.
// `ops` and `params` stay empty (JSON null) when the document lacks them,
// which is told apart from an empty list or object.
struct Command {
  std::string name;
  std::string show_name;
  std::optional<std::vector<Op>> ops;
  std::optional<base::Value::Map> params;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Name", "name", &Command::name),
                      base::Field("ShowName", "showName", &Command::show_name),
                      base::Field("Ops", "ops", &Command::ops), base::Field("Params", "params", &Command::params)};
  }
  bool operator==(const Command&) const = default;
};
// {Name:n ShowName:s Ops:[] Params:map[]}: a missing list prints empty.
void TmFormat(std::string& out, const Command& c, const base::FormatSpec& style);

// Driver settings of a table.
struct Settings {
  std::string path;
  bool is_prefix = false;
  bool strip_prefix = false;
  std::vector<std::string> method;  // empty: every method
  std::string parse_script;
  std::string command_script;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Path", "path", &Settings::path),
                      base::Field("IsPrefix", "isPrefix", &Settings::is_prefix),
                      base::Field("StripPrefix", "stripPrefix", &Settings::strip_prefix),
                      base::Field("Method", "method", &Settings::method),
                      base::Field("ParseScript", "parseHandler", &Settings::parse_script),
                      base::Field("CommandScript", "commandHandler", &Settings::command_script)};
  }
  bool operator==(const Settings&) const = default;
};

// Table-level configuration ("device" of a table).
struct Config {
  std::vector<sdk::convert::Tag> tags;
  std::vector<Command> commands;
  Settings settings;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Tags", "tags", &Config::tags),
                      base::Field("Commands", "commands", &Config::commands),
                      base::Field("Settings", "settings", &Config::settings)};
  }
  bool operator==(const Config&) const = default;
};

struct DeviceSettings {
  std::string custom_id;  // how the device names itself; blank means its own id
  static constexpr auto Fields() { return std::tuple{base::Field("CustomId", "customID", &DeviceSettings::custom_id)}; }
  bool operator==(const DeviceSettings&) const = default;
};

// Device-level configuration ("device" of a device).
struct DeviceConfig {
  std::vector<sdk::convert::Tag> tags;  // override table tags of the same id
  std::vector<Command> commands;
  DeviceSettings settings;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Tags", "tags", &DeviceConfig::tags),
                      base::Field("Commands", "commands", &DeviceConfig::commands),
                      base::Field("Settings", "settings", &DeviceConfig::settings)};
  }
  bool operator==(const DeviceConfig&) const = default;
};

// One device (row) of a table.
struct Device {
  std::string id;
  std::string project_id;  // the table's after the merge
  std::string model_id;    // the table's id after the merge
  DeviceConfig config;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Id", "id", &Device::id), base::Field("ProjectId", "project", &Device::project_id),
                      base::Field("ModelId", "modelId", &Device::model_id),
                      base::Field("Config", "device", &Device::config)};
  }
  bool operator==(const Device&) const = default;
};

// Where the driver runs on the platform: its service group and project, as
// its log lines and the script API name them. Empty where no platform is
// around it (the workbench).
struct Placement {
  std::string group;
  std::string project;
};

// One device table.
struct Model {
  std::string id;
  std::string project_id;
  Config config;
  std::vector<Device> devices;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Id", "id", &Model::id), base::Field("ProjectId", "project", &Model::project_id),
                      base::Field("Config", "device", &Model::config),
                      base::Field("Devices", "devices", &Model::devices)};
  }
  bool operator==(const Model&) const = default;
};

// The whole document.
struct DriverInstance {
  std::string id;
  std::string name;
  std::string driver_type;
  std::vector<Model> models;
  static constexpr auto Fields() {
    return std::tuple{base::Field("ID", "id", &DriverInstance::id), base::Field("Name", "name", &DriverInstance::name),
                      base::Field("DriverType", "driverType", &DriverInstance::driver_type),
                      base::Field("Models", "tables", &DriverInstance::models)};
  }
  bool operator==(const DriverInstance&) const = default;
};

}  // namespace trel::internal::model
