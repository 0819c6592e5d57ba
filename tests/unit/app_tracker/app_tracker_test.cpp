// The exported tracker and ladder operations through the bindings table, over a
// real database file reached through the application's store access.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "app_test_access.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "events/payloads.hpp"
#include "log_capture.hpp"
#include "logging/logger.hpp"
#include "recording_shell.hpp"
#include "storage/store.hpp"
#include "temp_dir.hpp"

using core::Json;
using ::testing::ElementsAre;

namespace {

const core::Context& bg() {
  static core::Context ctx;
  return ctx;
}

struct Fixture {
  // Order matters here too: the folder and DB_PATH come before the App, and the bindings come
  // after it because they are made from it.
  testsupport::TempDir dir;
  std::string dbPath = dir.file("velmora.sqlite");
  testsupport::EnvGuard env{{{"DB_PATH", dbPath}}};
  app::App a;
  testsupport::RecordingShell shell;
  app::Bindings b = app::makeBindings(a);

  Fixture() { a.startup(&shell); }
  // A live call in a project, on a store that is closed again (operations open their own).
  int64_t startCall() {
    // Writes through a store of its own and, unlike a session, leaves the App with neither a store
    // nor a session set. The operations must find the active call in the database file.
    auto s = storage::OpenSQLite(dbPath);
    EXPECT_TRUE(s) << s.error().message();
    auto project = (*s)->CreateResearchBatch(bg(), "Payroll");
    auto id = (*s)->StartCall(bg(), project->ID, "en");
    EXPECT_TRUE(id) << id.error().message();
    (*s)->Close();
    return id.value_or(0);
  }
  // Runs an operation as the frontend would, with positional arguments in a JSON array. A failure
  // is recorded against the test and gives null, so the caller's later checks still run.
  Json call(const std::string& op, Json args = Json::array()) {
    auto r = b.call(op, args);
    EXPECT_TRUE(r.ok()) << op << ": " << r.error;
    return r.ok() ? core::parseJson(r.json).value() : Json();
  }
  // The counterpart of call(): the operation is expected to fail, and its error text is returned.
  std::string failure(const std::string& op, Json args = Json::array()) {
    auto r = b.call(op, args);
    EXPECT_FALSE(r.ok()) << op;
    return r.error;
  }
  std::vector<std::string> errorEvents() {
    std::vector<std::string> out;
    for (auto& e : shell.eventsNamed(events::kTranscriptionError)) out.push_back(e.payload.value("message", ""));
    return out;
  }
};

TEST(TrackerOps, BeforeAnyDatabaseReadsAreEmptyAndChangesFail) {
  Fixture f;
  EXPECT_EQ(f.call("GetHypothesesSnapshot")["callId"], 0);
  EXPECT_EQ(f.call("GetActiveSuggestion")["status"], "idle");
  EXPECT_TRUE(f.call("GetActiveProbe").is_null());
  EXPECT_EQ(f.call("ListEvidenceForActiveCall"), Json::array());
  EXPECT_EQ(f.call("ListHypothesesForCall", {1}), Json::array());

  EXPECT_EQ(f.failure("DismissChoiceSlate"), "no database yet — start a session first");
  // The text is checked before the database is looked for, so blank text is reported as such even
  // though no database exists.
  EXPECT_EQ(f.failure("AddHypothesis", {"  ", 5}), "hypothesis text is empty");
  // The caller gets the bare message, while the event puts the operation's name in front of it.
  EXPECT_THAT(f.errorEvents(), ElementsAre("DismissChoiceSlate: no database yet — start a session first",
                                           "AddHypothesis: hypothesis text is empty"));
  EXPECT_FALSE(std::filesystem::exists(f.dbPath));
}

TEST(TrackerOps, FailuresAreReportedWithTheOperationName) {
  Fixture f;
  f.startCall();
  // The second row pairs an unknown id with blank text and expects the text error, so the text is
  // checked before the hypothesis is looked up.
  struct Case {
    const char* op;
    Json args;
    std::string err;
  } cases[] = {
      {"UpdateHypothesis", {999, "text", 5}, "hypothesis 999 not found or archived"},
      {"UpdateHypothesis", {999, " ", 5}, "hypothesis text is empty"},
      {"RegenerateProbeVariants", {999}, "hypothesis 999 not found"},
      {"SelectHypothesisForProbe", {999}, "hypothesis 999 not found"},
      {"ToggleEvidenceStar", {5}, "evidence 5 not found"},
      {"GetBatchContext", {"b_x"}, "batch \"b_x\" not found for active call"},
      {"ActOnSuggestion", {"later"}, "unknown suggestion action \"later\""},
  };
  std::vector<std::string> want;
  for (auto& c : cases) {
    EXPECT_EQ(f.failure(c.op, c.args), c.err) << c.op;
    want.push_back(fmt::format("{}: {}", c.op, c.err));
  }
  // Comparing the whole list shows that each failure sends exactly one event, in the order of the
  // calls.
  EXPECT_EQ(f.errorEvents(), want);

  EXPECT_EQ(f.failure("SynthesizeHypothesesFromNotes", {"notes"}), "hypothesis synthesis is removed");
}

// A long argument comes back, into the events and into the log only in part;
// one beyond what any operation needs is refused before the operation runs.
TEST(TrackerOps, LongUserTextIsRepeatedOnlyInPart) {
  // Declared before the fixture so that the capture is in place when the App starts and outlives
  // it.
  testsupport::LogCapture logs;
  Fixture f;
  f.startCall();
  // 60,000 bytes is below the 65,536 limit on a text argument, so the text gets through to the
  // operations, and they have to shorten it themselves.
  const std::string big(60'000, 'z');
  for (const char* op : {"ActOnSuggestion", "GetBatchContext", "ConfirmRespondentSpeaker"}) {
    auto err = f.failure(op, {big});
    EXPECT_LT(err.size(), 600u) << op;
    // The quoted text is cut with an ellipsis, and the closing quote is still there.
    EXPECT_THAT(err, ::testing::HasSubstr("zzz…\"")) << op;
  }
  auto events = f.errorEvents();
  EXPECT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_LT(e.size(), 600u) << e.substr(0, 80);
  // Three failures that logged their argument whole would take 180,000 bytes; the entire log must
  // stay under 8,000.
  EXPECT_LT(core::readFile(logging::Path()).value().size(), 8000u);

  // One byte over the limit. Here the returned error itself names the operation and the argument,
  // counted from 1.
  EXPECT_EQ(f.failure("ActOnSuggestion", {std::string(app::kMaxTextArgument + 1, 'z')}),
            "ActOnSuggestion: argument 1: text longer than 65536 bytes");
}

TEST(TrackerOps, TrackerThroughBindingsOnAShortLivedStoreAndTheSessionStore) {
  Fixture f;
  auto call = f.startCall();
  auto h = f.call("AddHypothesis", {"  Exports are manual ", 12});
  // The stored hypothesis differs from the input: the blanks around the text are gone and the
  // priority 12 is cut to the maximum, 10.
  EXPECT_EQ(h["callId"], call);
  EXPECT_EQ(h["text"], "Exports are manual");
  EXPECT_EQ(h["priority"], 10);
  EXPECT_TRUE(h["batchHypothesisId"].is_number());

  // The same operations run on the session's store while a session holds one.
  auto session = storage::OpenSQLite(f.dbPath);
  ASSERT_TRUE(session);
  f.a.setStore(*session);
  auto updated = f.call("UpdateHypothesis", {h["id"], "Exports are slow", 3});
  EXPECT_EQ(updated["text"], "Exports are slow");
  auto snap = f.call("GetHypothesesSnapshot");
  EXPECT_EQ(snap["callId"], call);
  ASSERT_EQ(snap["hypotheses"].size(), 1u);
  EXPECT_EQ(snap["activeProbe"]["rationale"], "opening");
  EXPECT_EQ(f.call("ListHypothesesForCall", {call}).size(), 1u);
  // The opening question is filled in with the name of the project that startCall() created,
  // "Payroll".
  EXPECT_EQ(f.call("GetActiveProbe")["text"], "What's the worst part of Payroll for you right now?");
  EXPECT_TRUE(f.call("ArchiveHypothesis", {h["id"]}).is_null());
  // Archiving keeps the row: the hypothesis is still listed for its call, with a new status.
  EXPECT_EQ(f.call("ListHypothesesForCall", {call})[0]["status"], "archived");
  EXPECT_TRUE(f.call("DismissActiveProbe", {0}).is_null());
  EXPECT_TRUE(f.call("GetActiveProbe").is_null());
  // The App gives up the store before it is closed, so no operation can reach a closed one.
  f.a.setStore(nullptr);
  (*session)->Close();
  EXPECT_TRUE(f.errorEvents().empty());
}

TEST(SuggestionOps, ActOnSuggestionLogsTheAppliedAction) {
  testsupport::TempDir logs;
  // Logging starts before the fixture exists, so the App's lines go to this folder; the folder is
  // declared first and therefore outlives the App.
  ASSERT_TRUE(logging::Init(logging::Options{.dir = logs.path()}));
  Fixture f;
  auto call = f.startCall();
  app::AppTestAccess::setSession(f.a, call, 4, 0);
  // Kept from before any action, because the log entry for "ask" must name the probe that was
  // active at that moment.
  auto before = f.call("GetActiveSuggestion");
  EXPECT_EQ(before["goal"], "Topic");
  EXPECT_EQ(before["upcoming"].size(), 9u);

  EXPECT_TRUE(f.call("ActOnSuggestion", {"ask"}).is_null());
  // The action is trimmed and lowercased before it is matched, and the log below holds the cleaned
  // form, "skip_intro".
  EXPECT_TRUE(f.call("ActOnSuggestion", {" SKIP_INTRO "}).is_null());
  EXPECT_EQ(f.call("GetActiveSuggestion")["status"], "idle");

  auto text = core::readFile(logging::Path());
  ASSERT_TRUE(text);
  std::vector<Json> applied;
  std::istringstream lines(*text);
  // The log has one JSON object per line. Lines that do not parse or carry another message are
  // passed over, which leaves the applied actions in the order they were made.
  for (std::string line; std::getline(lines, line);) {
    auto j = core::parseJson(line);
    if (j && (*j)["msg"] == "suggestion.action.applied") applied.push_back(*j);
  }
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0]["component"], "ui");
  EXPECT_EQ(applied[0]["call_id"], call);
  EXPECT_EQ(applied[0]["action"], "ask");
  EXPECT_EQ(applied[0]["probe_id"], before["probeId"]);
  EXPECT_EQ(applied[0]["rows_affected"], 1);
  EXPECT_EQ(applied[0]["committed"], true);
  EXPECT_EQ(applied[0]["eligible"], false);
  EXPECT_EQ(applied[1]["action"], "skip_intro");
  // "ask" changes a single row, while skipping the introduction changes ten in one action.
  EXPECT_EQ(applied[1]["rows_affected"], 10);
  ASSERT_TRUE(logging::Close());
}

}  // namespace
