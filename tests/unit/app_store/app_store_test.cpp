// The exported call, speaker and transcript operations over a real database file
// reached through the application's store access.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app_test_access.hpp"
#include "events/payloads.hpp"
#include "recording_shell.hpp"
#include "storage/store.hpp"
#include "temp_dir.hpp"

using ::testing::StartsWith;

namespace {

// Built on first use and alive for the whole run, so the returned reference can be handed to any
// store call that takes a context.
const core::Context& bg() {
  static core::Context ctx;
  return ctx;
}

// An App with a recording shell, DB_PATH and RECORDINGS_DIR in a private folder.
struct Fixture {
  // Members are built in this order and destroyed in reverse. The folder comes first because
  // dbPath and env name paths in it, and env comes before the App so that the variables are set
  // for the App's whole life.
  testsupport::TempDir dir;
  std::string dbPath = dir.file("data/velmora.sqlite");
  testsupport::EnvGuard env{{{"DB_PATH", dbPath}, {"RECORDINGS_DIR", dir.file("recordings")}}};
  // One fake clock drives both the App and the stores opened by session(), so a test that advances
  // it moves stored timestamps and the App's idea of now together.
  core::FakeClock clock;
  app::App a{app::AppOptions{.clock = &clock}};
  testsupport::RecordingShell shell;

