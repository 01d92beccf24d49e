/*
 * Checks a table's settings and builds the merged copy that registration works on. The two
 * functions share no state; the check comes first, since the merge itself validates nothing.
 */
#include "internal/service/model_config.h"

#include <unordered_set>

#include "base/text.h"

namespace trel::internal::service {
base::Status checkModelConfig(std::string_view /*table_id*/, const model::Config& config) {
  const model::Settings& s = config.settings;
  if (base::TrimSpace(s.path).empty()) return base::Error(std::string(kErrNoPath));
  if (base::TrimSpace(s.parse_script).empty()) return base::Error(std::string(kErrNoParseScript));
  if (base::TrimSpace(s.command_script).empty()) return base::Error(std::string(kErrNoCommandScript));
  return base::Ok();
}

// The input is left untouched.
model::Model mergeConfig(const model::Model& table) {
  if (table.devices.empty()) return table;
  model::Model merged;
  merged.id = table.id;
  merged.project_id = table.project_id;
  merged.config = table.config;
  merged.devices.reserve(table.devices.size());
  for (const model::Device& d : table.devices) {
    model::Device& out = merged.devices.emplace_back();
    out.id = d.id;
    out.project_id = table.project_id;
    out.model_id = table.id;
    if (d.config.tags.empty()) {
      out.config.tags = table.config.tags;
    } else {
      out.config.tags = d.config.tags;
      // The views point into the input's tags, which do not move, and not into out, whose strings
      // may move as it grows. Device tags {a, b} with table tags {b, c} give a, b, c: insert fails
      // for b, so the device's own version wins.
      std::unordered_set<std::string_view> seen;
      for (const auto& t : d.config.tags) seen.insert(t.id);
      for (const auto& t : table.config.tags) {
        if (seen.insert(t.id).second) out.config.tags.push_back(t);
      }
    }
    out.config.commands = d.config.commands;
    const std::string& custom = d.config.settings.custom_id;
    // Trimming only decides whether the id is blank; a non-blank one is copied with its spaces.
    out.config.settings.custom_id = base::TrimSpace(custom).empty() ? d.id : custom;
  }
  return merged;
}

}  // namespace trel::internal::service
