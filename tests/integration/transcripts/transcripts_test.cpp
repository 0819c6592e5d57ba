// Taking transcripts elsewhere and finding lines across interviews, through the
// exported operations over a real database: the saved documents are read back by
// the real ffmpeg, searches run while a session stores lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "recording_shell.hpp"
#include "storage/store.hpp"
#include "temp_dir.hpp"

using ::testing::HasSubstr;

namespace {

const core::Context& bg() {
  static core::Context ctx;
  return ctx;
}

// An application over a database of one finished interview, as the window runs it.
struct Desk {
  testsupport::TempDir dir;
  std::string dbPath = dir.file("velmora.sqlite");
  testsupport::EnvGuard env{{{"DB_PATH", dbPath}, {"RECORDINGS_DIR", dir.file("recordings")}}};
  storage::StorePtr store = storage::OpenSQLite(dbPath).value();
  int64_t project = 0, interview = 0;

  Desk() {
    project = store->CreateResearchBatch(bg(), "Checkout study").value().ID;
    interview = store->StartCall(bg(), project, "en").value();
    line("Hello & welcome <b>, how do you pay?", "B", "interviewer", 1500);
    line("Monthly, by card.", "A", "respondent", 4000);
    line("The pricing page confused me", "A", "respondent", 9000);
    EXPECT_TRUE(store->FinalizeActiveCall(bg()));
  }
  void line(const std::string& text, const std::string& speaker, const std::string& role, int64_t offsetMs) {
    auto id = store->InsertTranscriptLine(bg(), text, {speaker, role, 1.0, "diarization"}, offsetMs);
    EXPECT_TRUE(id) << id.error().message();
  }
};

struct Running {
  testsupport::RecordingShell shell;
  app::App a;
  app::Bindings b = app::makeBindings(a);
  explicit Running() { a.startup(&shell); }
  ~Running() { a.shutdown(); }
  nlohmann::json call(std::string_view op, const nlohmann::json& args) {
    auto r = b.callText(op, args.dump());
    EXPECT_TRUE(r.ok()) << op << " " << args.dump() << ": " << r.error;
    return r.ok() ? nlohmann::json::parse(r.json) : nlohmann::json();
  }
};

// The cues ffmpeg decodes from a subtitle file, as its ASS output's dialogue lines.
std::vector<std::string> decodedCues(const std::string& path) {
  auto run = core::runCapture(bg(), {"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "ass", "-"});
  EXPECT_TRUE(run && run->status.success()) << path;
  std::vector<std::string> out;
  if (!run) return out;
  std::size_t at = 0;
  while ((at = run->out.find("\nDialogue: ", at)) != std::string::npos) {
    auto end = run->out.find('\n', at + 1);
    out.push_back(run->out.substr(at + 11, end - at - 11));
    at = end;
  }
  return out;
}

TEST(TranscriptExport, SavesEachFormatWhereTheUserChoseAndSubtitlesDecodeInFFmpeg) {
  Desk desk;
  Running app;
  for (std::string ext : {"md", "txt", "srt", "vtt"}) {
    auto target = desk.dir.file("out." + ext);
    app.shell.setSavePath(target);
    EXPECT_EQ(app.call("ExportCallTranscript", {desk.interview, ext}), target) << ext;
    EXPECT_EQ(app.shell.lastSuggestedName(), fmt::format("transcript-{}.{}", desk.interview, ext));
    struct stat sb{};
    ASSERT_EQ(::stat(target.c_str(), &sb), 0) << ext;
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << "an interview's words are the user's alone";
  }
  auto md = core::readFile(desk.dir.file("out.md")).value();
  EXPECT_THAT(md, HasSubstr("- **Project:** Checkout study\n"));
  EXPECT_THAT(md, HasSubstr("\n[00:04] **Respondent:** Monthly, by card.\n"));
  // One naming throughout: the speaker list names the speakers as their lines do.
  std::set<std::string> listed, speaking;
  auto list = md.substr(md.find("## Speakers\n\n") + 13);
  for (std::size_t at = 0; list.compare(at, 2, "- ") == 0; at = list.find('\n', at) + 1)
    listed.insert(list.substr(at + 2, list.find_first_of(" \n", at + 2) - at - 2));
  for (std::size_t at = 0; (at = md.find("] **", at)) != std::string::npos; at += 4)
    speaking.insert(md.substr(at + 4, md.find(":**", at) - at - 4));
  EXPECT_EQ(listed, speaking) << md;

  // Every line is one cue, ending where the next begins; the text survives as said.
  auto srt = decodedCues(desk.dir.file("out.srt"));
  ASSERT_EQ(srt.size(), 3u);
  EXPECT_THAT(srt[0], HasSubstr("0:00:01.50,0:00:04.00,"));
  EXPECT_THAT(srt[2], HasSubstr("Respondent: The pricing page confused me"));
  auto vtt = decodedCues(desk.dir.file("out.vtt"));
  ASSERT_EQ(vtt.size(), 3u);
  EXPECT_THAT(vtt[0], HasSubstr("0:00:01.50,0:00:04.00,"));
  EXPECT_THAT(vtt[0], HasSubstr("Hello & welcome <b>, how do you pay?"));
  EXPECT_THAT(vtt[1], HasSubstr("0:00:04.00,0:00:09.00,"));

  app.shell.setSavePath("");
  EXPECT_EQ(app.call("ExportCallTranscript", {desk.interview, "md"}), "") << "cancelled";
  for (auto [args, want] : {std::pair{nlohmann::json{desk.interview, "pdf"},
                                      R"(unknown transcript format "pdf": use md, txt, srt or vtt)"},
                            {nlohmann::json{0, "md"}, "call id is required"},
                            {nlohmann::json{999, "md"}, "call 999 not found"}}) {
    auto r = app.b.callText("ExportCallTranscript", args.dump());
    EXPECT_EQ(r.error, want) << args.dump();
  }
}

std::vector<std::string> snippets(const nlohmann::json& hits) {
  std::vector<std::string> out;
  for (auto& h : hits) out.push_back(h.value("snippet", ""));
  return out;
}

TEST(TranscriptSearch, FindsLinesAcrossInterviewsAsTheyAreStored) {
  Desk desk;
  Running app;
  auto hits = app.call("SearchTranscripts", {"confusing pric", 10});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["callId"], desk.interview);
  EXPECT_EQ(hits[0]["projectName"], "Checkout study");
  EXPECT_EQ(hits[0]["offsetMs"], 9000);
  EXPECT_EQ(hits[0]["speaker"], "Respondent");
  EXPECT_EQ(hits[0]["snippet"].get<std::string>(), "The \x02pricing\x03 page \x02" "confused\x03 me");

  for (std::string hostile : {"\"", "pricing\"", "NEAR(", "*", "-page", "text:page", "AND OR NOT", "\"\"page"})
    app.call("SearchTranscripts", {hostile, 10});

  // A live session's line is found as soon as it is stored.
  auto live = desk.store->StartCall(bg(), desk.project, "en").value();
  app.a.setStore(desk.store);
  desk.line("We switched to yearly billing", "A", "respondent", 62000);
  hits = app.call("SearchTranscripts", {"billing", 10});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["callId"], live);
  EXPECT_EQ(hits[0]["offsetMs"], 62000);
  EXPECT_EQ(snippets(app.call("SearchTranscripts", {"\"yearly billing\"", 10})),
            std::vector<std::string>{"We switched to \x02yearly billing\x03"});

  // A marked moment's note is found beside the lines, at its moment, and goes with the mark.
  auto mark = app.call("AddCallMark", {desk.interview, 7000, "pricing quote for the deck"});
  hits = app.call("SearchTranscripts", {"deck", 10});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["speaker"], "Mark");
  EXPECT_EQ(hits[0]["callId"], desk.interview);
  EXPECT_EQ(hits[0]["offsetMs"], 7000);
  EXPECT_EQ(app.call("SearchTranscripts", {"pricing", 10}).size(), 2u) << "the line and the mark";
  app.call("UpdateCallMark", {mark["id"], "onboarding"});
  EXPECT_TRUE(app.call("SearchTranscripts", {"deck", 10}).empty());
  app.call("DeleteCallMark", nlohmann::json::array({mark["id"]}));
  EXPECT_TRUE(app.call("SearchTranscripts", {"onboarding", 10}).empty());