  Fixture() {
    // Makes the folder but not the database file, so startup runs with no database until a test
    // calls session().
    std::filesystem::create_directories(dir.file("data"));
    a.startup(&shell);
  }
  // Opens the database (creating it) as a session would and makes it the session's store.
  storage::StorePtr session() {
    auto s = storage::OpenSQLite(dbPath, storage::OpenOptions{.clock = &clock});
    EXPECT_TRUE(s) << s.error().message();
    // The App and the test now share one store: a test can write rows directly through the
    // returned pointer and read them back through the App.
    a.setStore(*s);
    return *s;
  }
  // Sets up a call without running a real session: inserts a project row by SQL, starts an English
  // call in it, then tells the App through the test access that this call is its session.
  int64_t startCall(storage::SQLiteStore& s) {
    auto project = s.withConn(bg(), [](storage::sqlite::Conn& c) -> core::Result<int64_t> {
      // TRY leaves the lambda with the error if the insert fails, so the row id is read only after
      // a successful insert and on the same connection.
      TRY(c.exec("INSERT INTO research_batches (name) VALUES ('P')"));
      return c.lastInsertRowID();
    });
    auto id = s.StartCall(bg(), *project, "en");
    EXPECT_TRUE(id) << id.error().message();
    app::AppTestAccess::setSession(a, *id, 1, *project);
    return *id;
  }
  // Messages come in the order the shell recorded them and pile up over the whole test, so callers
  // compare the full list or just its last entry. An event without a message gives an empty
  // string.
  std::vector<std::string> errorEvents() {
    std::vector<std::string> out;
    for (auto& e : shell.eventsNamed(events::kTranscriptionError)) out.push_back(e.payload.value("message", ""));
    return out;
  }
};

// session() is not called here, so no database file exists. Most reads answer with a neutral
// value, such as an inactive call, ID 0 or the language "en", instead of an error.
TEST(StoreAccess, ReadsAreEmptyAndWritesFailBeforeAnyDatabase) {
  Fixture f;
  auto active = f.a.GetActiveCall();
  ASSERT_TRUE(active);
  EXPECT_FALSE(active->Active);
  EXPECT_TRUE(f.a.ListEndedCalls().value().empty());
  EXPECT_EQ(f.a.GetCall(3).value().ID, 0);
  EXPECT_TRUE(f.a.GetLiveTranscript(80).value().empty());
  EXPECT_EQ(f.a.ActiveCallLanguage(), "en");

  auto st = f.a.UpdateCallProfile(1, "{}");
  ASSERT_FALSE(st);
  // The failure is checked as a sentinel that callers can match and as the text the user sees; the
  // same text must also reach the shell as an event.
  EXPECT_TRUE(errors::is(st.error(), app::ErrNoDatabaseYet()));
  EXPECT_EQ(st.error().message(), "no database yet — start a session first");
  EXPECT_EQ(f.errorEvents(), std::vector<std::string>{"no database yet — start a session first"});
  // Speaker state differs from the reads above: without a database it is an error, not an empty
  // value.
  EXPECT_FALSE(f.a.GetSpeakerState());
  EXPECT_FALSE(std::filesystem::exists(f.dbPath)) << "reads never create the database";
}

TEST(StoreAccess, ShortLivedStoreOverExistingFileWithoutSession) {
  Fixture f;
  auto s = f.session();
  auto call = f.startCall(*s);
  // The App lets go of the store before it is closed, so the next read cannot land on a closed one
  // and has to open the existing file for itself.
  f.a.setStore(nullptr);
  s->Close();
  auto active = f.a.GetActiveCall();
  ASSERT_TRUE(active) << active.error().message();
  EXPECT_TRUE(active->Active);
  EXPECT_EQ(active->CallID, call);
  // The store opened for that read was not kept as the session's store.
  EXPECT_EQ(f.a.currentStore(), nullptr);
}

TEST(StoreAccess, ActiveCallReportsAStaleWorker) {
  Fixture f;
  auto s = f.session();
  auto call = f.startCall(*s);
  // With no heartbeat recorded, the age counts from the start of the call. The fake clock stands
  // still, so the call is exactly 31 seconds old, which is already stale.
  s->withConn(bg(), [&](storage::sqlite::Conn& c) {
    return c.exec("UPDATE calls SET started_at = ?, worker_alive_at = NULL WHERE id = ?",
                  storage::utcTimestamp(f.clock.now() - std::chrono::seconds(31)), call);
  });
  EXPECT_TRUE(f.a.GetActiveCall()->WorkerIsStale);
  // started_at stays 31 seconds in the past, so the fresh heartbeat alone clears the flag: once
  // there is one, it outweighs the start time.
  s->withConn(bg(), [&](storage::sqlite::Conn& c) {
    return c.exec("UPDATE calls SET worker_alive_at = ? WHERE id = ?", storage::utcTimestamp(f.clock.now()), call);
  });
  EXPECT_FALSE(f.a.GetActiveCall()->WorkerIsStale);
}

TEST(Speakers, ConfirmationChangesLiveLabels) {
  Fixture f;
  auto s = f.session();
  f.startCall(*s);
  for (auto [speaker, text] : {std::pair{"A", "I pay by card"}, {"B", "How do you pay?"}, {"UNKNOWN", "hm"}}) {
    // Gives each batch its own moment, one second after the one before.
    f.clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(s->InsertBatchWithSpeaker(bg(), text, storage::batchSpeakerMetaFromEvent(speaker)));
  }

  // Reads the transcript anew on each call, so the same three stored lines show how their labels
  // change. The argument 0 still returns all of them.
  auto labels = [&] {
    std::vector<std::string> out;
    auto lines = f.a.GetLiveTranscript(0);
    for (auto& line : lines.value()) out.push_back(line.Speaker);
    return out;
  };
  // Until a respondent is confirmed nobody's role is known: every line has the neutral label and
  // extraction is paused.
  EXPECT_EQ(labels(), (std::vector<std::string>{"Speaker", "Speaker", "Speaker"}));
  EXPECT_EQ(f.a.formatSpeakerLabelForUI(storage::batchSpeakerMetaFromEvent("A")), "Speaker");
  auto state = f.a.GetSpeakerState();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->ExtractionPaused);

  // A name can be confirmed only if some stored batch carries it. "Z" does not occur, so it is
  // refused and the labels stay as they were.
  auto bad = f.a.ConfirmRespondentSpeaker("Z");
  ASSERT_FALSE(bad);
  EXPECT_EQ(f.errorEvents(), std::vector<std::string>{R"(speaker "Z" not found in transcript batches)"});

  ASSERT_TRUE(f.a.ConfirmRespondentSpeaker("A"));
  // Confirming A settles everyone else too: B and even UNKNOWN turn into the interviewer. The same
  // goes for C below, which has no line in the transcript at all.
  EXPECT_EQ(labels(), (std::vector<std::string>{"Respondent", "Interviewer", "Interviewer"}));
  EXPECT_EQ(f.a.formatSpeakerLabelForUI(storage::batchSpeakerMetaFromEvent("A")), "Respondent");
  EXPECT_EQ(f.a.formatSpeakerLabelForUI(storage::batchSpeakerMetaFromEvent("C")), "Interviewer");
  EXPECT_FALSE(f.a.GetSpeakerState()->ExtractionPaused);
}

