// Settings: validation bounds, the merge of the stored row over the environment,
// the row a save stores, and the auto-tune difference the view shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <tuple>

#include "config/settings.hpp"

using config::AppSettingsPayload;

namespace {

// The least a payload needs to pass: both fields are required, and the rest stay at their
// defaults. Each validation case starts from a new copy of it.
AppSettingsPayload valid() {
  return {.AudioSource = "@DEFAULT_SYSTEM@", .STTModel = "universal-streaming-multilingual"};
}

// Its sources and folder differ from those in the rows below, so a merged value shows which side
// it came from.
config::Config envBaseline() {
  config::Config c;
  c.AudioSource = "env-source";
  c.MicSource = "env-mic";
  c.ModelID = "universal-streaming-multilingual";
  c.MaxSpeakers = 2;
  c.ExportDir = "/home/u/Downloads";
  return c;  // confidence 0.55, silences 450 and 1500
}

}  // namespace

// Each case changes a valid payload and names the exact error it expects. Both ends of each range
// are tried along with a value just outside. Zero confidence and a zero maximum silence mean unset
// and pass, though they lie outside their ranges. With the maximum unset, a minimum of 900 has
// nothing to be compared with.
TEST(SettingsValidation, EveryBoundAndMessage) {
  struct Case {
    const char* name;
    std::function<void(AppSettingsPayload&)> change;
    const char* error;  // empty: valid
  } cases[] = {
      {"valid defaults", [](auto&) {}, ""},
      {"blank source", [](auto& p) { p.AudioSource = "  "; }, "audio source is required"},
      {"blank model", [](auto& p) { p.STTModel = " \t"; }, "STT model is required"},
      {"unknown model, trimmed in the text", [](auto& p) { p.STTModel = " nova-3 "; }, "unsupported STT model \"nova-3\""},
      {"retired name accepted", [](auto& p) { p.STTModel = "u3-rt-pro"; }, ""},
      {"speakers -1", [](auto& p) { p.MaxSpeakers = -1; }, "max speakers must be between 0 and 8"},
      {"speakers 9", [](auto& p) { p.MaxSpeakers = 9; }, "max speakers must be between 0 and 8"},
      {"speakers 0", [](auto& p) { p.MaxSpeakers = 0; }, ""},
      {"speakers 8", [](auto& p) { p.MaxSpeakers = 8; }, ""},
      {"confidence 0.1", [](auto& p) { p.EOTConfidence = 0.1; }, ""},
      {"confidence 0.9", [](auto& p) { p.EOTConfidence = 0.9; }, ""},
      {"confidence 0.95", [](auto& p) { p.EOTConfidence = 0.95; }, "EOT confidence must be between 0.1 and 0.9"},
      {"confidence 0.05", [](auto& p) { p.EOTConfidence = 0.05; }, "EOT confidence must be between 0.1 and 0.9"},
      {"confidence 0 means the environment's", [](auto& p) { p.EOTConfidence = 0; }, ""},
      {"min 100", [](auto& p) { p.MinTurnSilenceMs = 100; }, ""},
      {"min 5000", [](auto& p) { p.MinTurnSilenceMs = 5000; p.MaxTurnSilenceMs = 5000; }, ""},
      {"min 99", [](auto& p) { p.MinTurnSilenceMs = 99; }, "min turn silence must be between 100 and 5000 ms"},
      {"min 5001", [](auto& p) { p.MinTurnSilenceMs = 5001; }, "min turn silence must be between 100 and 5000 ms"},
      {"max 99", [](auto& p) { p.MaxTurnSilenceMs = 99; }, "max turn silence must be between 100 and 5000 ms"},
      {"max 5001", [](auto& p) { p.MaxTurnSilenceMs = 5001; }, "max turn silence must be between 100 and 5000 ms"},
      {"min = max", [](auto& p) { p.MinTurnSilenceMs = 800; p.MaxTurnSilenceMs = 800; }, ""},
      {"min > max", [](auto& p) { p.MinTurnSilenceMs = 900; p.MaxTurnSilenceMs = 800; },
       "min turn silence cannot exceed max turn silence"},
      {"min with max unset", [](auto& p) { p.MinTurnSilenceMs = 900; p.MaxTurnSilenceMs = 0; }, ""},
      {"first failing check wins", [](auto& p) { p.MaxSpeakers = 9; p.MinTurnSilenceMs = 1; }, "max speakers must be between 0 and 8"},
      {"relative export folder", [](auto& p) { p.ExportDir = "exports"; }, "export folder must be an absolute path"},
      {"absolute export folder", [](auto& p) { p.ExportDir = "/srv/exports"; }, ""},
  };
  for (auto& c : cases) {
    auto p = valid();
    c.change(p);
    auto st = config::ValidateSettingsPayload(p);
    // The message after << is only built when the check fails, so error() is not called on a
    // successful result.
    if (std::string(c.error).empty()) EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    else EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.name;
  }
}