  // Symbols are found where lines hold them, and words typed in the notes are searched.
  EXPECT_EQ(snippets(app.call("SearchTranscripts", {"&", 10})),
            std::vector<std::string>{"Hello \x02&\x03 welcome <b>, how do you pay?"});
  app.call("SaveCallNotes", {desk.interview, "Ask about the invoice spreadsheet"});
  hits = app.call("SearchTranscripts", {"invoices", 10});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["speaker"], "Notes");
  EXPECT_EQ(hits[0]["callId"], desk.interview);

  // Text the index cannot take finds what it can, and never shows the engine's words.
  auto withNul = app.b.callText("SearchTranscripts", nlohmann::json{std::string("pricing\0page", 12), 10}.dump());
  ASSERT_TRUE(withNul.ok()) << withNul.error;
  EXPECT_EQ(nlohmann::json::parse(withNul.json).size(), 1u);
}

// Searches a user could type, or a hostile page could send, during an interview:
// each answers within 2 s (hits or a plain message), and the session's reads and
// stored lines go on while it runs.
TEST(TranscriptSearch, HostileSearchesNeitherHoldUpAnInterviewNorRunLong) {
  Desk desk;
  // A long study's worth of lines, all sharing common words.
  ASSERT_TRUE(desk.store->withConn(bg(), [&](storage::sqlite::Conn& c) {
    return c.exec(R"(WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20000)
                     INSERT INTO batches (id, text, call_id) SELECT 'b_old' || x,
                       'we pay by card ' || x || ' and the page was fine ' || (x % 97), ? FROM n)",
                  desk.interview);
  }));
  auto live = desk.store->StartCall(bg(), desk.project, "en").value();
  Running app;
  app.a.setStore(desk.store);

  auto repeated = [](std::string_view word, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out.append(word);
    return out;
  };
  std::string distinct;
  for (int i = 0; i < 4000; ++i) distinct += fmt::format("p{} ", i);
  const std::string tooLong = "That search took too long and was stopped. Try fewer or more specific words.";
  using Clock = std::chrono::steady_clock;
  int stored = 0;
  for (const auto& hostile : {repeated("pay ", 65000), distinct, "\"" + repeated("pay-", 65000) + "\"",
                              repeated("p", 65000), repeated("pa* ", 65000)}) {
    auto began = Clock::now();
    auto search = std::async(std::launch::async, [&] {
      auto r = app.b.callText("SearchTranscripts", nlohmann::json{hostile, 20}.dump());
      return std::pair{r, Clock::now() - began};
    });
    // The interview's own reads and lines while the search runs.
    Clock::duration slowest{};
    do {
      auto t0 = Clock::now();
      EXPECT_NE(app.call("GetActiveCall", nlohmann::json::array()), nullptr);
      ++stored;
      desk.line(fmt::format("line {} while searching", stored), "A", "respondent", 60000 + stored);
      slowest = std::max(slowest, Clock::now() - t0);
    } while (search.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
    auto [answer, took] = search.get();
    EXPECT_TRUE(answer.ok() || answer.error == tooLong) << answer.error.substr(0, 200);
    EXPECT_LT(took, std::chrono::seconds(2)) << hostile.substr(0, 40);
    EXPECT_LT(slowest, std::chrono::seconds(2)) << "the interview waited on " << hostile.substr(0, 40);
  }
  EXPECT_EQ(desk.store->CallTranscriptLines(bg(), live).value().size(), static_cast<std::size_t>(stored));
}