TEST(Speakers, RoleEditRewritesStoredTranscript) {
  Fixture f;
  auto s = f.session();
  auto call = f.startCall(*s);
  for (auto speaker : {"A", "B"}) {
    // Two seconds pass before each batch, which is where the offsets 00:02 and 00:04 in the
    // transcript below come from.
    f.clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(s->InsertBatchWithSpeaker(bg(), "words", storage::batchSpeakerMetaFromEvent(speaker)));
  }
  // The call is ended first, because the role edit below works on the transcript saved with the
  // call.
  ASSERT_TRUE(s->FinalizeActiveCall(bg()));

  auto speakers = f.a.ListCallSpeakers(call);
  ASSERT_TRUE(speakers);
  EXPECT_EQ(speakers->size(), 2u);
  auto same = f.a.UpdateCallSpeakerRoles(call, "A", "A");
  ASSERT_FALSE(same);
  EXPECT_EQ(f.errorEvents().back(), "respondent and interviewer must be different speakers");

  // The respondent is given first and the interviewer second, so "B", "A" makes the first line,
  // spoken by A, the interviewer's.
  ASSERT_TRUE(f.a.UpdateCallSpeakerRoles(call, "B", "A"));
  auto transcript = s->withConn(bg(), [&](storage::sqlite::Conn& c) {
    return c.queryValue<std::string>("SELECT transcript FROM calls WHERE id = ?", call);
  });
  EXPECT_EQ(*transcript, "[00:02] Interviewer: words\n[00:04] Respondent: words");

  // The saved call's lines read as the stored transcript does, each with its service speaker.
  auto lines = f.a.GetCallTranscript(call);
  ASSERT_TRUE(lines);
  std::vector<std::string> shown;
  for (auto& l : *lines) shown.push_back(fmt::format("[{}] {} ({}): {}", l.Timestamp, l.Speaker, l.SpeakerID, l.Text));
  EXPECT_EQ(shown, (std::vector<std::string>{"[00:02] Interviewer (A): words", "[00:04] Respondent (B): words"}));
}

