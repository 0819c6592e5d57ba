// Test doubles for the capture tests: scripted sources and capturers, a facility
// over them, and a clock whose sleeps wait for the test to move time on.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <variant>

#include "audio/capture_source.hpp"
#include "audio/capturer.hpp"
#include "core/clock.hpp"

namespace audiotest {

using audio::Chunk;

// PCM of `samples` copies of `value`.
inline Chunk pcm(std::size_t samples, int16_t value) {
  Chunk c(samples * 2);
  for (std::size_t i = 0; i < samples; ++i) audio::putSample(c, i, value);
  return c;
}
inline Chunk pcmOf(std::initializer_list<int16_t> values) {
  Chunk c(values.size() * 2);
  std::size_t i = 0;
  for (auto v : values) audio::putSample(c, i++, v);
  return c;
}
inline std::vector<int16_t> samples(std::span<const uint8_t> c) {
  std::vector<int16_t> out;
  for (std::size_t i = 0; i < c.size() / 2; ++i) out.push_back(audio::sampleAt(c, i));
  return out;
}

// A source that hands out the given buffers, then ends (with `endError`, if any)
// or, when `holdOpen`, waits for cancellation.
struct FakeSource : audio::CaptureSource {
  audio::SourceFormat fmt{16000, 1, 16, false};
  std::deque<std::vector<uint8_t>> buffers;
  std::optional<core::Error> endError;
  std::optional<core::Error> startError;
  bool holdOpen = false;
  bool* closedFlag = nullptr;

  core::Status start(const core::Context&) override {
    if (startError) return core::fail(*startError);
    return {};
  }
  audio::SourceFormat format() const override { return fmt; }
  core::Result<std::optional<std::vector<uint8_t>>> next(const core::Context& ctx) override {
    if (!buffers.empty()) {
      auto b = std::move(buffers.front());
      buffers.pop_front();
      return std::optional(std::move(b));
    }
    if (holdOpen) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      ctx.wait(lock, cv, [] { return false; });
      return core::fail(core::ErrCanceled());
    }
    return std::optional<std::vector<uint8_t>>();
  }
  std::optional<core::Error> error() const override { return endError; }
  void close() override {
    if (closedFlag) *closedFlag = true;
  }
};

// ManualClock's start as a capture time: what a mixer run on it starts at.
inline const audio::CaptureTime kCaptureStart{std::chrono::seconds(1'700'000'000)};

// A capturer driven step by step by the test: each feed() is pushed by Run in
// order; fail()/stop() make Run return; without them Run waits for cancellation.
// Fed audio is captured from kCaptureStart on, each chunk after the one before,
// or from where feedAt() places it.
class ScriptedCapturer : public audio::Capturer {
 public:
  using audio::Capturer::Run;
  void feed(Chunk c) { feedAt(std::move(c), nextCapture_); }
  void feedAt(Chunk c, audio::CaptureTime captured) {
    nextCapture_ = captured + std::chrono::microseconds(c.size() / 2 * 1'000'000 / audio::kSessionSampleRate);
    add(std::pair(std::move(c), captured));
  }
  void fail(core::Error e) { add(std::move(e)); }
  void stop() { add(std::monostate{}); }
  // Waits until everything fed so far has been handed over (or Run has ended).
  void waitDone() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return actions_.empty() || ended_; });
  }

  core::Status Run(const core::Context& ctx, audio::ChunkSink& out) override {
    for (;;) {
      Action a;
      bool has;
      {
        std::unique_lock lock(mu_);
        has = ctx.wait(lock, cv_, [&] { return !actions_.empty(); });
        if (has) a = actions_.front();
      }
      if (!has) return finish({});
      if (auto* c = std::get_if<std::pair<Chunk, audio::CaptureTime>>(&a)) {
        if (!out.push(ctx, c->first, c->second)) return finish({});
      } else if (auto* e = std::get_if<core::Error>(&a)) {
        return finish(core::fail(*e));
      } else {
        return finish({});
      }
      std::lock_guard lock(mu_);
      actions_.pop_front();
      cv_.notify_all();
    }
  }

 private:
  using Action = std::variant<std::monostate, std::pair<Chunk, audio::CaptureTime>, core::Error>;
  void add(Action a) {
    std::lock_guard lock(mu_);
    actions_.push_back(std::move(a));
    cv_.notify_all();
  }
  core::Status finish(core::Status st) {
    std::lock_guard lock(mu_);
    ended_ = true;
    actions_.clear();
    cv_.notify_all();
    return st;
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Action> actions_;
  audio::CaptureTime nextCapture_ = kCaptureStart;
  bool ended_ = false;
};

// Time moves only by advance(); sleep() blocks until it has moved far enough.
class ManualClock : public core::Clock {
 public:
  core::WallClock::time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool sleep(const core::Context& ctx, core::Duration d) override {
    std::unique_lock lock(mu_);
    sleeps_.push_back(d);
    auto until = now_ + std::chrono::duration_cast<core::WallClock::duration>(d);
    sleeping_.insert(until);
    cv_.notify_all();
    bool reached = ctx.wait(lock, cv_, [&] { return now_ >= until; });
    sleeping_.erase(sleeping_.find(until));
    return reached;
  }
  void advance(core::Duration d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<core::WallClock::duration>(d);
    cv_.notify_all();
  }
  // Waits until some task sleeps towards a time still ahead (not one about to wake).
  void waitForSleeper() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !sleeping_.empty() && *sleeping_.rbegin() > now_; });
  }
  std::vector<core::Duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  core::WallClock::time_point now_{std::chrono::seconds(1'700'000'000)};
  std::vector<core::Duration> sleeps_;
  std::multiset<core::WallClock::time_point> sleeping_;
};

// A facility that records what was asked of it and hands out prepared sources.
struct FakeFacility : audio::CaptureFacility {
  std::vector<audio::CaptureDevice> deviceList;
  std::optional<core::Error> devicesError;
  std::vector<std::string> systemOpened, micOpened;

  core::Result<std::unique_ptr<audio::CaptureSource>> openSystem(const core::Context&, std::string_view id) override {
    systemOpened.emplace_back(id);
    auto s = std::make_unique<FakeSource>();
    s->holdOpen = true;
    return std::unique_ptr<audio::CaptureSource>(std::move(s));
  }
  core::Result<std::unique_ptr<audio::CaptureSource>> openMicrophone(const core::Context&,
                                                                     std::string_view id) override {
    micOpened.emplace_back(id);
    auto s = std::make_unique<FakeSource>();
    s->holdOpen = true;
    return std::unique_ptr<audio::CaptureSource>(std::move(s));
  }
  core::Result<std::vector<audio::CaptureDevice>> devices(const core::Context&) override {
    if (devicesError) return core::fail(*devicesError);
    return deviceList;
  }
};

}  // namespace audiotest