// A search needs neither the session's connection nor the write lock: it answers
// while the session's store is busy with a statement and while another process
// (the research worker) holds a write transaction.
TEST(TranscriptSearch, SearchesWaitNeitherForTheSessionNorForAWriter) {
  Desk desk;
  desk.store->StartCall(bg(), desk.project, "en").value();
  Running app;
  app.a.setStore(desk.store);

  std::promise<void> holding, searched;
  std::atomic<bool> released = false;
  auto searchedDone = searched.get_future();
  std::thread session([&] {
    (void)desk.store->withConn(bg(), [&](storage::sqlite::Conn&) -> core::Status {
      holding.set_value();
      searchedDone.wait_for(std::chrono::seconds(10));
      released = true;
      return core::ok();
    });
  });
  holding.get_future().wait();
  EXPECT_EQ(app.call("SearchTranscripts", {"pricing", 10}).size(), 1u);
  EXPECT_FALSE(released) << "the search waited for the session's connection";
  searched.set_value();
  session.join();

  std::thread worker([&] {
    (void)core::runCapture(bg(), {"sh", "-c", "printf 'BEGIN IMMEDIATE;\\n.shell sleep 2\\nROLLBACK;\\n' | sqlite3 \"$0\"",
                                  desk.dbPath});
  });
  auto probe = storage::openConfiguredConn(desk.dbPath, 0).value();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (probe->execScript("BEGIN IMMEDIATE; ROLLBACK;") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(probe->execScript("BEGIN IMMEDIATE; ROLLBACK;")) << "the worker holds the write lock";
  EXPECT_EQ(app.call("SearchTranscripts", {"card", 10}).size(), 1u);
  worker.join();
}

// A database whose lines were stored before it had a search index is indexed in the
// background once the application starts, while it stays usable.
TEST(TranscriptSearch, IndexesAnOlderDatabaseInTheBackground) {
  Desk desk;
  ASSERT_TRUE(desk.store->withConn(bg(), [](storage::sqlite::Conn& c) -> core::Status {
    TRY(c.exec("DELETE FROM transcript_search"));
    TRY(c.exec("UPDATE transcript_search_backfill SET next_rowid = 0, done = 0"));
    return core::ok();
  }));
  desk.store->Close();

  Running app;
  EXPECT_TRUE(app.call("ListEndedCalls", nlohmann::json::array()).is_array());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  nlohmann::json hits;
  while ((hits = app.call("SearchTranscripts", {"card", 10})).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(snippets(hits), std::vector<std::string>{"Monthly, by \x02" "card\x03."});
}

}  // namespace
