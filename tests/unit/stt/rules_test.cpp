// Language and model rules, the stream URL, and decoding of the service's messages.
#include <gtest/gtest.h>

#include "stt/assemblyai_client.hpp"
#include "stt/language.hpp"
#include "stt/service_message.hpp"
#include "stt/stream_url.hpp"

namespace {

using namespace stt;

// The functions get the raw input, so each must trim and normalize by itself; callers need not do
// it first.
TEST(LanguageRules, NormalizePromptAndModelMapping) {
  struct Case {
    std::string in, normalized, prompt;
  };
  // Case and surrounding blanks are ignored, and an unknown or blank language falls back to
  // English. "auto" is a valid value of its own and gives an empty prompt, because no language is
  // fixed.
  for (const Case& c : std::vector<Case>{
           {" RU ", "ru", "Transcribe Russian."},
           {"de", "de", "Transcribe German."},
           {"Auto", "auto", ""},
           {"pt", "pt", "Transcribe Portuguese."},
           {"xx", "en", "Transcribe English."},
           {"", "en", "Transcribe English."},
           {"  ", "en", "Transcribe English."},
       }) {
    EXPECT_EQ(NormalizeSTTLanguage(c.in), c.normalized) << c.in;
    EXPECT_EQ(LanguagePrompt(c.in), c.prompt) << c.in;
  }

  struct ModelCase {
    // The canonical name depends on the model alone, while forLanguage also takes the language
    // into account.
    std::string model, language, canonical, forLanguage;
  };
  // Retired names are replaced after trimming, but the match is case-sensitive. Russian moves both
  // streaming models to universal-3-6-pro, whereas Spanish leaves the multilingual model in place.
  for (const ModelCase& c : std::vector<ModelCase>{
           {" u3-pro ", "en", "universal-3-6-pro", "universal-3-6-pro"},
           {"u3-rt-pro", "de", "universal-3-6-pro", "universal-3-6-pro"},
           {"universal-3-5-pro", "en", "universal-3-6-pro", "universal-3-6-pro"},
           {"U3-PRO", "en", "U3-PRO", "U3-PRO"},  // only the exact names are retired
           {"universal-streaming-multilingual", "ru", "universal-streaming-multilingual", "universal-3-6-pro"},
           {"universal-streaming-english", " RU ", "universal-streaming-english", "universal-3-6-pro"},
           {"universal-3-6-pro", "ru", "universal-3-6-pro", "universal-3-6-pro"},
           {"universal-streaming-multilingual", "es", "universal-streaming-multilingual",
            "universal-streaming-multilingual"},
       }) {
    EXPECT_EQ(CanonicalSpeechModel(c.model), c.canonical) << c.model;
    EXPECT_EQ(ModelForLanguage(c.model, c.language), c.forLanguage) << c.model << "/" << c.language;
  }
}

// The model family decides first. Multilingual asks for detection even when the language is fixed
// to "en"; Universal-3 gets a prompt for a fixed language and detection for "auto"; the English
// model gets neither. The family check ignores case and blanks, so " U3-PRO " gets a prompt
// although CanonicalSpeechModel leaves "U3-PRO" unchanged.
TEST(LanguageRules, ApplyLanguageParams) {
  struct Case {
    std::string model, language;
    std::map<std::string, std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"universal-streaming-multilingual", "en", {{"language_detection", "true"}}},
           {"universal-streaming-multilingual", "auto", {{"language_detection", "true"}}},
           {"universal-3-6-pro", "de", {{"prompt", "Transcribe German."}}},
           {"universal-3-6-pro", "auto", {{"language_detection", "true"}}},
           {" U3-PRO ", "fr", {{"prompt", "Transcribe French."}}},
           {"universal-streaming-english", "auto", {}},
           {"universal-streaming-english", "es", {}},
       }) {
    std::map<std::string, std::string> got;
    // Key and value arrive as views, so they are copied into strings before the callback returns.
    // Comparing the whole map afterwards also catches a parameter that should not have been set.
    ApplyLanguageParams([&](std::string_view k, std::string_view v) { got[std::string(k)] = std::string(v); },
                        c.model, c.language);
    EXPECT_EQ(got, c.want) << c.model << "/" << c.language;
  }
}

// Parsing the query lets a test compare plain values, for example "Transcribe German." with its
// blank, instead of the encoded form.
QueryValues queryOf(const WSURL& u) { return parseQuery(u.rawQuery); }

