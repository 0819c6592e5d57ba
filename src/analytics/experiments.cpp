// Experiment definitions from the environment and the subject's variants: a hash
// of subject and key picks the variant, so a subject keeps it across databases,
// and the first assignment is stored so it survives later changes of the list.
#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "analytics/json_text.hpp"
#include "config/config.hpp"
#include "core/strings.hpp"
#include "storage/store.hpp"

namespace analytics {

namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// A stored text that is not an object of texts counts as no assignments.
Assignments decodeAssignments(std::string_view stored) {
  Assignments out;
  auto t = core::trimView(stored);
  if (t.empty() || t == "{}") return out;
  auto j = nlohmann::json::parse(t, nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& [key, value] : j.items()) {
    if (!value.is_string()) return {};
    out[key] = value.get<std::string>();
  }
  return out;
}

}  // namespace

std::vector<Experiment> ParseExperiments(std::string_view text) {
  std::vector<Experiment> out;
  for (auto entry : split(text, ',')) {
    entry = core::trimView(entry);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    Experiment e{core::trim(entry.substr(0, eq)), {}};
    if (e.key.empty()) continue;
    for (auto v : split(entry.substr(eq + 1), '|'))
      if (auto variant = core::trimView(v); !variant.empty()) e.variants.emplace_back(variant);
    if (!e.variants.empty()) out.push_back(std::move(e));
  }
  return out;
}

std::vector<Experiment> ExperimentsFromEnv() { return ParseExperiments(config::getenvTrimmed("EXPERIMENTS")); }

std::size_t assignVariant(std::string_view subject, std::string_view key, std::size_t variants) {
  uint32_t h = 2166136261u;
  auto mix = [&](std::string_view bytes) {
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 16777619u;
    }
  };
  mix(subject);
  mix(":");
  mix(key);
  return h % static_cast<uint32_t>(variants);
}

Result<Assignments> ExperimentAssignments(const Context& ctx, storage::SQLiteStore& store, std::string_view subject,
                                          const std::vector<Experiment>& experiments) {
  Assignments out;
  // Runs on the stored text as read, and again inside the write when it adds any.
  auto addMissing = [&](std::string_view stored) -> Result<std::optional<std::string>> {
    out = decodeAssignments(stored);
    bool added = false;
    for (const auto& e : experiments) {
      if (out.contains(e.key)) continue;
      out[e.key] = e.variants[assignVariant(subject, e.key, e.variants.size())];
      added = true;
    }
    if (!added) return std::nullopt;
    return dumpJson(nlohmann::json(out));
  };
  TRY(store.UpdateExperimentAssignmentsJSON(ctx, addMissing));
  return out;
}

}  // namespace analytics
