// Where events to the interface leave: the shell attached at start-up, if any.
// Emission is skipped while no shell is attached (before start-up, after shutdown).
// Lock-free: the shell pointer is an atomic.
#pragma once

#include <atomic>
#include <string_view>

#include "app/shell.hpp"
#include "core/json_fwd.hpp"

namespace app {

class EventSink {
 public:
  void attach(Shell* shell) { shell_.store(shell); }
  Shell* shell() const { return shell_.load(); }
  bool attached() const { return shell() != nullptr; }

  void emitJson(std::string_view event, const core::Json& payload);
  void emitNoPayload(std::string_view event);
  // Emits `event` with `payload` once the shell is attached (the payload types are
  // instantiated in event_sink.cpp).
  template <class Payload>
  void emit(std::string_view event, const Payload& payload);

 private:
  std::atomic<Shell*> shell_{nullptr};
};

}  // namespace app
