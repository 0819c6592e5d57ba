// Settings merge, validation and the conversions between payload, row and view.
#include "config/settings.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "stt/language.hpp"

namespace config {

void to_json(core::Json& j, const AppSettingsPayload& p) {
  j = core::Json{{"audioSource", p.AudioSource},
                 {"micSource", p.MicSource},
                 {"sttModel", p.STTModel},
                 {"maxSpeakers", p.MaxSpeakers},
                 {"eotConfidence", p.EOTConfidence},
                 {"minTurnSilenceMs", p.MinTurnSilenceMs},
                 {"maxTurnSilenceMs", p.MaxTurnSilenceMs},
                 {"velmoraTarget", p.VelmoraTarget},
                 {"exportDir", p.ExportDir}};
  // An unset choice leaves the key out, so from_json reads it back as unset instead of as false.
  if (p.ReduceEcho) j["reduceEcho"] = *p.ReduceEcho;
}

// A non-object throws std::invalid_argument, while a member of the wrong type throws the JSON
// library's own exception, so a caller has to expect both kinds.
void from_json(const core::Json& j, AppSettingsPayload& p) {
  if (!j.is_object()) throw std::invalid_argument("settings must be a JSON object");
  // A null member reads as its zero value, as the interface may send one for an unset field.
  auto text = [&](const char* key) { return j.contains(key) && !j[key].is_null() ? j[key].get<std::string>() : ""; };
  // The second argument only carries the type: int64_t{} makes T int64_t, and an absent or null
  // member then yields 0.
  auto num = [&]<class T>(const char* key, T) { return j.contains(key) && !j[key].is_null() ? j[key].get<T>() : T{}; };
  p.AudioSource = text("audioSource");
  p.MicSource = text("micSource");
  p.STTModel = text("sttModel");
  p.MaxSpeakers = num("maxSpeakers", int64_t{});
  p.EOTConfidence = num("eotConfidence", double{});
  p.MinTurnSilenceMs = num("minTurnSilenceMs", int64_t{});
  p.MaxTurnSilenceMs = num("maxTurnSilenceMs", int64_t{});
  p.VelmoraTarget = text("velmoraTarget");
  p.ExportDir = text("exportDir");
  // Unlike the fields above, which are reset to zero values, this one is left untouched when
  // absent or null, so "not sent" stays distinct from false.
  if (j.contains("reduceEcho") && !j["reduceEcho"].is_null()) p.ReduceEcho = j["reduceEcho"].get<bool>();
}

// The keys must stay equal to those ParseSTTBaseline reads: a renamed one would count as missing
// there and silently read as zero.
void to_json(core::Json& j, const STTBaseline& b) {
  j = core::Json{{"sttModel", b.STTModel},
                 {"maxSpeakers", b.MaxSpeakers},
                 {"eotConfidence", b.EOTConfidence},
                 {"minTurnSilenceMs", b.MinTurnSilenceMs},
                 {"maxTurnSilenceMs", b.MaxTurnSilenceMs}};
}

std::string STTBaselineJSON(const STTBaseline& b) { return core::Json(b).dump(); }

// Filled by position, so the order here and in baselineOfConfig must follow the member order of
// STTBaseline; swapping the two silences would still compile.
STTBaseline baselineOfRow(const storage::AppSettings& row) {
  return {row.STTModel, row.MaxSpeakers, row.EOTConfidence, row.MinTurnSilenceMs, row.MaxTurnSilenceMs};
}

STTBaseline baselineOfConfig(const Config& c) {
  return {c.ModelID, c.MaxSpeakers, c.EOTConfidenceThreshold, c.MinTurnSilenceMs, c.MaxTurnSilenceMs};
}

void to_json(core::Json& j, const AutoTuneDiffView& d) {
  j = core::Json{{"baseline", d.Baseline}, {"current", d.Current}};
  if (!d.Reason.empty()) j["reason"] = d.Reason;
  if (!d.Message.empty()) j["message"] = d.Message;
}

void to_json(core::Json& j, const AppSettingsView& v) {
  j = core::Json{{"audioSource", v.AudioSource},
                 {"micSource", v.MicSource},
                 {"sttModel", v.STTModel},
                 {"maxSpeakers", v.MaxSpeakers},
                 {"eotConfidence", v.EOTConfidence},
                 {"minTurnSilenceMs", v.MinTurnSilenceMs},
                 {"maxTurnSilenceMs", v.MaxTurnSilenceMs},
                 {"velmoraTarget", v.VelmoraTarget},
                 {"velmoraBaseUrl", v.VelmoraBaseURL},
                 {"hasApiKey", v.HasAPIKey},
                 {"exportDir", v.ExportDir},
                 {"reduceEcho", v.ReduceEcho}};
  if (v.AutoTuneDiff) j["autoTuneDiff"] = *v.AutoTuneDiff;
}

// Each field has its own mark for "not set": empty text, a negative speaker count, 0 or less for
// confidence and silences, an unset optional. With an environment of 3 speakers and confidence
// 0.55, a row holding 0 and 0 gives 0 speakers but keeps 0.55.
Config MergeSettingsRow(bool rowExists, Config c, const storage::AppSettings& row) {
  // Until the user has saved their sources (a save always holds the call audio; a row
  // made for analytics holds neither), the microphone is the system's default one:
  // the capturer takes an empty microphone as none, and a first interview would
  // otherwise record only the respondent. Once saved, an empty microphone is "Off".
  if (!rowExists || row.AudioSource.empty()) {
    // A microphone named by the environment wins over the system default.
    if (c.MicSource.empty()) c.MicSource = kDefaultMicSource;
  } else {
    c.MicSource = row.MicSource;
  }
  // Returns only after the microphone was settled, so a missing row gets the default microphone
  // too.
  if (!rowExists) return c;
  if (!row.AudioSource.empty()) c.AudioSource = row.AudioSource;
  if (!row.STTModel.empty()) c.ModelID = stt::CanonicalSpeechModel(row.STTModel);
  // Zero is a real choice here and replaces the environment's count, hence >= where the numbers
  // below use >.
  if (row.MaxSpeakers >= 0) c.MaxSpeakers = static_cast<int>(row.MaxSpeakers);
  if (row.EOTConfidence > 0) c.EOTConfidenceThreshold = row.EOTConfidence;
  if (row.MinTurnSilenceMs > 0) c.MinTurnSilenceMs = static_cast<int>(row.MinTurnSilenceMs);
  if (row.MaxTurnSilenceMs > 0) c.MaxTurnSilenceMs = static_cast<int>(row.MaxTurnSilenceMs);
  if (!row.ExportDir.empty()) c.ExportDir = row.ExportDir;
  if (row.ReduceEcho) c.ReduceEcho = *row.ReduceEcho;
  return c;
}

// Goes through the stored form, so unsaved settings are trimmed and merged exactly as saved ones
// would be. The target can be empty because the merge never reads it.
Config ConfigFromSettingsPayload(Config c, const AppSettingsPayload& p) {
  return MergeSettingsRow(true, std::move(c), SettingsPayloadToStorage(p, ""));
}

core::Status ValidateSettingsPayload(const AppSettingsPayload& p) {
  auto model = core::trim(p.STTModel);
  // Both bounds are included, so 8 speakers or 5000 ms still pass.
  auto inRange = [](auto v, auto lo, auto hi) { return v >= lo && v <= hi; };
  if (core::trimView(p.AudioSource).empty()) return core::fail("audio source is required");
  if (model.empty()) return core::fail("STT model is required");
  // The trimmed name must match a list entry exactly, letter case included; it is not made
  // canonical first.
  if (std::ranges::find(kSupportedSTTModels, model) == std::end(kSupportedSTTModels))
    return core::fail("unsupported STT model " + core::quote(model));
  if (!inRange(p.MaxSpeakers, 0, 8)) return core::fail("max speakers must be between 0 and 8");
  // Zero or less skips the range check because the merge then keeps the environment's value: 0
  // passes, 0.05 fails.
  if (p.EOTConfidence > 0 && !inRange(p.EOTConfidence, 0.1, 0.9))
    return core::fail("EOT confidence must be between 0.1 and 0.9");
  if (p.MinTurnSilenceMs > 0 && !inRange(p.MinTurnSilenceMs, 100, 5000))
    return core::fail("min turn silence must be between 100 and 5000 ms");
  if (p.MaxTurnSilenceMs > 0 && !inRange(p.MaxTurnSilenceMs, 100, 5000))
    return core::fail("max turn silence must be between 100 and 5000 ms");
  // Compared only when both are given, since 0 stands for the environment's value. Equal values
  // pass: 800 with 800 is accepted, 900 with 800 is not.
  if (p.MinTurnSilenceMs > 0 && p.MaxTurnSilenceMs > 0 && p.MinTurnSilenceMs > p.MaxTurnSilenceMs)
    return core::fail("min turn silence cannot exceed max turn silence");
  // An empty folder passes, as the merge then keeps the configured one.
  if (auto dir = core::trimView(p.ExportDir); !dir.empty() && !core::isAbsPath(dir))
    return core::fail("export folder must be an absolute path");
  return core::ok();
}

// The target comes from the argument, not from the payload's VelmoraTarget. Nothing is validated
// here, so a save needs ValidateSettingsPayload first.
storage::AppSettings SettingsPayloadToStorage(const AppSettingsPayload& p, std::string_view activeTarget) {
  storage::AppSettings row;
  row.AudioSource = core::trim(p.AudioSource);
  row.MicSource = core::trim(p.MicSource);
  row.STTModel = core::trim(p.STTModel);
  row.MaxSpeakers = p.MaxSpeakers;
  row.EOTConfidence = p.EOTConfidence;
  row.MinTurnSilenceMs = p.MinTurnSilenceMs;
  row.MaxTurnSilenceMs = p.MaxTurnSilenceMs;
  row.VelmoraTarget = std::string(activeTarget);
  // A blank folder never reaches cleanPath and leaves the field at its default, so it is not
  // stored as a path.
  if (auto dir = core::trim(p.ExportDir); !dir.empty()) row.ExportDir = core::cleanPath(dir);
  row.ReduceEcho = p.ReduceEcho;
  return row;
}

// ExportDir and ReduceEcho are not copied, so the row keeps its own defaults for them instead of
// freezing the environment's current values.
storage::AppSettings SettingsPayloadFromConfig(const Config& c, std::string_view activeTarget) {
  storage::AppSettings row;
  row.AudioSource = c.AudioSource;
  row.MicSource = c.MicSource;
  row.STTModel = c.ModelID;
  row.MaxSpeakers = c.MaxSpeakers;
  row.EOTConfidence = c.EOTConfidenceThreshold;
  row.MinTurnSilenceMs = c.MinTurnSilenceMs;
  row.MaxTurnSilenceMs = c.MaxTurnSilenceMs;
  row.VelmoraTarget = std::string(activeTarget);
  return row;
}

// HasAPIKey and AutoTuneDiff are not set here: the first keeps its default of true, the second
// stays empty until SettingsViewWithAutoTuneDiff fills it.
AppSettingsView ConfigToSettingsView(const Config& c, const TargetInfo& target) {
  AppSettingsView v;
  v.AudioSource = c.AudioSource;
  v.MicSource = c.MicSource;
  v.STTModel = c.ModelID;
  v.MaxSpeakers = c.MaxSpeakers;
  v.EOTConfidence = c.EOTConfidenceThreshold;
  v.MinTurnSilenceMs = c.MinTurnSilenceMs;
  v.MaxTurnSilenceMs = c.MaxTurnSilenceMs;
  v.VelmoraTarget = target.ID;
  v.VelmoraBaseURL = target.BaseURL;
  v.ExportDir = c.ExportDir;
  v.ReduceEcho = c.ReduceEcho;
  return v;
}

AppSettingsView SettingsViewWithAutoTuneDiff(bool rowExists, const Config& c, const storage::AppSettings& row,
                                             const TargetInfo& target) {
  auto v = ConfigToSettingsView(MergeSettingsRow(rowExists, c, row), target);
  // The difference is taken from the raw row, not from the merged values shown beside it, so a
  // stored 0 appears there as 0.
  if (rowExists) v.AutoTuneDiff = AutoTuneDiffFromSettings(row);
  return v;
}

std::optional<STTBaseline> ParseSTTBaseline(std::string_view text) {
  auto t = core::trimView(text);
  if (t.empty()) return std::nullopt;
  auto j = core::parseJson(t);
  if (!j || !j->is_object()) return std::nullopt;
  // value() falls back only for a missing key. A present member of the wrong type, null included,
  // throws, and that one member discards the whole baseline: {"maxSpeakers":"2"} gives none, while
  // {"sttModel":"u3-rt-pro"} gives that model with zeros.
  try {
    STTBaseline b;
    b.STTModel = j->value("sttModel", "");
    b.MaxSpeakers = j->value("maxSpeakers", int64_t{0});
    b.EOTConfidence = j->value("eotConfidence", 0.0);
    b.MinTurnSilenceMs = j->value("minTurnSilenceMs", int64_t{0});
    b.MaxTurnSilenceMs = j->value("maxTurnSilenceMs", int64_t{0});
    return b;
  } catch (const core::Json::exception&) {
    return std::nullopt;
  }
}

std::optional<AutoTuneDiffView> AutoTuneDiffFromSettings(const storage::AppSettings& row) {
  auto baseline = ParseSTTBaseline(row.STTManualBaselineJSON);
  if (!baseline) return std::nullopt;
  auto record = core::trimView(row.STTLastAutoTuneJSON);
  if (record.empty()) return std::nullopt;
  auto current = baselineOfRow(row);
  // Compares all five fields exactly. The confidence can be compared as a double because the JSON
  // library writes enough digits to read the same value back. A baseline silence of 450 against a
  // stored 560 counts as a change.
  if (current == *baseline) return std::nullopt;
  AutoTuneDiffView d{*baseline, current, {}, {}};
  // A malformed record still shows the difference, only without its explanation.
  if (auto j = core::parseJson(record); j && j->is_object()) {
    // A reason or message that is not a string is skipped, and to_json then leaves its key out.
    if (auto it = j->find("reason"); it != j->end() && it->is_string()) d.Reason = it->get<std::string>();
    if (auto it = j->find("message"); it != j->end() && it->is_string()) d.Message = it->get<std::string>();
  }
  return d;
}

}  // namespace config