TEST(StreamURL, ParametersPresentAbsentAndLanguageDecisions) {
  struct Case {
    std::string name;
    // The cases use designated initializers, which must follow the order in which StreamParams
    // declares its members. A member left out takes its default, and the first case relies on this
    // to show that unset values add no parameter.
    StreamParams params;
    // Since this is compared as a whole, a new parameter in the URL must be added to every case it
    // applies to.
    std::map<std::string, std::string> want;  // the full query
  };
  // Numeric options are sent only when they are above zero. The confidence decision looks at the
  // stored model name: "u3-rt-pro" drops the 0.7 although it is sent as universal-3-6-pro, while a
  // model stored as universal-3-6-pro keeps it.
  std::vector<Case> cases{
      {"all zero: no optional parameters",
       {.ModelID = "universal-streaming-english", .SampleRate = 16000, .STTLanguage = "en"},
       {{"format_turns", "true"}, {"sample_rate", "16000"}, {"speaker_labels", "true"},
        {"speech_model", "universal-streaming-english"}}},
      {"multilingual en with every turn value",
       {.ModelID = "universal-streaming-multilingual", .SampleRate = 16000, .MaxSpeakers = 2,
        .EOTConfidenceThreshold = 0.55, .MinTurnSilenceMs = 400, .MaxTurnSilenceMs = 1280, .STTLanguage = "en"},
       {{"end_of_turn_confidence_threshold", "0.55"}, {"format_turns", "true"}, {"language_detection", "true"},
        {"max_speakers", "2"}, {"max_turn_silence", "1280"}, {"min_turn_silence", "400"}, {"sample_rate", "16000"},
        {"speaker_labels", "true"}, {"speech_model", "universal-streaming-multilingual"}}},
      {"universal-3 German: prompt",
       {.ModelID = "universal-3-6-pro", .SampleRate = 48000, .EOTConfidenceThreshold = 0.7, .STTLanguage = "de"},
       {{"end_of_turn_confidence_threshold", "0.7"}, {"format_turns", "true"}, {"prompt", "Transcribe German."},
        {"sample_rate", "48000"}, {"speaker_labels", "true"}, {"speech_model", "universal-3-6-pro"}}},
      {"a u3 model takes no confidence threshold",
       {.ModelID = "u3-rt-pro", .SampleRate = 16000, .EOTConfidenceThreshold = 0.7, .STTLanguage = "es"},
       {{"format_turns", "true"}, {"prompt", "Transcribe Spanish."}, {"sample_rate", "16000"},
        {"speaker_labels", "true"}, {"speech_model", "universal-3-6-pro"}}},
      {"universal-3 auto: detection, no prompt",
       {.ModelID = "universal-3-6-pro", .SampleRate = 16000, .STTLanguage = "auto"},
       {{"format_turns", "true"}, {"language_detection", "true"}, {"sample_rate", "16000"},
        {"speaker_labels", "true"}, {"speech_model", "universal-3-6-pro"}}},
      // Russian maps the model to Universal-3 for "speech_model", but the confidence
      // and language decisions follow the stored multilingual model.
      {"russian on a multilingual model uses the stored model for decisions",
       {.ModelID = "universal-streaming-multilingual", .SampleRate = 16000, .EOTConfidenceThreshold = 0.4,
        .STTLanguage = "ru"},
       {{"end_of_turn_confidence_threshold", "0.4"}, {"format_turns", "true"}, {"language_detection", "true"},
        {"sample_rate", "16000"}, {"speaker_labels", "true"}, {"speech_model", "universal-3-6-pro"}}},
      {"tiny threshold in plain decimals",
       {.ModelID = "universal-streaming-english", .SampleRate = 8000, .EOTConfidenceThreshold = 0.00001,
        .STTLanguage = "fr"},
       {{"end_of_turn_confidence_threshold", "0.00001"}, {"format_turns", "true"}, {"sample_rate", "8000"},
        {"speaker_labels", "true"}, {"speech_model", "universal-streaming-english"}}},
      {"negative values count as none",
       {.ModelID = "universal-streaming-english", .SampleRate = 16000, .MaxSpeakers = -1,
        .EOTConfidenceThreshold = -0.5, .MinTurnSilenceMs = -10, .MaxTurnSilenceMs = 0, .STTLanguage = "en"},
       {{"format_turns", "true"}, {"sample_rate", "16000"}, {"speaker_labels", "true"},
        {"speech_model", "universal-streaming-english"}}},
  };
  for (const Case& c : cases) {
    auto u = buildStreamURL("ws://127.0.0.1:8080/v1/stt/ws", c.params);
    // This must stop the test on failure, because the URL is dereferenced below.
    ASSERT_TRUE(u) << c.name << ": " << u.error().message();
    std::map<std::string, std::string> got;
    // A key maps to a list of values, of which the first is compared.
    for (const auto& [k, v] : queryOf(*u)) got[k] = v.at(0);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A parameter the builder sets replaces one already in the address, so 8000 becomes 16000, while
// unrelated ones such as zeta and lease stay. Everything is decoded and encoded again, which turns
// %20 into a plus sign, and the keys come out sorted. Blanks around the address are dropped.
TEST(StreamURL, ExistingQueryIsKeptReplacedAndSorted) {
  StreamParams p{.ModelID = "universal-3-6-pro", .SampleRate = 16000, .STTLanguage = "auto"};
  auto u = buildStreamURL("  wss://proxy.example:9443/v1/stt/ws?sample_rate=8000&zeta=1&lease=abc%20d  ", p);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->str(),
            "wss://proxy.example:9443/v1/stt/ws?format_turns=true&language_detection=true&lease=abc+d&sample_rate=16000"
            "&speaker_labels=true&speech_model=universal-3-6-pro&zeta=1");
  // The target is the path and query without scheme, host or port, the form an HTTP request line
  // uses.
  EXPECT_EQ(u->target(),
            "/v1/stt/ws?format_turns=true&language_detection=true&lease=abc+d&sample_rate=16000"
            "&speaker_labels=true&speech_model=universal-3-6-pro&zeta=1");
  EXPECT_TRUE(u->secure());
  EXPECT_EQ(u->portOrDefault(), "9443");

  // A prompt with blanks and a full stop is form-encoded.
  p.STTLanguage = "it";
  // The brackets belong to the IPv6 notation in the address and are not part of the host. With no
  // port given, ws falls back to 80.
  auto it = buildStreamURL("ws://[::1]/x", p);
  ASSERT_TRUE(it);
  EXPECT_NE(it->str().find("prompt=Transcribe+Italian."), std::string::npos) << it->str();
  EXPECT_EQ(it->host, "::1");
  EXPECT_EQ(it->portOrDefault(), "80");
}

// An address that is blank after trimming is reported as missing. The AssemblyAI name is refused
// in any letter case and anywhere in the address, even in the query of a local one. A wrong
// scheme, a missing host and a port that is not a number share one message, which quotes the
// address without its outer blanks.
TEST(StreamURL, RefusedProxyAddresses) {
  StreamParams p{.ModelID = "universal-streaming-english"};
  struct Case {
    std::string url, err;
  };
  for (const Case& c : std::vector<Case>{
           {"", "stt proxy url is required"},
           {"   ", "stt proxy url is required"},
           {"wss://streaming.AssemblyAI.com/v3/ws", "direct AssemblyAI connections are disabled"},
           {"ws://127.0.0.1/?upstream=API.ASSEMBLYAI.COM", "direct AssemblyAI connections are disabled"},
           {" https://proxy.example/ws ", "stt proxy url \"https://proxy.example/ws\" must be ws or wss"},
           {"ws:///no-host", "stt proxy url \"ws:///no-host\" must be ws or wss"},
           {"proxy.example/ws", "stt proxy url \"proxy.example/ws\" must be ws or wss"},
           {"ws://host:port/x", "stt proxy url \"ws://host:port/x\" must be ws or wss"},
       }) {
    auto u = buildStreamURL(c.url, p);
    ASSERT_FALSE(u) << c.url;
    // The full text is compared, so rewording a message means changing this table too.
    EXPECT_EQ(u.error().message(), c.err) << c.url;
  }
}

// isTurn and kind are separate results: a turn with a blank transcript is still a turn but has an
// empty kind, text and speaker, while a message of another type is not a turn at all.
TEST(ServiceMessages, ParseTurns) {
  struct Case {
    std::string json;
    bool isTurn;
    std::string kind, text, speaker;
  };
  // A speaker label that is missing, "pending" or "unknown" in any case becomes UNKNOWN. A missing
  // or null end_of_turn counts as false and gives a partial. For turn_is_formatted only an
  // explicit false holds back the commit; when it is missing or null, the end of the turn commits.
  for (const Case& c : std::vector<Case>{
           {R"({"type":"Turn","transcript":"  Hello there. ","end_of_turn":true,"speaker_label":"B"})", true,
            "committed", "Hello there.", "B"},
           {R"({"type":"Turn","transcript":"Hello","end_of_turn":false,"speaker_label":" A "})", true, "partial",
            "Hello", "A"},
           {R"({"type":"Turn","transcript":"Hi","speaker_label":"PeNdInG"})", true, "partial", "Hi", "UNKNOWN"},
           {R"({"type":"Turn","transcript":"Hi","speaker_label":"unknown","end_of_turn":true})", true, "committed",
            "Hi", "UNKNOWN"},
           {R"({"type":"Turn","transcript":"Hi","end_of_turn":null})", true, "partial", "Hi", "UNKNOWN"},
           {R"({"type":"Turn","transcript":"   ","end_of_turn":true,"speaker_label":"A"})", true, "", "", ""},
           {R"({"type":"Begin","id":"x","transcript":"ignored"})", false, "", "", ""},
           {R"({"type":"Turn","transcript":"x","words":[{"text":"x"}],"turn_order":3})", true, "partial", "x",
            "UNKNOWN"},
           // With formatted turns the unformatted end of a turn is followed by the formatted
           // one: only the latter commits, so each turn is stored and shown once.
           {R"({"type":"Turn","transcript":"hello there","end_of_turn":true,"turn_is_formatted":false,"speaker_label":"A"})",
            true, "partial", "hello there", "A"},
           {R"({"type":"Turn","transcript":"Hello there.","end_of_turn":true,"turn_is_formatted":true,"speaker_label":"A"})",
            true, "committed", "Hello there.", "A"},
           {R"({"type":"Turn","transcript":"hello","end_of_turn":false,"turn_is_formatted":false})", true, "partial",
            "hello", "UNKNOWN"},
           {R"({"type":"Turn","transcript":"Hi.","end_of_turn":true,"turn_is_formatted":null})", true, "committed",
            "Hi.", "UNKNOWN"},
       }) {
    auto t = ParseAssemblyAITurn(c.json);
    ASSERT_TRUE(t) << c.json << ": " << t.error().message();
    EXPECT_EQ(t->isTurn, c.isTurn) << c.json;
    EXPECT_EQ(t->kind, c.kind) << c.json;
    EXPECT_EQ(t->text, c.text) << c.json;
    EXPECT_EQ(t->speaker, c.speaker) << c.json;
  }

  // A null is tolerated in the optional flags, but a value of the wrong type is an error, as are a
  // type that is not a string and a top level that is not an object.
  for (std::string bad : {"{not json", R"({"type":"Turn","end_of_turn":"yes"})", R"({"type":7})", "[1]",
                          R"({"type":"Turn","turn_is_formatted":"no"})"}) {
    auto t = ParseAssemblyAITurn(bad);
    ASSERT_FALSE(t) << bad;
    // Only the prefix is checked, so the detail after it may change freely.
    EXPECT_TRUE(t.error().message().starts_with("decode AssemblyAI event: ")) << t.error().message();
  }
}

// The decision can rest only on the message text, as that is all these errors are built from.
// Rewording an error elsewhere can therefore change whether it counts as recoverable.
TEST(ServiceMessages, RecoverableErrors) {
  // The prefix does not decide: "AssemblyAI error:" and "read AssemblyAI event:" occur in both
  // lists. Close 1011 is recoverable and close 1008 is not, and "Broken pipe" must be recognized
  // with its capital letter.
  for (std::string text : {"read AssemblyAI event: i/o timeout", "send audio to AssemblyAI: Broken pipe",
                           "read AssemblyAI event: connection reset by peer", "read AssemblyAI event: unexpected EOF",
                           "read AssemblyAI event: websocket: close 1011 (internal server error)",
                           "AssemblyAI error: keepalive ping timeout"})
    EXPECT_TRUE(isRecoverableStreamError(core::Error(text))) << text;
  // These would fail the same way on another attempt: a rejected setting or handshake, a policy
  // close, a missing address, or a message that cannot be decoded.
  for (std::string text : {"AssemblyAI error: invalid sample rate", "connect STT proxy: websocket: bad handshake (HTTP 401)",
                           "read AssemblyAI event: websocket: close 1008 (policy violation)",
                           "stt proxy url is required", "decode AssemblyAI event: invalid JSON"})
    EXPECT_FALSE(isRecoverableStreamError(core::Error(text))) << text;
}

}  // namespace
