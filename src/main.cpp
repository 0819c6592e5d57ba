// Process entry: environment and data directories, logging, the application
// object, the desktop shell, and an orderly shutdown.
#include <cstdio>
#include <cstring>

#include "app/app.hpp"
#include "config/config.hpp"
#include "logging/logger.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", app::App().AppVersion().c_str());
      return 0;
    }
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

  app::App application;

  log.info("shutdown");
  (void)logging::Close();
  return 0;
}
