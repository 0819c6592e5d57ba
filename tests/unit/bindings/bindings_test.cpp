// The operation table: argument decoding, result serialisation, the error kinds
// shells map to their wire form, and the catalogue every interface relies on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "app/app.hpp"
#include "app/binding_codec.hpp"
#include "app/bindings.hpp"

namespace {

using app::CallResult;
using Kind = CallResult::Kind;
using ::testing::HasSubstr;

// Crosses the codec in both directions: Echo's argument is read through from_json and its result
// written through to_json. Both are found by argument-dependent lookup, so they have to stay in
// this namespace with the type.
struct Note {
  std::string Title;
  int64_t Priority = 0;
};
// The tests compare the serialised text literally, so the key names and title standing before
// priority are part of what they expect.
void to_json(core::Json& j, const Note& n) { j = core::Json{{"title", n.Title}, {"priority", n.Priority}}; }
// at() throws on a missing key, which is how {"title": "t"} becomes a refused argument instead of
// a Note with priority 0.
void from_json(const core::Json& j, Note& n) {
  j.at("title").get_to(n.Title);
  j.at("priority").get_to(n.Priority);
}

// A stand-in service with one method per result shape the table must handle.
struct Service {
  // Stays 0 until update accepts a call, and update accepts no id below 1, so 0 proves that no
  // update went through.
  int64_t gotID = 0;
  std::string gotText;
  int touched = 0;

  // The id is checked before either field is set, so a failed call leaves both as they were. The
  // text is copied because a view need not outlive the call.
  core::Status update(int64_t id, std::string_view text) {
    if (id <= 0) return core::fail("call id is required");
    gotID = id;
    gotText = std::string(text);
    return {};
  }
  // A count of 0 gives an empty vector, which must come out as [] and not null. The int parameter
  // is narrower than update's int64_t, which gives the range check something to refuse.
  core::Result<std::vector<Note>> notes(int count, bool starred) {
    std::vector<Note> out;
    for (int i = 0; i < count; ++i) out.push_back({starred ? "star" : "plain", i});
    return out;
  }
  // An absent value is still a success: nullopt fills the Result with an empty optional, and the
  // caller sees null, not an error.
  core::Result<std::optional<Note>> maybe(bool present) {
    if (!present) return std::nullopt;
    return Note{"x", 1};
  }
  Note echo(const Note& n) const { return n; }
  double half(double v) const { return v / 2; }
  void touch() { ++touched; }
  // The byte 0xff never occurs in valid UTF-8, so the serialiser has to substitute U+FFFD, the
  // bytes EF BF BD in the expected text.
  std::string raw() const { return "bad \xff byte"; }
  std::string boom() const { throw std::runtime_error("exploded"); }
};

// Mirrors Bindings::add for the stand-in, so the shared codec is what is tested.
template <class R, class... A>
void bindMethod(app::Bindings& b, Service& s, std::string name, R (Service::*m)(A...)) {
  // The name is used twice, as the key in the table and as the prefix of the codec's error texts,
  // so it is not moved. The handler keeps a reference to the service, which must outlive the
  // calls.
  b.addHandler(name, app::binding::handlerFor<R, A...>(name, [&s, m](auto&&... a) -> R {
                 return (s.*m)(std::forward<decltype(a)>(a)...);
               }));
}
// A pointer to a const member function is a different type and would not match the overload above;
// echo, half, raw and boom bind through this one.
template <class R, class... A>
void bindMethod(app::Bindings& b, Service& s, std::string name, R (Service::*m)(A...) const) {
  b.addHandler(name, app::binding::handlerFor<R, A...>(name, [&s, m](auto&&... a) -> R {
                 return (s.*m)(std::forward<decltype(a)>(a)...);
               }));
}

// Each test gets a fresh fixture, so the service's recorded values start from zero every time.
class Table : public ::testing::Test {
 protected:
  Table() : bindings(application) {
    bindMethod(bindings, service, "Update", &Service::update);
    bindMethod(bindings, service, "Notes", &Service::notes);
    bindMethod(bindings, service, "Maybe", &Service::maybe);
    bindMethod(bindings, service, "Echo", &Service::echo);
    bindMethod(bindings, service, "Half", &Service::half);
    bindMethod(bindings, service, "Touch", &Service::touch);
    bindMethod(bindings, service, "Raw", &Service::raw);
    bindMethod(bindings, service, "Boom", &Service::boom);
  }
  CallResult call(std::string_view op, std::string_view args) { return bindings.callText(op, args); }

