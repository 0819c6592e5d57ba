/*
 * Builds synthetic speech, plays it through an artificial room and measures the result. speechLike
 * makes a voice, onlyDuring silences parts of it, and record turns a far and a near voice into a
 * microphone signal. The two measures then compare stretches of such signals. Random values come
 * from a generator seeded by the caller, so the order of draws is part of the output.
 */
#include "echo_room.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace testsupport {

namespace {

constexpr double kRate = 16000;

// Saturates instead of wrapping: 40000 becomes 32767.
int16_t clip(double v) { return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L)); }

// A short room: the direct path, then a reflection tail decaying over ~30 ms.
std::vector<double> impulseResponse(std::mt19937& rng) {
  std::normal_distribution<double> n(0, 1);
  std::vector<double> h(static_cast<std::size_t>(0.05 * kRate), 0);
  h[0] = 1;
  // Taps 1 to 39 stay zero, a 2.5 ms gap after the direct path. The decay constant is 128 samples,
  // so tap 40 is scaled by about 0.26.
  for (std::size_t i = 40; i < h.size(); ++i) h[i] = 0.35 * n(rng) * std::exp(-double(i) / (0.008 * kRate));
  return h;
}

// Mean square over [from, to), cut to the signal's length; an empty range gives 0 because the
// divisor is at least 1.
double power(const Samples& s, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to && i < s.size(); ++i) sum += double(s[i]) * s[i];
  return sum / std::max<double>(1, double(std::min(to, s.size()) - std::min(from, s.size())));
}

}  // namespace

Samples speechLike(uint32_t seed, double seconds, double rmsDbfs) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> n(0, 1);
  auto total = static_cast<std::size_t>(seconds * kRate);
  std::vector<double> x(total, 0);
  std::size_t at = 0;
  double phase = 0, lp = 0;
  while (at < total) {
    int syllables = 1 + static_cast<int>(u(rng) * 4);
    for (int s = 0; s < syllables && at < total; ++s) {
      auto len = static_cast<std::size_t>((0.12 + 0.16 * u(rng)) * kRate);
      double f0 = 100 + 120 * u(rng), glide = (u(rng) - 0.5) * 60, bright = 0.3 + 0.6 * u(rng);
      bool fricative = u(rng) < 0.25;
      for (std::size_t i = 0; i < len && at < total; ++i, ++at) {
        double t = double(i) / double(len);
        double env = std::sin(std::numbers::pi * t);
        double v;
        if (fricative) {
          double w = n(rng);
          v = 0.5 * (w - lp);  // high-passed noise
          lp = w;
        } else {
          // Adding up the phase keeps the wave continuous while the pitch glides.
          phase += 2 * std::numbers::pi * (f0 + glide * t) / kRate;
          v = 0.4 * n(rng);  // breath: without it the voice is a few harmonics only
          for (int k = 1; k <= 12; ++k) v += std::pow(bright, k - 1) * std::sin(k * phase) / k;
        }
        x[at] = v * env;
      }
    }
    at += static_cast<std::size_t>((0.08 + 0.4 * u(rng)) * kRate);  // pause between words
  }
  double sum = 0;
  std::size_t voiced = 0;
  for (double v : x)
    if (v != 0) sum += v * v, ++voiced;
  // Only non-zero samples count, so pauses do not raise the gain. At -20 dBFS the target RMS is
  // 3276.8.
  double scale = voiced ? std::pow(10, rmsDbfs / 20) * 32768 / std::sqrt(sum / double(voiced)) : 0;
  Samples out(total);
  for (std::size_t i = 0; i < total; ++i) out[i] = clip(x[i] * scale);
  return out;
}

Samples onlyDuring(const Samples& s, const std::vector<std::pair<double, double>>& stretches) {
  Samples out(s.size(), 0);
  for (auto [from, to] : stretches)
    for (auto i = static_cast<std::size_t>(from * kRate); i < std::min(s.size(), std::size_t(to * kRate)); ++i)
      out[i] = s[i];
  return out;
}

RoomRecording record(const EchoRoom& room, Samples far, Samples near) {
  std::mt19937 rng(room.seed);
  auto h = impulseResponse(rng);
  auto delay = static_cast<std::size_t>(room.delayMs * kRate / 1000);
  std::vector<double> echo(far.size(), 0);
  for (std::size_t i = delay; i < far.size(); ++i) {
    double acc = 0;
    // The bound on k keeps the unsigned index from wrapping: at i == delay only far[0]
    // contributes.
    for (std::size_t k = 0; k < h.size() && k <= i - delay; ++k) acc += h[k] * far[i - delay - k];
    echo[i] = acc;
  }
  double farPower = power(far, 0, far.size()), echoPower = 0;
  for (double v : echo) echoPower += v * v;
  echoPower /= double(std::max<std::size_t>(1, echo.size()));
  // The square root turns a power ratio into an amplitude: at -10 dB the echo gets a tenth of the
  // far end's power. farPower must be taken before far is moved below.
  double gain = echoPower > 0 ? std::sqrt(farPower / echoPower * std::pow(10, room.echoDb / 10)) : 0;
  std::normal_distribution<double> noise(0, std::pow(10, room.noiseDbfs / 20) * 32768);
  RoomRecording r{.far = std::move(far), .echo = Samples(echo.size()), .near = std::move(near), .mic = {}};
  // A near end of another length is cut or padded with silence to match far.
  r.near.resize(r.far.size(), 0);
  r.mic.resize(r.far.size());
  for (std::size_t i = 0; i < echo.size(); ++i) {
    r.echo[i] = clip(echo[i] * gain);
    r.mic[i] = clip(double(r.echo[i]) + r.near[i] + noise(rng));
  }
  return r;
}

double powerRatioDb(const Samples& a, const Samples& b, std::size_t from, std::size_t to) {
  // The small term keeps the logarithm finite; two silent stretches give 0 dB.
  return 10 * std::log10((power(a, from, to) + 1e-9) / (power(b, from, to) + 1e-9));
}

double correlation(const Samples& a, const Samples& b, std::size_t from, std::size_t to) {
  to = std::min({to, a.size(), b.size()});
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, n = double(to - from);
  for (std::size_t i = from; i < to; ++i) {
    sa += a[i], sb += b[i], saa += double(a[i]) * a[i], sbb += double(b[i]) * b[i], sab += double(a[i]) * b[i];
  }
  double den = std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
  // A constant signal gives den 0 and an empty range gives NaN; both fail the test and return 0.
  return den > 0 ? (sab - sa * sb / n) / den : 0;
}

}  // namespace testsupport
