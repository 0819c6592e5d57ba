// The application hooks a shell calls, and where its interface comes from. Kept
// as plain functions so the shells never see the application object itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell.hpp"
#include "core/error.hpp"
#include "shell/web_assets.hpp"

namespace shell {

// The application's host interface, implemented by both shells.
using app::FileFilter;
using app::Shell;

struct Hooks {
  std::function<void(Shell*)> startup;      // the shell is up: store it, start background work
  std::function<void(Shell*)> shutdown;     // the shell is closing: stop what runs
  std::function<bool(Shell*)> beforeClose;  // true keeps the window (or server) open
};

// The file of a call's recording for the interface's player: the application
// decides which file that is, never the request.
using RecordingLookup = std::function<core::Result<std::string>(int64_t callID)>;
// The call id of "/media/calls/<id>/audio", the address both shells serve a
// recording at; nothing for any other path.
std::optional<int64_t> recordingCallID(std::string_view path);

// Looks up an embedded asset by path; tests substitute their own pages.
using AssetLookup = std::function<const webassets::Asset*(std::string_view path)>;

}  // namespace shell
