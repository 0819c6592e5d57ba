// Interface analytics over real database files: event names, properties, the
// subject and experiment variants minted once, exposure de-duplication, and what
// TrackUIEvent logs when it cannot record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "app/app.hpp"
#include "app_test_access.hpp"
#include "core/fs.hpp"
#include "json_lines.hpp"
#include "log_capture.hpp"
#include "storage/store.hpp"
#include "temp_dir.hpp"

namespace {

const core::Context& bg() {
  static core::Context ctx;
  return ctx;
}

// One row of ui_events as the tests compare it. projectID is filled from the research_batch_id
// column.
struct Row {
  std::string event, subject, props, experiments;
  int64_t callID, sessionID, projectID;  // -1 for NULL
};

// An App whose database lives in a private folder; logs go to a private folder too.
struct Fixture {
  // The member order matters. The folder must exist before dbPath is built, and the environment
  // must point at it before the App is constructed. Destruction runs backwards, so the App goes
  // first and the folder last. EXPERIMENTS is unset so that a value from the developer's shell
  // cannot reach the tests.
  testsupport::TempDir dir;
  std::string dbPath = dir.file("velmora.sqlite");
  testsupport::EnvGuard env{{{"DB_PATH", dbPath}, {"EXPERIMENTS", std::nullopt}}};
  testsupport::LogCapture logs;
  app::App a;

  // Creates the database file as the first session would.
  storage::StorePtr createDatabase() {
    // Tests that need only the file ignore the returned store; others hand it to the App or call
    // it directly.
    auto s = storage::OpenSQLite(dbPath);
    EXPECT_TRUE(s) << s.error().message();
    return *s;
  }
  std::vector<Row> rows() {
    // Opens a separate store on the file, so the tests see what was really written and not what
    // the App's own store holds. The file must already exist.
    auto s = storage::OpenExistingSQLite(dbPath).value();
    std::vector<Row> out;
    auto st = s->withConn(bg(), [&](storage::sqlite::Conn& c) {
      return c.query(
          "SELECT event, subject_id, props_json, experiments_json, COALESCE(call_id, -1), COALESCE(session_id, -1), "
          "COALESCE(research_batch_id, -1) FROM ui_events ORDER BY id",
          [&](const storage::sqlite::Stmt& r) {
            // The order follows the SELECT list, so a column added there has to be added here and
            // in Row at the same position.
            out.push_back({r.text(0), r.text(1), r.text(2), r.text(3), r.int64(4), r.int64(5), r.int64(6)});
          });
    });
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }
  std::string assignmentsJSON() {
    auto s = storage::OpenExistingSQLite(dbPath).value();
    return s->GetExperimentAssignmentsJSON(bg()).value();
  }
  // Reads the whole log again on each call, so it includes the lines written since the previous
  // one.
  std::vector<core::Json> logLines(std::string_view msg) {
    std::vector<core::Json> out;
    for (auto& line : testsupport::parseJsonLines(core::readFile(logging::Path()).value()))
      if (line["msg"] == msg) out.push_back(line);
    return out;
  }
};

// Surrounding blanks are trimmed before the checks. The longest valid name has 128 characters: "a"
// plus 127 passes, "a" plus 128 is too long.
TEST(EventNames, ValidationTable) {
  struct Case {
    std::string name;
    std::string err;  // empty: valid
  } cases[] = {
      {"session.start", ""},
      {"  session.start\t", ""},
      {"a", ""},
      {"a" + std::string(127, 'z'), ""},
      {"a" + std::string(128, 'z'), "event name too long"},
      {"", "event name is empty"},
      {"   ", "event name is empty"},
      {"Session.start", "invalid event name"},
      {"1session", "invalid event name"},
      {"session start", "invalid event name"},
      {"session-start", "invalid event name"},
      {"_session", "invalid event name"},
      {"sessión", "invalid event name"},
  };
  for (const auto& c : cases) {
    auto st = analytics::ValidateEventName(c.name);
    // A valid name yields empty text here, which matches the empty err of the table.
    EXPECT_EQ(st ? "" : st.error().message(), c.err) << c.name;
  }
}

// The call reports success even for a name it drops, so the caller has to look at the rows and the
// log to see the difference.
TEST(TrackUIEvent, DropsInvalidNamesAndKeepsTheTrimmedName) {
  Fixture f;
  f.createDatabase();
  for (const auto& name : std::vector<std::string>{"Session.start", "1session", "session start", "a" + std::string(128, 'z')})
    EXPECT_TRUE(f.a.TrackUIEvent(name, "{}")) << name;
  // A bad name leaves no row, no event line and no failure line.
  EXPECT_TRUE(f.rows().empty());
  EXPECT_TRUE(f.logLines("ui.event").empty());
  EXPECT_TRUE(f.logLines("ui event record failed").empty());

  EXPECT_TRUE(f.a.TrackUIEvent("  session.start ", R"({"to":"settings","from":"menu"})"));
  auto rows = f.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event, "session.start");
  // The stored text has its keys sorted: "to" was sent first but "from" comes first here.
  EXPECT_EQ(rows[0].props, R"({"from":"menu","to":"settings"})");
}

