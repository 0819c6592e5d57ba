// The Debian package as a user gets it: scripts/package builds it, dpkg-deb unpacks
// it into a temporary root, and the installed binary runs in browser mode with a
// private HOME against a dev cloud baked in as its service. Everything it writes
// must land in the user's XDG folders and nothing in the working directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/strings.hpp"
#include "devcloud_fixture.hpp"
#include "json_lines.hpp"
#include "source_tree.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

struct Ran {
  core::ExitStatus status;
  std::string out;  // stdout and stderr
};

Ran run(const testsupport::TempDir& tmp, std::vector<std::string> argv) {
  auto log = tmp.file("command.txt");
  auto p = core::Process::start({.argv = std::move(argv), .stdoutTo = core::Output::file(log)});
  if (!p) return {{127, 0}, p.error().message()};
  auto st = p->wait();
  return {st.value_or(core::ExitStatus{-1, 0}), core::readFile(log).value_or("")};
}

std::string lastLine(const std::string& text) {
  auto t = text.substr(0, text.find_last_not_of('\n') + 1);
  return t.substr(t.rfind('\n') + 1);
}

// Every file below `root`, relative to it.
std::vector<std::string> filesUnder(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root))
    if (!e.is_directory()) out.push_back(std::filesystem::relative(e.path(), root).string());
  return out;
}

// One installed process in browser mode, reached over its RPC wire.
class Installed {
 public:
  Installed(const std::string& binary, const std::string& workDir, const std::string& stdoutPath) : out_(stdoutPath) {
    auto p = core::Process::start({.argv = {binary, "--serve", "--port", "0"},
                                   .workDir = workDir,
                                   .stdoutTo = core::Output::file(stdoutPath),
                                   .stderrTo = core::Output::file(stdoutPath + ".err")});
    if (!p) throw std::runtime_error(p.error().message());
    proc_.emplace(std::move(*p));
    std::smatch m;
    static const std::regex address(R"(http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]+))");
    for (int i = 0; i < 400; ++i) {
      auto text = core::readFile(stdoutPath).value_or("");
      if (std::regex_search(text, m, address)) {
        port_ = std::stoi(m[1]);
        token_ = m[2];
        return;
      }
      std::this_thread::sleep_for(25ms);
    }
    throw std::runtime_error("the installed binary never printed its address: " +
                             core::readFile(stdoutPath + ".err").value_or(""));
  }

  nlohmann::json call(const std::string& op, const std::string& args = "[]") {
    auto reply = testsupport::httpExchange(port_, "POST", "/rpc/" + op, args, "application/json",
                                           {{"Authorization", "Bearer " + token_}});
    EXPECT_EQ(reply.status, 200) << op << ": " << reply.body;
    auto j = nlohmann::json::parse(reply.body, nullptr, false);
    EXPECT_FALSE(j.contains("error")) << op << ": " << reply.body;
    return j.value("result", nlohmann::json());
  }

  core::ExitStatus stop() {
    proc_->kill(SIGTERM);
    return proc_->wait().value();
  }

 private:
  std::string out_, token_;
  int port_ = 0;
  std::optional<core::Process> proc_;
};