// A first run records the default microphone; once the user saves "Off", it stays off.
TEST(SettingsMerge, MicrophoneIsTheDefaultOneUntilTheUserChooses) {
  // The environment names no microphone, so any that appears comes from the row or from the
  // default.
  config::Config env;
  env.AudioSource = "@DEFAULT_SYSTEM@";
  struct Case {
    const char* name;
    bool rowExists;
    storage::AppSettings row;
    const char* mic;
  } cases[] = {
      {"no row", false, {}, "@DEFAULT_SOURCE@"},
      {"a row made for analytics", true, {}, "@DEFAULT_SOURCE@"},
      {"saved with the microphone off", true, {.AudioSource = "velmora_null.monitor"}, ""},
      {"saved with a microphone", true, {.AudioSource = "velmora_null.monitor", .MicSource = "usb-mic"}, "usb-mic"},
  };
  // A saved audio source is what shows that the user has chosen. With it, an empty microphone
  // means off; without it, the row counts as never saved and the default microphone is used, just
  // as with no row.
  for (const auto& c : cases) EXPECT_EQ(config::MergeSettingsRow(c.rowExists, env, c.row).MicSource, c.mic) << c.name;
}

TEST(SettingsMerge, RowOverEnvironment) {
  auto env = envBaseline();
  storage::AppSettings bare;  // a row the analytics functions created: every setting empty
  // Goes through the fallbacks field by field: empty text and zero numbers take the environment's
  // value, with the speaker count as the exception.
  auto fromBare = config::MergeSettingsRow(true, env, bare);
  EXPECT_EQ(fromBare.AudioSource, "env-source");
  EXPECT_EQ(fromBare.MicSource, "env-mic") << "sources never saved: the environment's microphone";
  EXPECT_EQ(fromBare.ModelID, "universal-streaming-multilingual");
  // Zero is a real choice for the speaker count, so the row's 0 wins over the environment's 2.
  // Only a negative count falls back, as the -1 below shows.
  EXPECT_EQ(fromBare.MaxSpeakers, 0);
  EXPECT_EQ(fromBare.EOTConfidenceThreshold, 0.55);
  EXPECT_EQ(fromBare.MinTurnSilenceMs, 450);
  EXPECT_EQ(fromBare.MaxTurnSilenceMs, 1500);
  EXPECT_EQ(fromBare.ExportDir, "/home/u/Downloads");

  // Mixes set and unset values in one row: the minimum silence of 300 is used, while the maximum
  // of 0 falls back to 1500 on its own.
  storage::AppSettings row{.AudioSource = "monitor-x", .MicSource = "usb-mic", .STTModel = "u3-rt-pro",
                           .MaxSpeakers = -1, .EOTConfidence = -1, .MinTurnSilenceMs = 300, .MaxTurnSilenceMs = 0};
  row.ExportDir = "/srv/exports";
  auto merged = config::MergeSettingsRow(true, env, row);
  EXPECT_EQ(merged.AudioSource, "monitor-x");
  EXPECT_EQ(merged.MicSource, "usb-mic");
  EXPECT_EQ(merged.ModelID, "universal-3-6-pro") << "retired names are canonicalised";
  EXPECT_EQ(merged.MaxSpeakers, 2) << "a negative hint keeps the environment's";
  EXPECT_EQ(merged.EOTConfidenceThreshold, 0.55) << "-1 keeps the environment's";
  EXPECT_EQ(merged.MinTurnSilenceMs, 300);
  EXPECT_EQ(merged.MaxTurnSilenceMs, 1500);
  EXPECT_EQ(merged.ExportDir, "/srv/exports");

  // The same filled row is ignored when the caller says that no row exists.
  EXPECT_EQ(config::MergeSettingsRow(false, env, row).AudioSource, "env-source") << "no row: unchanged";
}