// Bad props do not lose the event. The four malformed texts and the blank one give five rows with
// "{}", but only the four malformed ones give a warning.
TEST(TrackUIEvent, PropsThatAreNotAnObjectAreLoggedAndStoredAsEmpty) {
  Fixture f;
  f.createDatabase();
  for (std::string props : {"42", "[1,2]", "{not json", "\"text\""}) {
    EXPECT_TRUE(f.a.TrackUIEvent("navigation.screen", props)) << props;
  }
  EXPECT_TRUE(f.a.TrackUIEvent("navigation.screen", "  "));
  auto rows = f.rows();
  ASSERT_EQ(rows.size(), 5u);
  for (auto& r : rows) EXPECT_EQ(r.props, "{}");
  auto warnings = f.logLines("invalid ui event props");
  ASSERT_EQ(warnings.size(), 4u) << "blank props are simply none";
  EXPECT_EQ(warnings[0]["event"], "navigation.screen");
  EXPECT_EQ(warnings[0]["component"], "analytics");
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_THAT(warnings[0]["err"].get<std::string>(), ::testing::HasSubstr("object"));
}

// The fixture does not create the database here, so the event has nowhere to go. The call still
// reports success, and the failure shows only in the log.
TEST(TrackUIEvent, WithoutDatabaseLogsTheFailureAndCreatesNothing) {
  Fixture f;
  EXPECT_TRUE(f.a.TrackUIEvent("navigation.screen", R"({"from":"menu","to":"settings"})"));
  auto failed = f.logLines("ui event record failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["err"], "no database yet — start a session first");
  EXPECT_EQ(failed[0]["event"], "navigation.screen");
  EXPECT_EQ(failed[0]["level"], "WARN");
  // Tracking must not create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(f.dbPath));
}

TEST(TrackUIEvent, RecordsTheSessionScopeAndLogsTheEvent) {
  Fixture f;
  auto session = f.createDatabase();
  f.a.setStore(session);
  // Sets call 7, session 3 and a zero batch id. The zero means none: it becomes NULL in the row,
  // read back as -1, and the batch_id key is absent from the log line.
  app::AppTestAccess::setSession(f.a, 7, 3, 0);
  EXPECT_TRUE(f.a.TrackUIEvent("session.stop", ""));
  auto rows = f.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].callID, 7);
  EXPECT_EQ(rows[0].sessionID, 3);
  EXPECT_EQ(rows[0].projectID, -1);
  EXPECT_EQ(rows[0].props, "{}");
  EXPECT_EQ(rows[0].experiments, "{}");

  auto logged = f.logLines("ui.event");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["component"], "analytics");
  EXPECT_EQ(logged[0]["call_id"], 7);
  EXPECT_EQ(logged[0]["session_id"], 3);
  EXPECT_FALSE(logged[0].contains("batch_id"));
  EXPECT_EQ(logged[0]["event"], "session.stop");
  // The log line carries the same subject as the row, so the two can be matched.
  EXPECT_EQ(logged[0]["subject_id"], rows[0].subject);
  EXPECT_EQ(logged[0]["props_json"], "{}");
  EXPECT_EQ(logged[0]["experiments_json"], "{}");
}

