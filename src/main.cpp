// Process entry: environment and data directories, the one-instance rule, logging,
// the application object, the desktop shell (or browser mode), and an orderly shutdown.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "app/instance_lock.hpp"
#include "config/config.hpp"
#include "logging/logger.hpp"
#include "shell/gtk/window.hpp"
#include "shell/web/browser_mode.hpp"

namespace {

// Printed word for word: to standard output for --help, to standard error after a bad argument. It
// is plain text, so a new option in parseArgs or a changed default must be entered here by hand.
constexpr const char* kUsage = R"(Usage: velmora-live [--serve [--port N]]
       velmora-live --help | --version

Velmora Live: a live user-research interview assistant. It opens its window, or,
without a display or with --serve, serves the same interface on 127.0.0.1 for
your browser.

Options:
  --serve      serve the interface to your browser instead of opening a window
  --port N     the port for the browser interface (default: any free port)
  --version    print the version and exit
  --help       print this help and exit

Environment:
  DB_PATH             the database file (default: talvo.sqlite)
  RECORDINGS_DIR      the folder of the recordings (default: recordings)
  LOG_DIR             the folder of the log files (default: logs)
  EXPORT_DIR          where browser mode saves exports (default: ~/Downloads)
  AUDIO_SOURCE        the sound server source of the call's audio (default:
                      @DEFAULT_SYSTEM@, the monitor of the default output)
  MIC_SOURCE          the microphone source (default: the default microphone)
  MIC_GAIN            the microphone's gain before mixing (default: 4.0)
  LOG_LEVEL           debug, info, warn or error (default: info)
  LOG_STDOUT          1 copies the log lines to standard error
  VELMORA_LOCAL_HOST  a developer build's local cloud, written
                      local_<apiPort>|<webPort> (default: local_8080|3001)
  The installed application takes a relative DB_PATH, RECORDINGS_DIR or LOG_DIR
  inside its data folder; a developer build inside the working folder. Both also
  read KEY=value lines of a .env file there; the environment wins over the file.

Files: the installed application keeps its database, recordings, logs and window
storage in $XDG_DATA_HOME/Velmora (~/.local/share/Velmora); a developer build
keeps them in the working directory. Cloud sign-in tokens are in
$XDG_CONFIG_HOME/Velmorik (~/.config/Velmorik).
)";

struct Args {
  bool help = false;
  bool version = false;
  bool serve = false;
  // Zero lets the system pick a free port. The 16-bit type also sets the range that parseArgs
  // accepts.
  uint16_t port = 0;
};

// The parsed arguments, or the text saying what is wrong with them.
std::optional<Args> parseArgs(int argc, char** argv, std::string& problem) {
  Args out;
  auto bad = [&](std::string text) {
    problem = std::move(text);
    return std::nullopt;
  };
  // Every argument is checked, so an unknown option is an error even next to --help. If --port is
  // repeated, the last value counts.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      out.help = true;
    } else if (a == "--version") {
      out.version = true;
    } else if (a == "--serve") {
      out.serve = true;
    } else if (a == "--port") {
      if (i + 1 == argc) return bad("--port needs a number");
      // Takes the next argument whatever it looks like, so "--port --serve" is reported as a bad
      // number rather than read as two options.
      std::string_view v = argv[++i];
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out.port);
      // Both tests are needed: 70000 overflows the 16-bit target and sets ec, while "80x" parses
      // as 80 but stops before the end. An empty value and "-1" fail as well.
      if (ec != std::errc() || end != v.data() + v.size()) {
        return bad("--port wants a number from 0 to 65535, got \"" + std::string(v) + "\"");
      }
    } else {
      return bad("unknown option \"" + std::string(a) + "\"");
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string problem;
  auto args = parseArgs(argc, argv, problem);
  if (!args) {
    // Usage errors exit with 2, later failures with 1.
    std::fprintf(stderr, "velmora-live: %s\n\n%s", problem.c_str(), kUsage);
    return 2;
  }
  if (args->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Answered before directories, the lock or log files are touched, so it works beside a running
  // instance. With both options given, --help wins.
  if (args->version) {
    std::printf("%s\n", app::App().AppVersion().c_str());
    return 0;
  }

  // These two come first because the database path, the log settings and the relative ".env" path
  // all depend on the environment and folder in force when they are read.
  config::PreparePackagedApp();
  config::loadDotEnv(".env");

  // Before logging starts: a second instance must not recreate the running one's latest.log.
  auto instance = app::InstanceLock::acquire(config::LoadDBPath());
  // Only a lock held by another instance ends the run. Any other locking failure lets it continue,
  // and is reported further down once logging is up.
  if (!instance && errors::as<app::AlreadyRunning>(instance.error())) {
    std::fprintf(stderr, "velmora-live: %s\n", instance.error().what());
    return 1;
  }

  auto logPath = logging::InitFromEnv();
  if (!logPath) {
    std::fprintf(stderr, "log init error: %s\n", logPath.error().what());
    return 1;
  }
  auto log = logging::Component("app");
  log.info("starting", {{"log_path", *logPath}});
  if (!instance) log.warn("running without the one-instance lock", {{"err", instance.error()}});

  // Declared before the bindings and hooks, which refer to it, so it is destroyed after them.
  app::App application{app::AppOptions{.liveSync = true}};
  auto bindings = app::makeBindings(application);
  // The lambdas capture by reference, which holds because the shell is run to its end inside main.
  // In the window shell, a true result from beforeClose keeps the window open.
  shell::Hooks hooks{
      .startup = [&](app::Shell* s) { application.startup(s); },
      .shutdown = [&](app::Shell*) { application.shutdown(); },
      .beforeClose = [&](app::Shell*) { return application.beforeClose(); },
  };

  core::Status result;
  // With --serve the display is never tried. Otherwise this call also initialises GTK, which the
  // window shell below depends on.
  if (!args->serve && !shell::gtk::openDisplay()) {
    std::fprintf(stderr, "velmora-live: no display available; running in browser mode\n");
    log.info("no display; running in browser mode");
    // Switching the flag sends the fallback through the same branch as --serve, so a --port given
    // on the command line still applies.
    args->serve = true;
  }
  if (args->serve) {
    // The export folder is looked up through a callback whenever it is asked for, whereas the
    // recordings folder is read once here; if the configuration fails to load, a default Config
    // supplies it.
    result = shell::web::serve(bindings, hooks,
                               {.port = args->port,
                                .exportDirProvider = [&] { return application.exportDirectory(); },
                                .recordingFile = [&](int64_t id) { return application.CallRecordingFile(id); },
                                .recordingsDir = config::Load().value_or(config::Config{}).RecordingsDir});
  } else {
    // Returns only after the window's main loop has ended, the shutdown hook has run and the
    // operation pool has been closed.
    result = shell::gtk::run(bindings, hooks,
                             {.title = app::appTitle(),
                              .recordingFile = [&](int64_t id) { return application.CallRecordingFile(id); },
                              .storageDir = config::webViewDir()});
  }

  if (!result) {
    std::fprintf(stderr, "velmora-live: %s\n", result.error().what());
    // Logged before Close, otherwise the line would miss the log files and reach only standard
    // error.
    log.error("shell failed", {{"err", result.error()}});
    (void)logging::Close();
    return 1;
  }
  log.info("shutdown");
  (void)logging::Close();
  // The application object is destroyed on return, after logging has closed, so a line logged from
  // then on goes to standard error.
  return 0;
}