TEST(SettingsStorage, PayloadBecomesTrimmedRowWithActiveTarget) {
  // Text fields carry outer spaces and the folder a doubled and a trailing slash, to show what is
  // tidied before storing.
  AppSettingsPayload p{.AudioSource = " mon ", .MicSource = " mic ", .STTModel = " u3-rt-pro ", .MaxSpeakers = 3,
                       .EOTConfidence = 0.4, .MinTurnSilenceMs = 500, .MaxTurnSilenceMs = 900,
                       .VelmoraTarget = "prod", .ExportDir = " /srv//out/ "};
  // The second argument is the active target, and it is what the row keeps, whatever the payload
  // says.
  auto row = config::SettingsPayloadToStorage(p, "local");
  EXPECT_EQ(row.AudioSource, "mon");
  EXPECT_EQ(row.MicSource, "mic");
  EXPECT_EQ(row.STTModel, "u3-rt-pro") << "stored as typed";
  EXPECT_EQ(row.VelmoraTarget, "local") << "the payload's target is ignored";
  // The path is tidied as well as trimmed: " /srv//out/ " becomes "/srv/out".
  EXPECT_EQ(row.ExportDir, "/srv/out");
  // The conversion itself sets no baseline for auto-tuning; the column comes out empty.
  EXPECT_EQ(row.STTManualBaselineJSON, "");
  // The retired model name is resolved only when a config is made from the payload. The row above
  // still holds the name as it was typed.
  EXPECT_EQ(config::ConfigFromSettingsPayload(envBaseline(), p).ModelID, "universal-3-6-pro");
}

TEST(SettingsEchoReduction, OnUnlessTheStoredRowTurnsItOff) {
  // Each entry gives the JSON sent, the value stored and the value in effect. A missing key and a
  // null are both stored as unset, which must stay distinct from false, because unset turns into
  // on.
  for (auto [json, stored, effective] : {std::tuple{R"({})", std::optional<bool>{}, true},
                                         {R"({"reduceEcho": null})", std::optional<bool>{}, true},
                                         {R"({"reduceEcho": false})", std::optional<bool>{false}, false},
                                         {R"({"reduceEcho": true})", std::optional<bool>{true}, true}}) {
    // Follows one value along its whole path: decoded from JSON, stored in a row, merged over the
    // environment, then shown in the view.
    auto p = nlohmann::ordered_json::parse(json).get<AppSettingsPayload>();
    auto row = config::SettingsPayloadToStorage(p, "local");
    EXPECT_EQ(row.ReduceEcho, stored) << json;
    auto merged = config::MergeSettingsRow(true, envBaseline(), row);
    EXPECT_EQ(merged.ReduceEcho, effective) << json;
    // The view carries the value in effect, so an unset one reaches the interface as true and not
    // as null.
    EXPECT_EQ(nlohmann::ordered_json(config::ConfigToSettingsView(merged, {}))["reduceEcho"], effective) << json;
  }
}