TEST(Experiments, ParseTable) {
  using E = std::vector<std::pair<std::string, std::vector<std::string>>>;
  struct Case {
    std::string text;
    E want;
  } cases[] = {
      {"checkout=control|new,onboarding=a|b|c", {{"checkout", {"control", "new"}}, {"onboarding", {"a", "b", "c"}}}},
      {" checkout = control | | new , ", {{"checkout", {"control", "new"}}}},
      {"noequals,=a|b,empty=,blank= | ,x=y", {{"x", {"y"}}}},
      {"", {}},
  };
  // Blanks and empty variants are dropped, as in " control | | new ". An entry without "=",
  // without a key or without any variant is skipped whole, which leaves only x=y in the third
  // case. A single variant is enough.
  for (const auto& c : cases) {
    E got;
    for (auto& e : analytics::ParseExperiments(c.text)) got.emplace_back(e.key, e.variants);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// The remainder of the hash picks the index. 0x53b3b401 is odd, so two variants give 1, and its
// remainder by 3 is 2; 0x9c30fcc6 is even, so two variants give 0. A different hash or separator
// would move subjects to other variants.
TEST(Experiments, VariantIsFNV1aOfSubjectAndKeyModuloTheVariants) {
  // Hashes computed independently: FNV-1a 32 of "<subject>:<key>".
  struct Case {
    std::string subject, key;
    std::size_t n, want;
  } cases[] = {
      {"subject-1", "checkout", 2, 1},  // 0x53b3b401
      {"subject-1", "checkout", 3, 2},
      {"subject-2", "checkout", 2, 0},  // 0x9c30fcc6
      {"11111111-2222-4333-8444-555555555555", "onboarding", 3, 1},  // 0xfb58cd39
      {"a", "b", 3, 1},                                              // 0x08bd8540
  };
  for (const auto& c : cases) EXPECT_EQ(analytics::assignVariant(c.subject, c.key, c.n), c.want) << c.subject;
}

TEST(Experiments, AssignedOnceAndNeverChanged) {
  Fixture f;
  auto s = f.createDatabase();
  ASSERT_TRUE(s->SetAnalyticsSubjectID(bg(), "subject-1"));
  auto first = analytics::ExperimentAssignments(bg(), *s, "subject-1",
                                                analytics::ParseExperiments("checkout=control|new"));
  ASSERT_TRUE(first) << first.error().message();
  // The hash gives index 1 of control|new, as in the table above.
  EXPECT_EQ(*first, (analytics::Assignments{{"checkout", "new"}}));

  // A changed variant list keeps the stored variant; a new experiment is added; a dropped one stays.
  auto later = analytics::ExperimentAssignments(bg(), *s, "subject-1",
                                                analytics::ParseExperiments("checkout=a|b|c,pricing=x|y"));
  ASSERT_TRUE(later);
  // With a|b|c the hash would pick index 2, "c", so "new" shows that the stored variant wins. The
  // variant for pricing is taken from the result itself, so here only its presence is checked.
  auto want = analytics::Assignments{{"checkout", "new"}, {"pricing", later->at("pricing")}};
  EXPECT_EQ(*later, want);
  // An empty experiment list still returns everything stored.
  EXPECT_EQ(analytics::ExperimentAssignments(bg(), *s, "subject-1", {}).value(), want);
  EXPECT_EQ(f.assignmentsJSON(), nlohmann::json(want).dump());

  // A stored text that is not an object of texts is treated as none.
  ASSERT_TRUE(s->SetExperimentAssignmentsJSON(bg(), R"({"checkout":3})"));
  // The stored number is discarded and checkout is assigned afresh: index 1 of x|y is "y". pricing
  // is gone as well, because the stored text was replaced.
  EXPECT_EQ(analytics::ExperimentAssignments(bg(), *s, "subject-1", analytics::ParseExperiments("checkout=x|y"))
                .value(),
            (analytics::Assignments{{"checkout", "y"}}));
}

TEST(TrackUIEvent, FirstEventMintsSubjectAndAssignmentsLaterEventsReuseThem) {
  Fixture f;
  f.createDatabase();
  // Set after the App was built and still effective, so the list must not be read only at
  // construction.
  f.env.set("EXPERIMENTS", "checkout=control|new,onboarding=a|b|c");
  EXPECT_TRUE(f.a.TrackUIEvent("navigation.screen", "{}"));
  EXPECT_TRUE(f.a.TrackUIEvent("settings.saved", R"({"ok":true})"));
  auto rows = f.rows();
  ASSERT_EQ(rows.size(), 2u);
  auto subject = rows[0].subject;
  // The shape of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_THAT(subject, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(rows[1].subject, subject);
  // The subject is random, so the expected variants are worked out from it with the same function
  // that the hash table test checks.
  auto want = nlohmann::json{{"checkout", std::vector<std::string>{"control", "new"}[analytics::assignVariant(subject, "checkout", 2)]},
                             {"onboarding", std::vector<std::string>{"a", "b", "c"}[analytics::assignVariant(subject, "onboarding", 3)]}}
                  .dump();
  EXPECT_EQ(rows[0].experiments, want);
  EXPECT_EQ(rows[1].experiments, want);
  EXPECT_EQ(f.assignmentsJSON(), want);
}

// Seven events give five rows. The second checkout is skipped although it names a variant, so only
// the experiment name counts, and the second onboarding is skipped too. The two blank names and
// the empty object are all kept.
TEST(TrackUIEvent, ExposureIsRecordedOncePerExperimentAndSubject) {
  Fixture f;
  auto s = f.createDatabase();
  for (auto props : {R"({"experiment":"checkout"})", R"({"experiment":"checkout","variant":"new"})",
                     R"({"experiment":"onboarding"})", R"({"experiment":"onboarding"})", R"({"experiment":" "})",
                     R"({"experiment":" "})", R"({})"})
    EXPECT_TRUE(f.a.TrackUIEvent("experiment.exposure", props));
  std::vector<std::string> props;
  for (auto& r : f.rows()) props.push_back(r.props);
  EXPECT_EQ(props, (std::vector<std::string>{R"({"experiment":"checkout"})", R"({"experiment":"onboarding"})",
                                             R"({"experiment":" "})", R"({"experiment":" "})", "{}"}))
      << "blank or missing experiments are ordinary events";
  EXPECT_EQ(f.logLines("ui.event").size(), 5u) << "a skipped exposure is not logged";

  // Another subject is exposed separately.
  ASSERT_TRUE(s->withConn(bg(), [](storage::sqlite::Conn& c) {
    // Changes the subject in the settings row behind the App's back, so the next event has to read
    // it from there.
    return c.exec("UPDATE app_settings SET analytics_subject_id = 'other' WHERE id = 1");
  }));
  EXPECT_TRUE(f.a.TrackUIEvent("experiment.exposure", R"({"experiment":"checkout"})"));
  // The same experiment counts again for the new subject, which makes the sixth row.
  EXPECT_EQ(f.rows().size(), 6u);
}

// With a session running the events share its store; without, each opens its own.
class RacingFirstEvents : public ::testing::TestWithParam<bool> {};

// Twenty threads send the first event at the same moment, when no subject exists yet. Whichever
// thread settles the subject, the others must use it and must not record one of their own.
TEST_P(RacingFirstEvents, ShareOneSubject) {
  Fixture f;
  auto session = f.createDatabase();
  if (GetParam()) f.a.setStore(session);
  else session->Close();
  f.env.set("EXPERIMENTS", "checkout=control|new|other");
  // Holds each thread until the twentieth arrives, so that the calls really overlap.
  std::latch start(20);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      EXPECT_TRUE(f.a.TrackUIEvent("navigation.screen", R"({"to":"menu"})"));
    });
  // Destroying a jthread joins it, so all events are finished before the rows are read.
  threads.clear();

  auto rows = f.rows();
  ASSERT_EQ(rows.size(), 20u) << "every event was recorded";
  std::set<std::string> subjects, experiments;
  for (auto& r : rows) subjects.insert(r.subject), experiments.insert(r.experiments);
  EXPECT_EQ(subjects.size(), 1u);
  EXPECT_EQ(experiments.size(), 1u);
  // The subject in the rows must also be the one left in the settings, or later events would use
  // another.
  auto stored = storage::OpenExistingSQLite(f.dbPath).value()->GetAnalyticsSubjectID(bg()).value();
  EXPECT_EQ(stored.first, *subjects.begin());
  EXPECT_TRUE(f.logLines("ui event record failed").empty());
}

// Names the two runs after the store they use instead of by number.
INSTANTIATE_TEST_SUITE_P(Concurrency, RacingFirstEvents, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SessionStore" : "OwnStores"; });

// The same race in a fixed order, with two stores on one file. The second claim is not an error:
// it returns the value that is already there, and the caller must use that instead of its own.
TEST(Concurrency, SecondStoreKeepsTheFirstClaim) {
  Fixture f;
  auto one = f.createDatabase();
  auto two = storage::OpenExistingSQLite(f.dbPath).value();
  EXPECT_EQ(one->ClaimAnalyticsSubjectID(bg(), "first").value(), "first");
  EXPECT_EQ(two->ClaimAnalyticsSubjectID(bg(), "second").value(), "first");
  EXPECT_EQ(analytics::SubjectID(bg(), *two).value(), "first");
}

}  // namespace
