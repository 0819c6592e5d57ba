/*
 * Covers the single app_settings row and the ui_events table. The row can appear by seeding, by a
 * full upsert, or as a side effect of reading the analytics subject, and the tests check which
 * columns each path writes and which it leaves alone. Where update times matter, the store is
 * given a FakeClock, so timestamps can be compared exactly. That clock is declared before the
 * TempStore that holds its address, and therefore outlives it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_fixture.hpp"

using namespace storetest;

namespace {

const core::Context& ctx = bg();

// The values are positional and must follow the field order of AppSettings; if fields of the same
// type were swapped in the struct, this would still compile with the values in the wrong places.
storage::AppSettings sample() {
  return storage::AppSettings{"@DEFAULT_MONITOR@", "mic.1", "universal-streaming", 2, 0.6, 400, 1600,
                              R"({"eot":0.6})", "", "prod", "ignored"};
}

// GetAppSettings returns the settings together with a flag that says whether the row exists.
TEST(SettingsRow, FreshDatabaseThenBareRow) {
  TempStore db;
  auto none = db->GetAppSettings(ctx);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->second);

  // Reading the subject id creates the missing row, which is why the next read finds one, although
  // the subject itself is still reported as unset.
  auto subject = db->GetAnalyticsSubjectID(ctx);
  ASSERT_TRUE(subject);
  EXPECT_FALSE(subject->second);
  auto bare = db->GetAppSettings(ctx);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->second);
  EXPECT_EQ(bare->first.AudioSource, "");
  EXPECT_EQ(bare->first.MaxSpeakers, 0);
  EXPECT_EQ(bare->first.VelmoraTarget, "prod");  // the column default

  // The row exists, so the given settings are not written.
  ASSERT_TRUE(db->EnsureAppSettingsRow(ctx, sample()));
  EXPECT_EQ(db->GetAppSettings(ctx)->first.AudioSource, "");
}

TEST(SettingsRow, EnsureSeedsOnlyAMissingRow) {
  TempStore db;
  ASSERT_TRUE(db->EnsureAppSettingsRow(ctx, sample()));
  auto s = db->GetAppSettings(ctx)->first;
  EXPECT_EQ(s.AudioSource, "@DEFAULT_MONITOR@");
  EXPECT_EQ(s.MinTurnSilenceMs, 400);
  // A second seed with a different source must change nothing, as the first one already made the
  // row.
  auto other = sample();
  other.AudioSource = "other";
  ASSERT_TRUE(db->EnsureAppSettingsRow(ctx, other));
  EXPECT_EQ(db->GetAppSettings(ctx)->first.AudioSource, "@DEFAULT_MONITOR@");
}

TEST(SettingsRow, UpsertBlankTargetAndBaselines) {
  core::FakeClock clock;
  TempStore db{storage::OpenOptions{&clock}};
  // Written first so that the upserts below meet an existing row with an analytics value they
  // could overwrite.
  ASSERT_TRUE(db->SetAnalyticsSubjectID(ctx, "subject-1"));
  // A blank target is stored as "dev", not as the column default "prod". Blank or whitespace-only
  // JSON is stored as NULL, and the two JSON columns are decided separately, as the last row
  // shows.
  struct Case {
    std::string target, baseline, autoTune;
    std::string wantTarget;
    bool baselineNull, autoTuneNull;
  } cases[] = {
      {" ", "  ", "\n", "dev", true, true},
      {"prod", R"({"a":1})", R"({"b":2})", "prod", false, false},
      {"", "", R"({"b":3})", "dev", true, false},
  };
  for (auto& c : cases) {
    auto s = sample();
    s.VelmoraTarget = c.target;
    s.STTManualBaselineJSON = c.baseline;
    s.STTLastAutoTuneJSON = c.autoTune;
    // Moving the clock on each pass gives every upsert its own expected time, so a timestamp left
    // over from the pass before would be noticed.
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(db->UpsertAppSettings(ctx, s));
    EXPECT_EQ(db.query<std::string>("SELECT velmora_target FROM app_settings"), c.wantTarget);
    EXPECT_EQ(db.query("SELECT stt_manual_baseline_json IS NULL FROM app_settings"), c.baselineNull) << c.baseline;
    EXPECT_EQ(db.query("SELECT stt_last_auto_tune_json IS NULL FROM app_settings"), c.autoTuneNull) << c.autoTune;
    EXPECT_EQ(db->GetAppSettings(ctx)->first.UpdatedAt, storage::utcTimestamp(clock.now()));
  }
  // The analytics columns are never touched by the upsert.
  EXPECT_EQ(db->GetAnalyticsSubjectID(ctx)->first, "subject-1");
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM app_settings"), 1);
}

TEST(SettingsRow, AutoTuneChangesOnlyTheTurnValues) {
  core::FakeClock clock;
  TempStore db{storage::OpenOptions{&clock}};
  ASSERT_TRUE(db->ApplySTTAutoTune(ctx, sample(), "{}"));  // no row: nothing happens
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM app_settings"), 0);

  ASSERT_TRUE(db->UpsertAppSettings(ctx, sample()));
  // The source and model are changed here to prove they are ignored. The speaker limit, the
  // confidence and the two silence limits are the values that should be taken over.
  storage::AppSettings tuned;
  tuned.AudioSource = "changed";
  tuned.STTModel = "changed";
  tuned.MaxSpeakers = 3;
  tuned.EOTConfidence = 0.8;
  tuned.MinTurnSilenceMs = 560;
  tuned.MaxTurnSilenceMs = 2400;
  // Separates the tuning time from the upsert time, so the last check shows that tuning also moves
  // UpdatedAt.
  clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(db->ApplySTTAutoTune(ctx, tuned, R"({"reason":"long pauses"})"));
  auto s = db->GetAppSettings(ctx)->first;
  EXPECT_EQ(s.AudioSource, "@DEFAULT_MONITOR@");
  EXPECT_EQ(s.MicSource, "mic.1");
  EXPECT_EQ(s.STTModel, "universal-streaming");
  EXPECT_EQ(s.STTManualBaselineJSON, R"({"eot":0.6})");
  EXPECT_EQ(s.MaxSpeakers, 3);
  EXPECT_DOUBLE_EQ(s.EOTConfidence, 0.8);
  EXPECT_EQ(s.MinTurnSilenceMs, 560);
  EXPECT_EQ(s.MaxTurnSilenceMs, 2400);
  EXPECT_EQ(s.STTLastAutoTuneJSON, R"({"reason":"long pauses"})");
  EXPECT_EQ(s.UpdatedAt, storage::utcTimestamp(clock.now()));
}

TEST(SettingsRow, SubjectAndExperimentAssignments) {
  TempStore db;
  // With no row in the table yet, the assignments still read as an empty JSON object.
  EXPECT_EQ(*db->GetExperimentAssignmentsJSON(ctx), "{}");
  ASSERT_TRUE(db->SetExperimentAssignmentsJSON(ctx, R"({"onboarding":"b"})"));
  EXPECT_EQ(*db->GetExperimentAssignmentsJSON(ctx), R"({"onboarding":"b"})");
  ASSERT_TRUE(db->SetExperimentAssignmentsJSON(ctx, ""));
  // Read with raw SQL because the getter itself turns an empty column into "{}" and would hide
  // what was really written.
  EXPECT_EQ(db.query<std::string>("SELECT experiment_assignments_json FROM app_settings"), "{}");
  // An empty column (written by an older build) still reads as "{}".
  db.exec([](storage::sqlite::Conn& c) { return c.exec("UPDATE app_settings SET experiment_assignments_json = ''"); });
  EXPECT_EQ(*db->GetExperimentAssignmentsJSON(ctx), "{}");

  ASSERT_TRUE(db->SetAnalyticsSubjectID(ctx, "abc"));
  auto id = db->GetAnalyticsSubjectID(ctx);
  EXPECT_EQ(id->first, "abc");
  EXPECT_TRUE(id->second);
}

TEST(UIEvents, InsertStoresNullForMissingIdsAndExposureMatching) {
  core::FakeClock clock;
  TempStore db{storage::OpenOptions{&clock}};
  // The three numbers are the call, session and research batch ids. Zero and negative ids are
  // stored as NULL, so 0, 3, -1 comes back as NULL, 3, NULL.
  ASSERT_TRUE(db->InsertUIEvent(ctx, {"screen.view", "s1", 0, 3, -1, R"({"screen":"home"})", "{}"}));
  // COALESCE is needed because joining NULL with || makes the whole SQL string NULL.
  EXPECT_EQ(db.query<std::string>(
                "SELECT COALESCE(call_id, 'NULL') || ',' || COALESCE(session_id, 'NULL') || ',' || "
                "COALESCE(research_batch_id, 'NULL') || ',' || time FROM ui_events"),
            "NULL,3,NULL," + storage::utcTimestamp(clock.now()));

  // The rows vary one thing at a time: an exposure with a variant, one without, an event of
  // another type that names an experiment, and props that do not parse.
  struct Row {
    const char* event;
    const char* subject;
    const char* props;
  } rows[] = {
      {"experiment.exposure", "s1", R"({"experiment":"onboarding","variant":"b"})"},
      {"experiment.exposure", "s1", R"({"experiment":"pricing"})"},
      {"screen.view", "s2", R"({"experiment":"checkout"})"},
      {"experiment.exposure", "s2", "not json"},
  };
  for (auto& r : rows) ASSERT_TRUE(db->InsertUIEvent(ctx, {r.event, r.subject, 7, 0, 2, r.props, "{}"}));

  struct Case {
    const char* subject;
    const char* experiment;
    bool want;
  } cases[] = {
      {"s1", "onboarding", true}, {"s1", "pricing", true},  {"s1", "checkout", false},
      {"s2", "onboarding", false}, {"s2", "checkout", false},
  };
  // For s2, "checkout" is false because it came from a screen.view, and the row with unreadable
  // props must count as no match without making the query fail.
  for (auto& c : cases) {
    auto has = db->HasUIExposureEvent(ctx, c.subject, c.experiment);
    ASSERT_TRUE(has) << has.error().message();
    EXPECT_EQ(*has, c.want) << c.subject << " " << c.experiment;
  }
}

}  // namespace
