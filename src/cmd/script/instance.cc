/*
 * Cuts an instance document down to a single table. The other members keep their values and their
 * order, which ordered_json preserves.
 */
#include "cmd/script/instance.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"

namespace trel::cmd::script {

base::Result<std::string> OnlyTable(const std::string& instance, const std::string& table) {
  using Json = nlohmann::ordered_json;
  // With exceptions off, malformed text gives a discarded value, which the object check refuses
  // along with arrays and scalars.
  Json doc = Json::parse(instance, nullptr, false);
  if (!doc.is_object()) return base::Error("实例配置不是有效的 JSON 对象");
  for (auto& [key, tables] : doc.items()) {
    if (!base::EqualFold(key, "tables") || !tables.is_array()) continue;
    for (const Json& t : tables) {
      if (!t.is_object()) continue;
      for (const auto& [k, id] : t.items()) {
        // Member names ignore letter case, but the id itself must match exactly. The first match
        // wins.
        if (base::EqualFold(k, "id") && id.is_string() && id.get<std::string>() == table) {
          Json one = doc;
          one[key] = Json::array({t});
          return one.dump();
        }
      }
    }
  }
  return base::Errorf("实例配置中没有设备表 %s", table);
}

}  // namespace trel::cmd::script