TEST(SettingsAutoTuneDiff, PresentOnlyWhenTunedValuesDifferFromTheSavedBaseline) {
  storage::AppSettings saved{.STTModel = "universal-3-6-pro", .MaxSpeakers = 2, .EOTConfidence = 0.5,
                             .MinTurnSilenceMs = 400, .MaxTurnSilenceMs = 1200};
  // The baseline is made from the saved row, and the tuned copy then differs from it in one value
  // only, the minimum silence of 560 against 400.
  auto baseline = config::STTBaselineJSON(config::baselineOfRow(saved));
  auto tuned = saved;
  tuned.MinTurnSilenceMs = 560;
  const char* record = R"({"reason":"short_commits","message":"Raised the minimum silence."})";
  // A difference needs a readable baseline, a tune record that is not empty, and at least one
  // value that differs. A baseline that can't be parsed gives no difference and no error. A record
  // that can't be parsed costs only its reason and message, so the values are still shown.
  struct Case {
    const char* name;
    storage::AppSettings row;
    std::string baselineJSON, recordJSON;
    bool present;
  } cases[] = {
      {"tuned value differs", tuned, baseline, record, true},
      {"no tune record", tuned, baseline, "", false},
      {"no baseline", tuned, "", record, false},
      {"malformed baseline", tuned, "{not json", record, false},
      {"tuned back to the baseline", saved, baseline, record, false},
      {"malformed record still shows the values", tuned, baseline, "[oops", true},
  };
  // The loop takes each case by reference without const because it fills in the row's two JSON
  // columns before the call.
  for (auto& c : cases) {
    c.row.STTManualBaselineJSON = c.baselineJSON;
    c.row.STTLastAutoTuneJSON = c.recordJSON;
    auto d = config::AutoTuneDiffFromSettings(c.row);
    ASSERT_EQ(d.has_value(), c.present) << c.name;
    // Cases that expect no difference end here; the checks below would read an empty optional.
    if (!d) continue;
    EXPECT_EQ(d->Baseline.MinTurnSilenceMs, 400) << c.name;
    EXPECT_EQ(d->Current.MinTurnSilenceMs, 560) << c.name;
  }
  tuned.STTManualBaselineJSON = baseline;
  tuned.STTLastAutoTuneJSON = record;
  // Builds the view from the stored row over the environment, with the active target passed last.
  auto view = config::SettingsViewWithAutoTuneDiff(true, envBaseline(), tuned, {"local", "http://localhost:8080"});
  // Comparing the dumped text fixes key names, key order and number format together, which field
  // by field checks would not.
  EXPECT_EQ(nlohmann::ordered_json(view)["autoTuneDiff"].dump(),
            R"({"baseline":{"sttModel":"universal-3-6-pro","maxSpeakers":2,"eotConfidence":0.5,"minTurnSilenceMs":400,)"
            R"("maxTurnSilenceMs":1200},"current":{"sttModel":"universal-3-6-pro","maxSpeakers":2,"eotConfidence":0.5,)"
            R"("minTurnSilenceMs":560,"maxTurnSilenceMs":1200},"reason":"short_commits","message":"Raised the minimum silence."})");
  // Outside the difference, the view's own setting is the tuned value, the one in effect, and not
  // the baseline.
  EXPECT_EQ(view.MinTurnSilenceMs, 560);
  EXPECT_EQ(view.VelmoraTarget, "local");
  EXPECT_TRUE(view.HasAPIKey);
}

// Null and missing keys both decode to the type's empty value, "" for micSource and 0 for
// minTurnSilenceMs, which validation and merging then treat as unset. A value of the wrong type is
// not forgiven in the same way: it throws.
TEST(SettingsPayload, DecodesFromTheInterfaceWithNullsAsUnset) {
  auto p = nlohmann::ordered_json::parse(
               R"({"audioSource":"a","micSource":null,"sttModel":"u3-rt-pro","maxSpeakers":2,"eotConfidence":0.5})")
               .get<AppSettingsPayload>();
  EXPECT_EQ(p.AudioSource, "a");
  EXPECT_EQ(p.MicSource, "");
  EXPECT_EQ(p.MaxSpeakers, 2);
  EXPECT_EQ(p.MinTurnSilenceMs, 0);
  EXPECT_THROW(nlohmann::ordered_json::parse(R"({"maxSpeakers":"two"})").get<AppSettingsPayload>(),
               nlohmann::ordered_json::exception);
}
