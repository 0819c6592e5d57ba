// Process entry: environment and data directories, logging, the application
// object, the desktop shell (or browser mode), and an orderly shutdown.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "config/config.hpp"
#include "logging/logger.hpp"
#include "shell/gtk/window.hpp"
#include "shell/web/browser_mode.hpp"

namespace {

struct Args {
  bool version = false;
  bool serve = false;
  uint16_t port = 0;
};

bool parseArgs(int argc, char** argv, Args& out) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--version") {
      out.version = true;
    } else if (a == "--serve") {
      out.serve = true;
    } else if (a == "--port" && i + 1 < argc) {
      std::string_view v = argv[++i];
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out.port);
      if (ec != std::errc() || end != v.data() + v.size()) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parseArgs(argc, argv, args)) {
    std::fprintf(stderr, "usage: velmora-live [--version] [--serve [--port N]]\n");
    return 2;
  }
  if (args.version) {
    std::printf("%s\n", app::App().AppVersion().c_str());
    return 0;
  }

  config::PreparePackagedApp();
  config::loadDotEnv(".env");

  auto logPath = logging::InitFromEnv();
  if (!logPath) {
    std::fprintf(stderr, "log init error: %s\n", logPath.error().what());
    return 1;
  }
  auto log = logging::Component("app");
  log.info("starting", {{"log_path", *logPath}});

  app::App application{app::AppOptions{.liveSync = true}};
  auto bindings = app::makeBindings(application);
  shell::Hooks hooks{
      .startup = [&](shell::Shell* s) { application.startup(s); },
      .shutdown = [&](shell::Shell*) { application.shutdown(); },
      .beforeClose = [&](shell::Shell*) { return application.beforeClose(); },
  };

  core::Status result;
  if (!args.serve && !shell::gtk::openDisplay()) {
    std::fprintf(stderr, "velmora-live: no display available; running in browser mode\n");
    log.info("no display; running in browser mode");
    args.serve = true;
  }
  if (args.serve) {
    result = shell::web::serve(bindings, hooks,
                               {.port = args.port, .exportDirProvider = [&] { return application.exportDirectory(); }});
  } else {
    result = shell::gtk::run(bindings, hooks, {.title = app::appTitle()});
  }

  if (!result) {
    log.error("shell failed", {{"err", result.error()}});
    (void)logging::Close();
    return 1;
  }
  log.info("shutdown");
  (void)logging::Close();
  return 0;
}
