// Interface analytics: events of the interface recorded as ui_events rows of the
// local database, each with this installation's anonymous subject id and the
// experiment variants assigned to it. Nothing leaves the computer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/context.hpp"
#include "core/error.hpp"

namespace storage {
class SQLiteStore;
}

namespace analytics {

using core::Context;
using core::Result;
using core::Status;

inline constexpr std::string_view kExposureEvent = "experiment.exposure";

// "event name is empty", "event name too long" (over 128 bytes) or "invalid event name"
// unless the trimmed name is a lower-case letter followed by letters, digits, "_" or ".".
Status ValidateEventName(std::string_view name);

// One experiment of EXPERIMENTS: its key and its variants in the given order.
struct Experiment {
  std::string key;
  std::vector<std::string> variants;
};
// "checkout=control|new,onboarding=a|b|c" → the experiments in order; entries
// without "=", with an empty key or without variants are ignored.
std::vector<Experiment> ParseExperiments(std::string_view text);
// ParseExperiments of the EXPERIMENTS variable.
std::vector<Experiment> ExperimentsFromEnv();
// FNV-1a (32 bit) of subject ":" key; the index of the variant (variants must not be empty).
std::size_t assignVariant(std::string_view subject, std::string_view key, std::size_t variants);

using Assignments = std::map<std::string, std::string>;  // experiment key → variant

// The stored subject id, minted (a random UUID) and stored on first use.
Result<std::string> SubjectID(const Context& ctx, storage::SQLiteStore& store);
// The stored assignments plus a variant for every experiment that has none yet;
// stored assignments are never changed.
Result<Assignments> ExperimentAssignments(const Context& ctx, storage::SQLiteStore& store, std::string_view subject,
                                          const std::vector<Experiment>& experiments);

// The session an event belongs to; 0 or less for none.
struct EventScope {
  int64_t callID = 0;
  int64_t sessionID = 0;
  int64_t projectID = 0;
};

// Validates and inserts one event and logs it as "ui.event". `props` is an object or null.
Status Record(const Context& ctx, storage::SQLiteStore& store, std::string_view name, std::string_view subject,
              const EventScope& scope, const nlohmann::json& props, const Assignments& assignments);

// What the application does with an event whose name is valid: subject, assignments,
// then the row, an exposure to an experiment only once per subject.
Status Track(const Context& ctx, storage::SQLiteStore& store, std::string_view name, const EventScope& scope,
             const nlohmann::json& props, const std::vector<Experiment>& experiments);

}  // namespace analytics
