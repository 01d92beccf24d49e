#include "internal/service/model_config.h"

#include <unordered_set>

namespace trel::internal::service {
namespace {

// Length of the white-space character at the start of `s`, or 0.
std::size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  // Unicode blanks: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
  // U+202F, U+205F, U+3000.
  if (s.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0)) {
    return 2;
  }
  if (s.size() >= 3) {
    unsigned char c1 = static_cast<unsigned char>(s[1]);
    unsigned char c2 = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) && c2 >= 0x80) return 3;
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;
  }
  return 0;
}

// Length of the white-space character at the end of `s`, or 0.
std::size_t TrailingSpace(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (LeadingSpace(tail) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (std::size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

base::Status checkModelConfig(std::string_view /*table_id*/, const model::Config& config) {
  const model::Settings& s = config.settings;
  if (TrimSpace(s.path).empty()) return base::Error(std::string(kErrNoPath));
  if (TrimSpace(s.parse_script).empty()) return base::Error(std::string(kErrNoParseScript));
  if (TrimSpace(s.command_script).empty()) return base::Error(std::string(kErrNoCommandScript));
  return base::Ok();
}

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
      std::unordered_set<std::string_view> seen;
      for (const auto& t : d.config.tags) seen.insert(t.id);
      for (const auto& t : table.config.tags) {
        if (seen.insert(t.id).second) out.config.tags.push_back(t);
      }
    }
    out.config.commands = d.config.commands;
    const std::string& custom = d.config.settings.custom_id;
    out.config.settings.custom_id = TrimSpace(custom).empty() ? d.id : custom;
  }
  return merged;
}

}  // namespace trel::internal::service
