// What the capturers need from the platform's audio capture facility: sources
// with a format, a buffer queue and close; device enumeration; opening by name.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace audio {

struct SourceFormat {
  int sampleRate = 0;
  int channels = 0;
  int bitsPerSample = 0;
  bool isFloat = false;  // 32-bit float samples; otherwise signed little-endian integers
};

// One capture stream. Buffers hold whole interleaved frames in the source's format.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual core::Status start(const core::Context& ctx) = 0;
  virtual SourceFormat format() const = 0;
  // The next buffer; std::nullopt once the queue has ended (error() tells why),
  // or the context's error when it ends first.
  virtual core::Result<std::optional<std::vector<uint8_t>>> next(const core::Context& ctx) = 0;
  // The error that ended the buffer queue, if any.
  virtual std::optional<core::Error> error() const = 0;
  // Stops capturing and ends the queue; safe to call more than once.
  virtual void close() = 0;
};

struct CaptureDevice {
  std::string id;    // the identifier text that opens it
  std::string name;  // what the user sees
  bool isDefault = false;
  bool isMonitor = false;  // captures an output device (system audio)
};

// "device not found": the kind of every lookup failure, compared with errors::is.
const core::Error& ErrDeviceNotFound();

class CaptureFacility {
 public:
  virtual ~CaptureFacility() = default;
  // System audio: the default output's monitor for an empty id, else the named source.
  virtual core::Result<std::unique_ptr<CaptureSource>> openSystem(const core::Context& ctx, std::string_view id) = 0;
  // A microphone as one channel of signed 16-bit samples at the device's own rate;
  // the default input device for an empty id.
  virtual core::Result<std::unique_ptr<CaptureSource>> openMicrophone(const core::Context& ctx,
                                                                      std::string_view id) = 0;
  virtual core::Result<std::vector<CaptureDevice>> devices(const core::Context& ctx) = 0;
};

// The device a microphone setting names: identifier equal to it, else name equal
// ignoring case, else the first whose lower-cased name contains the lower-cased setting.
const CaptureDevice* findCaptureDevice(const std::vector<CaptureDevice>& devices, std::string_view setting);

}  // namespace audio