TEST(CallOperations, ProfileAndLanguage) {
  Fixture f;
  auto s = f.session();
  auto call = f.startCall(*s);
  ASSERT_TRUE(f.a.UpdateCallProfile(call, R"({"role":"CFO"})"));
  EXPECT_EQ(f.a.GetActiveCall()->ProfileJSON, R"({"role":"CFO"})");
  // "null" parses as JSON but is not an object, so it fails with a different message from text
  // that cannot be parsed.
  auto bad = f.a.UpdateCallProfile(call, "null");
  ASSERT_FALSE(bad);
  EXPECT_EQ(f.errorEvents(), std::vector<std::string>{"profile must be a JSON object"});
  // Nesting that would exhaust the stack when the profile is encoded again is refused.
  auto deep = f.a.UpdateCallProfile(call, std::string(100'000, '[') + std::string(100'000, ']'));
  ASSERT_FALSE(deep);
  // The brackets balance, so depth is the one thing wrong with this text: 100,000 levels against a
  // limit of 64.
  EXPECT_EQ(deep.error().message(), "profile must be valid JSON: JSON nested deeper than 64 levels");

  // The language is written straight into the row to get values of any shape there. " RU " is
  // trimmed and lowercased to "ru"; an unknown or empty value falls back to "en".
  for (auto [stored, want] : {std::pair{" RU ", "ru"}, {"klingon", "en"}, {"", "en"}}) {
    ASSERT_TRUE(s->withConn(bg(), [&](storage::sqlite::Conn& c) {
      return c.exec("UPDATE calls SET stt_language = ? WHERE id = ?", stored, call);
    }));
    EXPECT_EQ(f.a.ActiveCallLanguage(), want) << stored;
  }
}

// Marks keep their moment and note, listed in recording order; notes are one text per
// call. A mark "now" needs the call's running recording.
TEST(CallOperations, MarksAndNotesStayWithTheirCall) {
  Fixture f;
  auto s = f.session();
  auto call = f.startCall(*s);
  // The later moment is added first, so the list below shows that marks are sorted by offset and
  // not by when they were added: 5,000 ms comes before 65,000 ms.
  auto late = f.a.AddCallMark(call, 65'000, "pricing pain");
  auto early = f.a.AddCallMark(call, 5'000, "");
  ASSERT_TRUE(late && early);
  auto edited = f.a.UpdateCallMark(early->ID, "great quote");
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->Note, "great quote");
  auto marks = f.a.ListCallMarks(call);
  ASSERT_TRUE(marks);
  ASSERT_EQ(marks->size(), 2u);
  EXPECT_EQ((*marks)[0].Note, "great quote");
  // Pins the JSON field names and their order. The doubled braces are fmt's way of writing a
  // literal brace.
  EXPECT_EQ(core::Json((*marks)[1]).dump(),
            fmt::format(R"({{"id":{},"callId":{},"offsetMs":65000,"note":"pricing pain","createdAt":"{}"}})", late->ID,
                        call, late->CreatedAt));
  ASSERT_TRUE(f.a.DeleteCallMark(late->ID));
  // Deleting a mark twice is an error rather than a silent success, and a deleted mark cannot be
  // edited either.
  EXPECT_EQ(f.a.DeleteCallMark(late->ID).error().message(), fmt::format("mark {} not found", late->ID));
  EXPECT_EQ(f.a.UpdateCallMark(late->ID, "x").error().message(), fmt::format("mark {} not found", late->ID));
  EXPECT_EQ(f.a.ListCallMarks(call)->size(), 1u);
  // The offset -1 asks for the present moment. The call is the App's session but nothing is
  // recording it, so there is no position to take.
  EXPECT_EQ(f.a.AddCallMark(call, -1, "now").error().message(), "this interview is not being recorded now");

  // A call without notes reads as an empty text, not as an error; each save then replaces the
  // whole text.
  EXPECT_EQ(*f.a.GetCallNotes(call), "");
  ASSERT_TRUE(f.a.SaveCallNotes(call, "Key pains: onboarding"));
  ASSERT_TRUE(f.a.SaveCallNotes(call, "Key pains: onboarding, pricing"));
  EXPECT_EQ(*f.a.GetCallNotes(call), "Key pains: onboarding, pricing");
}

TEST(ExportAudio, FindsMovedRecordingCopiesItAndHonoursCancel) {
  Fixture f;
  auto s = f.session();
  auto call = f.startCall(*s);
  ASSERT_TRUE(s->FinalizeActiveCall(bg()));

  // Id 0 is refused as missing, while an unknown id such as 999 gets the same answer as a call
  // that has no recording.
  EXPECT_EQ(f.a.ExportCallAudio(0).error().message(), "call id is required");
  EXPECT_EQ(f.a.ExportCallAudio(call).error().message(), "no audio recording for this session");
  EXPECT_EQ(f.a.ExportCallAudio(999).error().message(), "no audio recording for this session");

  ASSERT_TRUE(s->SetCallAudioPath(bg(), call, "recordings/call_1.OGG"));
  auto missing = f.a.ExportCallAudio(call);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("recording file missing: stat "));

  // The file is no longer beside the database but in the recordings folder.
  f.dir.write("recordings/call_1.OGG", "OggS audio bytes");
  // An empty save path is how the shell reports a closed dialog. The export then succeeds with an
  // empty result, so callers must not take success to mean that a file was written.
  f.shell.setSavePath("");
  auto cancelled = f.a.ExportCallAudio(call);
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ(*cancelled, "");
  // The suggested name carries the call id and a date and time, checked by shape only. The
  // extension is lowercased: the recording ends in .OGG, the suggestion in .ogg.
  EXPECT_THAT(f.shell.lastSuggestedName(),
              ::testing::MatchesRegex(fmt::format("session-{}-[0-9]{{4}}-[0-9]{{2}}-[0-9]{{2}}_[0-9]{{2}}-[0-9]{{2}}[.]ogg", call)));

  auto target = f.dir.file("exported.ogg");
  f.shell.setSavePath(target);
  auto saved = f.a.ExportCallAudio(call);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, target);
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "OggS audio bytes");

  // Without a session the existing database is opened for the read.
  f.a.setStore(nullptr);
  EXPECT_TRUE(f.a.ExportCallAudio(call));
  storage::CallDetail detail;
  detail.HasAudio = true;
  detail.AudioPath = "recordings/call_1.OGG";
  EXPECT_EQ(app::callAudioPath(detail).value(), f.dir.file("recordings/call_1.OGG"));
  // Where an export reports a missing file as an error, callAudioPath succeeds with an empty path.
  detail.AudioPath = "nowhere.wav";
  EXPECT_EQ(app::callAudioPath(detail).value(), "");
}