  // Declaration order matters: bindings is built last, from application, and destroyed first,
  // before the service its handlers refer to.
  app::App application;
  Service service;
  app::Bindings bindings;
};

TEST_F(Table, DecodesTypedArgumentsAndSerialisesResults) {
  struct Case {
    const char* op;
    const char* args;
    const char* want;
  };
  // The element type is spelled out because a bare braced list of rows gives the loop nothing to
  // deduce Case from.
  for (auto c : std::initializer_list<Case>{
           {"Update", R"([7, "profile"])", "null"},
           {"Notes", "[2, true]", R"([{"title":"star","priority":0},{"title":"star","priority":1}])"},
           {"Notes", "[0, false]", "[]"},
           {"Maybe", "[false]", "null"},
           {"Maybe", "[true]", R"({"title":"x","priority":1})"},
           {"Echo", R"([{"title":"t","priority":3}])", R"({"title":"t","priority":3})"},
           {"Half", "[3]", "1.5"},
           {"Touch", "", "null"},
           {"Touch", "[]", "null"},
           {"Raw", "[]", "\"bad \xEF\xBF\xBD byte\""},
       }) {
    auto r = call(c.op, c.args);
    ASSERT_TRUE(r.ok()) << c.op << " " << c.args << ": " << r.error;
    EXPECT_EQ(r.json, c.want) << c.op << " " << c.args;
  }
  EXPECT_EQ(service.gotID, 7);
  EXPECT_EQ(service.gotText, "profile");
  // Both Touch rows ran: an empty argument text counts as no arguments, just like [].
  EXPECT_EQ(service.touched, 2);
}

TEST_F(Table, RefusesArgumentsThatDoNotDecode) {
  struct Case {
    const char* op;
    const char* args;
    const char* want;
  };
  // The expected texts are prefixes, so rows ending in a colon leave the parser's or from_json's
  // own wording open. 4294967296 is 2^32, which fits update's int64_t but not the int that Notes
  // takes.
  for (auto c : std::initializer_list<Case>{
           {"Update", R"({"id": 1})", "Update: arguments must be a JSON array"},
           {"Update", "[1", "Update: arguments are not valid JSON: "},
           {"Update", "[1]", "Update: expected 2 argument(s), got 1"},
           {"Touch", "[1]", "Touch: expected 0 argument(s), got 1"},
           {"Update", R"(["1", "x"])", "Update: argument 1: expected an integer, got string"},
           {"Update", R"([1.5, "x"])", "Update: argument 1: expected an integer, got number 1.5"},
           {"Update", "[1, null]", "Update: argument 2: expected a string, got null"},
           {"Notes", "[4294967296, true]", "Update: argument 1: expected an integer in range, got number 4294967296"},
           {"Notes", "[1, 1]", "Notes: argument 2: expected a boolean, got number 1"},
           {"Half", R"(["2"])", "Half: argument 1: expected a number, got string"},
           {"Echo", R"([{"title": "t"}])", "Echo: argument 1: "},
       }) {
    auto r = call(c.op, c.args);
    EXPECT_EQ(r.kind, Kind::BadArguments) << c.op << " " << c.args;
    std::string want = c.want;
    // The range row calls Notes while its text begins with Update; swapping those six letters
    // gives "Notes: argument 1: expected an integer in range". The other Update rows lack the
    // words "in range" and stay unchanged.
    if (want.starts_with("Update: argument 1: expected an integer in range")) want.replace(0, 6, "Notes");
    EXPECT_THAT(r.error, ::testing::StartsWith(want)) << c.op << " " << c.args;
  }
  // The row [1, null] has a usable id, so this also shows that all arguments are decoded before
  // the method runs.
  EXPECT_EQ(service.gotID, 0) << "a refused call must not reach the operation";
}

TEST_F(Table, SeparatesFailuresFromUnknownOperations) {
  // An id of 0 decodes well and is turned down by the service itself, so its message arrives
  // without the operation's name.
  auto failed = call("Update", R"([0, "x"])");
  EXPECT_EQ(failed.kind, Kind::Failed);
  EXPECT_EQ(failed.error, "call id is required");

  // An exception is caught and reported as a failure too, but with the operation's name in front
  // of what() to show where it came from.
  auto thrown = call("Boom", "[]");
  EXPECT_EQ(thrown.kind, Kind::Failed);
  EXPECT_EQ(thrown.error, "Boom: exploded");

  // The arguments are not JSON either, yet the answer is about the name: the lookup comes before
  // any parsing.
  auto unknown = call("NoSuchThing", "not even json");
  EXPECT_EQ(unknown.kind, Kind::UnknownOperation);
  EXPECT_EQ(unknown.error, R"(unknown operation "NoSuchThing")");
}

// Every operation of the catalogue must be reachable by name, built or not.
TEST(Catalogue, RegistersEveryExportedOperation) {
  // Compared as a whole set, so an operation added without a line here fails the test just as a
  // removed one does. Order does not count.
  const std::set<std::string> catalogue = {
      "AppVersion", "QuitAfterStoppingRecording", "StartSession", "StartSessionForMinutes", "StartRecording",
      "StopSession", "IsCaptureActive", "GetCaptureStatus", "GetSessionNotices", "GetInterruptedInterview", "FinishInterruptedInterview",
      "ContinueInterruptedInterview", "UpdateLiveSTT", "GetRecordingOutputInfo", "ToggleRecordingPause",
      "IsRecordingPaused", "GetSessionClock", "SetMicMuted", "IsMicMuted", "StartSoundCheck", "StopSoundCheck", "PlaySoundCheck",
      "StopSoundCheckPlayback", "GetSoundCheckRecording", "HasSoundCheckRecording", "IsSoundCheckActive",
      "IsSoundCheckPlaybackActive", "StartSTTTest", "StopSTTTest", "IsSTTTestActive", "GetLogsBundleText",
      "ExportLogsBundle", "TrackUIEvent", "GetAppSettings", "SaveAppSettings", "ListAudioSources", "GetActiveCall",
      "ListEndedCalls", "GetCall", "GetLiveTranscript", "GetCallTranscript", "RenameCall", "UpdateCallProfile", "ActiveCallLanguage", "ExportCallAudio",
      "AddCallMark", "ListCallMarks", "ListCallPauses", "UpdateCallMark", "DeleteCallMark", "GetCallNotes", "SaveCallNotes",
      "ExportCallTranscript", "SearchTranscripts",
      "GetSpeakerState", "ConfirmRespondentSpeaker", "ListCallSpeakers", "UpdateCallSpeakerRoles", "GetProjectGuide",
      "SaveProjectGuide", "MoveCallGuide", "GetActiveSuggestion", "ActOnSuggestion", "GetHypothesesSnapshot",
      "ListHypothesesForCall", "AddHypothesis", "UpdateHypothesis", "ArchiveHypothesis", "ListEvidenceForActiveCall",
      "ListEvidenceForHypothesis", "ToggleEvidenceStar", "GetBatchContext", "GetActiveProbe",
      "RegenerateProbeVariants", "DismissActiveProbe", "SelectHypothesisForProbe", "DismissChoiceSlate",
      "SynthesizeHypothesesFromNotes", "StartVelmoraDeviceFlow", "ConnectVelmora", "PollVelmoraConnect",
      "GetVelmoraAccountStatus", "DisconnectVelmora", "GetLiveSyncStatus", "ListVelmoraFolders",
      "UploadCallToVelmora", "UploadCallAudioToCore", "SyncInterview", "SyncResearchBatch", "SyncAllUnsynced",
      "ReplaceQuestionPack", "CreateResearchBatch", "ListResearchBatches", "ListDeletedResearchBatches",
      "GetResearchBatch", "UpdateResearchBatchName", "UpdateResearchBatchGoal", "DeleteResearchBatch",
      "RestoreResearchBatch", "AddBatchHypothesis", "UpdateBatchHypothesis", "ArchiveBatchHypothesis"};
  app::App application;
  auto b = app::makeBindings(application);
  auto names = b.names();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), catalogue);

  // Whatever is not built yet answers a clear error instead of being missing.
  for (const auto& name : names) {
    // Operations with parameters are refused at the argument count, while those without any really
    // run against this default App, which a new one must tolerate.
    auto r = b.callText(name, "[]");
    if (r.kind == Kind::Failed && r.error.ends_with("is not available yet")) {
      EXPECT_EQ(r.error, name + " is not available yet");
    }
  }
}

TEST(Catalogue, AnswersTheVersion) {
  app::App application;
  auto b = app::makeBindings(application);
  auto r = b.callText("AppVersion", "[]");
  ASSERT_TRUE(r.ok()) << r.error;
  // The expectation goes through core::Json as well, so it carries the same quotes and escapes as
  // the result, and a version change needs no edit here.
  EXPECT_EQ(r.json, core::Json(application.AppVersion()).dump());
}

}  // namespace