TEST(Package, InstallsAndKeepsEveryFileInTheUsersFolders) {
  testsupport::DevCloud cloud({.autoApprove = true});
  testsupport::TempDir tmp;

  // Built with the dev cloud as its service, in a package build folder of its own.
  testsupport::EnvGuard buildEnv({{"BUILD_DIR", tmp.file("out")},
                                  {"PACKAGE_BUILD_DIR", VELMORA_BINARY_DIR "-package-test"},
                                  {"VELMORA_PACKAGE_API", cloud.apiURL()},
                                  {"VELMORA_PACKAGE_WEB", cloud.webURL()}});
  auto built = run(tmp, {testsupport::sourceFile("scripts/package")});
  ASSERT_TRUE(built.status.success()) << built.out;
  auto deb = lastLine(built.out);
  auto arch = core::trim(run(tmp, {"dpkg", "--print-architecture"}).out);
  EXPECT_EQ(deb, tmp.file("out/velmora-live_0.1.9_" + arch + ".deb"));

  // Its dependencies are the libraries the binary links, plus ffmpeg, which it runs.
  auto info = run(tmp, {"dpkg-deb", "-I", deb});
  ASSERT_TRUE(info.status.success()) << info.out;
  std::smatch depends;
  ASSERT_TRUE(std::regex_search(info.out, depends, std::regex(R"(\n Depends: ([^\n]*))"))) << info.out;
  for (auto lib : {"ffmpeg", "libwebkit2gtk-4.1-0", "libgtk-3-0", "libpulse0", "libsqlite3-0", "libcurl4"})
    EXPECT_THAT(depends[1].str(), HasSubstr(lib));

  auto root = tmp.file("root");
  ASSERT_TRUE(run(tmp, {"dpkg-deb", "-x", deb, root}).status.success());
  for (auto path : {"usr/bin/velmora-live", "usr/share/applications/velmora-live.desktop",
                    "usr/share/icons/hicolor/scalable/apps/velmora-live.svg", "usr/share/doc/velmora-live/copyright",
                    "usr/share/doc/velmora-live/README.md", "usr/share/doc/velmora-live/changelog.gz",
                    "usr/share/man/man1/velmora-live.1.gz"})
    EXPECT_TRUE(core::fileExists(core::joinPath(root, path))) << path;
  // Debian's own package checks find no error and no warning.
  auto lint = run(tmp, {"lintian", "--fail-on", "error,warning", deb});
  EXPECT_TRUE(lint.status.success()) << lint.out;
  EXPECT_THAT(lint.out, Not(testing::ContainsRegex("(^|\n)[EW]: "))) << lint.out;
  // The manual page is the help: its options and environment.
  auto man = run(tmp, {"man", "-l", "-P", "cat", root + "/usr/share/man/man1/velmora-live.1.gz"});
  EXPECT_THAT(man.out, HasSubstr("VELMORA_LOCAL_HOST"));
  auto validated = run(tmp, {"desktop-file-validate", root + "/usr/share/applications/velmora-live.desktop"});
  EXPECT_TRUE(validated.status.success()) << validated.out;
  EXPECT_THAT(validated.out, IsEmpty());

  // The installed binary with nothing but a private HOME, started from an empty folder.
  auto home = tmp.file("home"), work = tmp.file("work");
  ASSERT_TRUE(core::makeDirs(home) && core::makeDirs(work));
  testsupport::EnvGuard runEnv({{"HOME", home},
                                {"XDG_DATA_HOME", std::nullopt},
                                {"XDG_CONFIG_HOME", std::nullopt},
                                {"DB_PATH", std::nullopt},
                                {"RECORDINGS_DIR", std::nullopt},
                                {"LOG_DIR", std::nullopt},
                                {"DISPLAY", std::nullopt},
                                {"WAYLAND_DISPLAY", std::nullopt}});
  {
    Installed app(root + "/usr/bin/velmora-live", work, tmp.file("installed.txt"));
    app.call("ConnectVelmora");
    EXPECT_EQ(app.call("PollVelmoraConnect")["state"], "connected");
    EXPECT_EQ(app.call("CreateResearchBatch", R"(["Pilot interviews"])")["name"], "Pilot interviews");
    auto st = app.stop();
    EXPECT_TRUE(st.success()) << st.text();
  }

  EXPECT_THAT(filesUnder(work), IsEmpty()) << "nothing in the working directory";
  auto data = home + "/.local/share/Velmora";
  EXPECT_TRUE(core::fileExists(data + "/talvo.sqlite"));
  EXPECT_TRUE(core::fileExists(home + "/.config/Velmorik/velmora-token-prod.json"));
  auto lines = testsupport::parseJsonLines(core::readFile(data + "/logs/latest.log").value_or(""));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["msg"], "shutdown");
  for (const auto& f : filesUnder(home)) {
    EXPECT_TRUE(f.starts_with(".local/share/Velmora/") || f.starts_with(".config/Velmorik/")) << f;
  }
}

}  // namespace