// The audio path of a call comes from a database that other programs write, so
// neither an export nor an upload may read anything but a recording in the
// recordings folder: not the token file, not another readable file, not through a link.
TEST(ExportAudio, ReadsOnlyRecordingsInsideTheRecordingsFolder) {
  Fixture f;
  auto s = f.session();
  auto call = f.startCall(*s);
  ASSERT_TRUE(s->FinalizeActiveCall(bg()));
  auto secret = f.dir.write("config/Velmorik/token.json", R"({"access_token":"secret"})");
  f.dir.write("elsewhere.ogg", "OggS not a recording of ours");
  f.dir.write("recordings/notes.txt", "text");
  // A folder with a recording's extension: the name alone does not make something a recording.
  std::filesystem::create_directories(f.dir.file("recordings/folder.ogg"));
  // The link has an acceptable name and place, but its target lies outside, so the check has to
  // follow links before it judges the path.
  std::filesystem::create_symlink(secret, f.dir.file("recordings/call_7.ogg"));
  std::filesystem::create_symlink(f.dir.file("recordings"), f.dir.file("data/recordings"));
  f.dir.write("recordings/call_1.ogg", "OggS audio bytes");

  const std::string outside = "recording file is outside the recordings folder";
  // Relative paths start at the database's folder, data. So "../elsewhere.ogg" reaches a real file
  // with the right extension and is refused for its place alone, while "recordings/notes.txt" is
  // in the right place and is refused for its type.
  struct Case {
    std::string audioPath, want;  // want empty: allowed
  } cases[] = {
      {secret, outside},
      {"../config/Velmorik/token.json", outside},
      {"../elsewhere.ogg", outside},
      {"recordings/notes.txt", outside},
      {"recordings/folder.ogg", outside},
      {"recordings/call_7.ogg", outside},
      {"recordings/../recordings/call_7.ogg", outside},
      {"recordings/call_1.ogg", ""},  // through the data folder's link into the recordings folder
      {f.dir.file("recordings/call_1.ogg"), ""},
  };
  auto target = f.dir.file("exported.ogg");
  f.shell.setSavePath(target);
  for (const auto& c : cases) {
    ASSERT_TRUE(s->SetCallAudioPath(bg(), call, c.audioPath));
    auto exported = f.a.ExportCallAudio(call);
    // The detail is built by hand with the same path, so the upload's check must agree with the
    // export's on each case, down to the message.
    storage::CallDetail detail;
    detail.HasAudio = true;
    detail.AudioPath = c.audioPath;
    auto upload = app::callAudioPath(detail);
    if (c.want.empty()) {
      EXPECT_TRUE(exported) << c.audioPath << ": " << exported.error().message();
      EXPECT_TRUE(upload) << c.audioPath << ": " << upload.error().message();
      continue;
    }
    ASSERT_FALSE(exported) << c.audioPath;
    EXPECT_EQ(exported.error().message(), c.want) << c.audioPath;
    ASSERT_FALSE(upload) << c.audioPath;
    EXPECT_EQ(upload.error().message(), c.want) << c.audioPath;
  }
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "OggS audio bytes") << "only the recording was copied";
}

// A save dialog pointed at the recording itself must not empty it.
TEST(ExportAudio, RefusesToExportARecordingOntoItself) {
  Fixture f;
  auto s = f.session();
  auto call = f.startCall(*s);
  ASSERT_TRUE(s->FinalizeActiveCall(bg()));
  auto recording = f.dir.write("recordings/call_1.ogg", "OggS audio bytes");
  ASSERT_TRUE(s->SetCallAudioPath(bg(), call, "recordings/call_1.ogg"));
  // The alias is a second name for the same file, so comparing path texts would miss it; the two
  // files themselves have to be compared.
  std::filesystem::create_symlink(recording, f.dir.file("alias.ogg"));

  for (const auto& target : {recording, f.dir.file("alias.ogg")}) {
    f.shell.setSavePath(target);
    auto exported = f.a.ExportCallAudio(call);
    ASSERT_FALSE(exported) << target;
    EXPECT_EQ(exported.error().message(), "cannot export a recording onto itself: choose another file");
    // Read again after each attempt, because merely opening the target for writing would already
    // have emptied the recording.
    std::ifstream in(recording);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "OggS audio bytes") << target;
  }
}

}  // namespace
