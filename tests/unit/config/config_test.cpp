/*
 * Checks how settings are built from environment variables, from a .env file and from the packaged
 * application's data directory. The fixture gives a test an empty working directory and a cleared
 * set of variables, so what it observes comes from what it writes itself. Three steps are kept
 * apart: loadDotEnv and preparePackagedAppForChannel write to the environment, while Load and
 * LoadDBPath read it. The order therefore matters, because a .env file has no effect on Load until
 * loadDotEnv has run.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "temp_dir.hpp"

using testsupport::EnvGuard;
using testsupport::TempDir;

namespace {

// Variables that SetUp clears before a test. A setting read by Load but absent here could leak in
// from the developer's shell and change the expected defaults.
const char* kVars[] = {"AUDIO_SOURCE", "MIC_SOURCE", "MIC_GAIN", "DB_PATH", "RECORDINGS_DIR", "ASSEMBLYAI_STT_MODEL",
                       "STT_MODEL", "MAX_SPEAKERS", "STT_EOT_CONFIDENCE", "STT_MIN_TURN_SILENCE_MS",
                       "STT_MAX_TURN_SILENCE_MS", "LOG_DIR", "XDG_DATA_HOME", "HOME"};

// Runs each test in an empty working directory with none of the variables set.
class ConfigTest : public ::testing::Test {
 protected:
  // The working directory is changed as well as the environment, because the defaults such as
  // "./talvo.sqlite" and the relative ".env" are resolved against it.
  void SetUp() override {
    for (auto* v : kVars) env.unset(v);
    // With a null buffer getcwd allocates the result itself, which is why TearDown has to free it.
    // It must be read before chdir, or the way back is lost.
    old = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
  // Runs before the members are destroyed, so the process has already left the temporary directory
  // when dir goes away.
  void TearDown() override {
    ASSERT_EQ(chdir(old), 0);
    free(old);
  }
  TempDir dir;
  EnvGuard env;
  char* old = nullptr;
};

// Returns a marker for a missing variable, so that an expectation can tell "not set" from "set to
// the empty string".
std::string get(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

}  // namespace

TEST_F(ConfigTest, LoadWithNothingSetGivesTheDefaults) {
  auto c = config::Load().value();
  EXPECT_EQ(c.AudioSource, "@DEFAULT_SYSTEM@");
  EXPECT_EQ(c.DBPath, "./talvo.sqlite");
  EXPECT_EQ(c.RecordingsDir, "./recordings");
  EXPECT_EQ(c.MicSource, "");
  EXPECT_EQ(c.MicGain, 4.0);
  EXPECT_EQ(c.ModelID, "universal-streaming-multilingual");
  EXPECT_EQ(c.SampleRate, 16000);
  EXPECT_EQ(c.MaxSpeakers, 0);
  EXPECT_EQ(c.EOTConfidenceThreshold, 0.55);
  EXPECT_EQ(c.MinTurnSilenceMs, 450);
  EXPECT_EQ(c.MaxTurnSilenceMs, 1500);
  EXPECT_EQ(c.STTProxyURL, "");
  EXPECT_EQ(c.STTLanguage, "");
  // LoadDBPath is a separate entry point and has to agree with the DBPath that Load gives.
  EXPECT_EQ(config::LoadDBPath(), "./talvo.sqlite");
}

// Text that is not wholly a number gives the default: "100ms" leaves 450 and "3.5" is no integer,
// so MAX_SPEAKERS stays 0. Surrounding spaces and a plus sign are accepted. Gain has its own rule:
// "0" becomes 1.0, while "-2" falls back to 4.0. MAX_SPEAKERS has no such correction and keeps -1.
TEST_F(ConfigTest, NumbersFallBackAndGainIsCorrected) {
  struct Case {
    const char* var;
    const char* value;
    // A double holds the integer settings exactly too, so one column serves both kinds of field.
    double want;
  } cases[] = {
      {"MIC_GAIN", "0", 1.0},           {"MIC_GAIN", "-2", 4.0},
      {"MIC_GAIN", "loud", 4.0},        {"MIC_GAIN", " 2.5 ", 2.5},
      {"MAX_SPEAKERS", "+3", 3},        {"MAX_SPEAKERS", "3.5", 0},
      {"MAX_SPEAKERS", "-1", -1},       {"STT_EOT_CONFIDENCE", "x", 0.55},
      {"STT_EOT_CONFIDENCE", "0.9", 0.9}, {"STT_MIN_TURN_SILENCE_MS", "100ms", 450},
      {"STT_MAX_TURN_SILENCE_MS", "2000", 2000}, {"STT_MAX_TURN_SILENCE_MS", "   ", 1500},
  };
  for (auto& c : cases) {
    EnvGuard g({{c.var, std::string(c.value)}});
    auto cfg = config::Load().value();
    // Selects the field that belongs to the variable. The last arm catches whatever is not named
    // above it, so a row for a new variable needs its own arm.
    double got = std::string(c.var) == "MIC_GAIN"             ? cfg.MicGain
                 : std::string(c.var) == "MAX_SPEAKERS"       ? cfg.MaxSpeakers
                 : std::string(c.var) == "STT_EOT_CONFIDENCE" ? cfg.EOTConfidenceThreshold
                 : std::string(c.var) == "STT_MIN_TURN_SILENCE_MS" ? cfg.MinTurnSilenceMs
                                                                   : cfg.MaxTurnSilenceMs;
    EXPECT_EQ(got, c.want) << c.var << "=" << c.value;
  }
}

// ASSEMBLYAI_STT_MODEL wins over STT_MODEL, but only when it holds more than blanks.
TEST_F(ConfigTest, BlankModelVariableCountsAsAbsent) {
  EnvGuard g({{"ASSEMBLYAI_STT_MODEL", std::string("   ")}, {"STT_MODEL", std::string("u3-rt-pro")}});
  EXPECT_EQ(config::Load()->ModelID, "u3-rt-pro");
  // STT_MODEL is still set here, so this result shows the precedence and not just a lone value
  // being read.
  EnvGuard g2({{"ASSEMBLYAI_STT_MODEL", std::string("universal-streaming-english")}});
  EXPECT_EQ(config::Load()->ModelID, "universal-streaming-english");
}

// A key ends at the first equals sign, so C keeps "a=b". Quotes are stripped from the ends even
// when they do not match, as in B. A remark after a value stays part of it, and "export " stays
// part of the key.
TEST_F(ConfigTest, DotEnvLinesFollowTheFileRules) {
  // The line is 5 + 71680 = 71685 characters before its newline. Reading stops there: neither LONG
  // nor the later AFTER_LONG is set, while the lines before it remain applied.
  std::string longLine = "LONG=" + std::string(70 * 1024, 'x') + "\n";
  dir.write(".env",
            "# comment line\n"
            "A = \"quoted value\"\r\n"
            "B='mixed\"\n"
            "C=a=b\n"
            "D=value # remark\n"
            "no equals sign\n"
            "=orphan\n"
            "export E=1\n"
            "PRESENT=from file\n"
            "EMPTY_PRESENT=from file\n"
            "  F  =  spaced  \n" +
                longLine + "AFTER_LONG=1\n");
  // A variable that exists wins over the file even when it is empty. This differs from the model
  // variables, where a blank value counts as absent.
  EnvGuard g({{"PRESENT", std::string("from env")}, {"EMPTY_PRESENT", std::string("")}});
  // These keys are not in kVars, so the fixture has not cleared them.
  for (auto* k : {"A", "B", "C", "D", "export E", "F", "LONG", "AFTER_LONG"}) g.unset(k);

  // The doubled slash and the "." segment show that the path may be passed uncleaned.
  config::loadDotEnv(dir.path() + "//./.env");

  struct Case {
    const char* key;
    const char* want;
  } cases[] = {{"A", "quoted value"}, {"B", "mixed"},           {"C", "a=b"},
               {"D", "value # remark"}, {"export E", "1"},       {"PRESENT", "from env"},
               {"EMPTY_PRESENT", ""}, {"F", "spaced"},          {"LONG", "<unset>"},
               {"AFTER_LONG", "<unset>"}};
  for (auto& c : cases) EXPECT_EQ(get(c.key), c.want) << c.key;
  config::loadDotEnv(dir.file("missing.env"));  // silently skipped
}

TEST_F(ConfigTest, DotEnvIsAppliedAtStartOnlySoOperationsNeverWriteTheEnvironment) {
  dir.write(".env", "DB_PATH=from-file.sqlite\nMIC_SOURCE=file mic\n");
  // Operations call Load while other threads read the environment: it must not write it.
  EXPECT_EQ(config::Load()->DBPath, "./talvo.sqlite");
  EXPECT_EQ(config::LoadDBPath(), "./talvo.sqlite");
  EXPECT_EQ(get("DB_PATH"), "<unset>");

  config::loadDotEnv(".env");  // what the process entry does once, first thing
  auto c = config::Load().value();
  EXPECT_EQ(c.DBPath, "from-file.sqlite");
  EXPECT_EQ(c.MicSource, "file mic");
  EXPECT_EQ(config::LoadDBPath(), "from-file.sqlite");
}

// The .env in the data directory is applied first, then relative paths are anchored there:
// "data/db.sqlite" ends up as <data>/data/db.sqlite. An absolute path that is already set stays as
// it is, and an unset LOG_DIR becomes <data>/logs.
TEST_F(ConfigTest, PackagedModeMovesPathsIntoTheDataDirectory) {
  env.set("XDG_DATA_HOME", dir.file("xdg"));
  std::string data = dir.file("xdg/Velmora");
  dir.write("xdg/Velmora/.env", "DB_PATH=data/db.sqlite\nAUDIO_SOURCE=alsa_output.pci.monitor\n");
  env.set("RECORDINGS_DIR", "/abs/recordings");
  for (auto* k : {"DB_PATH", "LOG_DIR", "AUDIO_SOURCE"}) env.unset(k);

  // The spaces around the channel name do not keep it from counting as a packaged build.
  config::preparePackagedAppForChannel(" prod ");

  EXPECT_EQ(get("DB_PATH"), data + "/data/db.sqlite");
  EXPECT_EQ(get("RECORDINGS_DIR"), "/abs/recordings");
  EXPECT_EQ(get("LOG_DIR"), data + "/logs");
  EXPECT_EQ(get("AUDIO_SOURCE"), "alsa_output.pci.monitor") << "monitor names are real sources on this platform";
  struct stat logs{};
  ASSERT_EQ(::stat((data + "/logs").c_str(), &logs), 0);
  EXPECT_EQ(logs.st_mode & 0777, 0700u) << "log lines quote user text";
  struct stat recordings{};
  // The private recordings folder is created inside the data directory even though RECORDINGS_DIR
  // points elsewhere.
  ASSERT_EQ(::stat((data + "/recordings").c_str(), &recordings), 0);
  EXPECT_EQ(recordings.st_mode & 0777, 0700u) << "recordings hold interviews";
}

// The empty channel name marks a development build; "dev" is a packaged channel like any other.
// Without XDG_DATA_HOME the data directory is derived from HOME.
TEST_F(ConfigTest, PackagedModeDefaultsAudioAndIgnoresDevelopmentBuilds) {
  env.set("HOME", dir.path());
  config::preparePackagedAppForChannel("dev");
  EXPECT_EQ(get("AUDIO_SOURCE"), "@DEFAULT_SYSTEM@");
  EXPECT_EQ(get("DB_PATH"), dir.path() + "/.local/share/Velmora/talvo.sqlite");

  // The first call wrote these variables into the environment. They have to go, or the second call
  // would appear to have set them.
  for (auto* k : {"DB_PATH", "AUDIO_SOURCE", "RECORDINGS_DIR", "LOG_DIR"}) env.unset(k);
  config::preparePackagedAppForChannel("");
  EXPECT_EQ(get("DB_PATH"), "<unset>");
  EXPECT_EQ(config::Load()->DBPath, "./talvo.sqlite");
}
