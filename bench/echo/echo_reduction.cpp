// Echo reduction on a synthetic room: the respondent (espeak-ng) plays as system
// audio and returns into the microphone 40 ms late through a short room response
// at -10 dB, over the researcher's own voice in double-talk stretches and a
// little noise. Each canceller row stands beside the plain microphone of the same
// run: echo return loss enhancement after convergence, time to converge, how well
// the researcher's voice survives double talk, and CPU per audio hour. Then a
// short interview's mixes, with and without echo and with echo reduced, go through
// an offline recogniser: turns, turns that repeat earlier words, and how much of the
// echo-free transcript each keeps.
#include <time.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "audio/echo_canceller.hpp"
#include "audio/pcm.hpp"
#include "config/config.hpp"
#include "core/process.hpp"
#include "echo_room.hpp"
#include "transcript_turns.hpp"
#include "webrtc_reference.hpp"

namespace {

using testsupport::Samples;
constexpr std::size_t kRate = 16000;
constexpr std::size_t kFrame = audio::kChunkBytes / 2;
constexpr double kConvergedDb = 20;

// Speech from espeak-ng at 16 kHz, without sox's dither so every run hears the same.
Samples speak(const std::string& voice, const std::string& text, double rmsDbfs) {
  auto r = core::runCapture(core::Context(),
                            {"sh", "-c",
                             "espeak-ng -v " + voice + " --stdout \"$0\" | sox -q -D -t wav - -t raw -r 16000 "
                             "-e signed -b 16 -c 1 -",
                             text});
  if (!r || !r->status.success() || r->out.size() < 2) {
    fmt::print(stderr, "espeak-ng and sox are needed for this bench\n");
    std::exit(1);
  }
  Samples s(r->out.size() / 2);
  std::memcpy(s.data(), r->out.data(), s.size() * 2);
  double p = 0;
  std::size_t n = 0;
  for (auto v : s)
    if (std::abs(int{v}) > 100) p += double(v) * v, ++n;
  double g = std::pow(10, rmsDbfs / 20) * 32768 / std::sqrt(p / double(std::max<std::size_t>(n, 1)));
  for (auto& v : s) v = static_cast<int16_t>(std::clamp(v * g, -32768.0, 32767.0));
  return s;
}

Samples loop(Samples s, std::size_t total) {
  Samples out;
  while (out.size() < total) out.insert(out.end(), s.begin(), s.end());
  out.resize(total);
  return out;
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Row {
  Samples out;  // aligned with the microphone
  double cpu = 0;
};

// The canceller over the whole recording, tick by tick as the mixer calls it.
Row cancel(const Samples& mic, const Samples& system, bool reduce, bool fastStart = true) {
  audio::EchoCanceller ec(audio::EchoCanceller::Options{.fastStart = fastStart});
  Row row;
  double started = cpuSeconds();
  for (std::size_t at = 0; at + kFrame <= mic.size(); at += kFrame) {
    auto frame = ec.process(std::span(reinterpret_cast<const uint8_t*>(mic.data() + at), kFrame * 2),
                            std::span(reinterpret_cast<const uint8_t*>(system.data() + at), kFrame * 2), reduce);
    if (!frame) {
      fmt::print(stderr, "canceller failed: {}\n", frame.error().message());
      std::exit(1);
    }
    for (std::size_t i = 0; i < kFrame; ++i) row.out.push_back(audio::sampleAt(*frame, i));
  }
  row.cpu = cpuSeconds() - started;
  if (reduce) row.out.erase(row.out.begin(), row.out.begin() + audio::EchoCanceller::kLatencySamples);
  row.out.resize(mic.size(), 0);
  return row;
}

// The system audio and a microphone as the mixer adds them.
Samples mixOf(const Samples& system, const Samples& mic) {
  Samples out;
  out.reserve(mic.size());
  for (std::size_t at = 0; at + kFrame <= mic.size(); at += kFrame) {
    auto mixed = audio::MixPCM16Active(std::span(reinterpret_cast<const uint8_t*>(system.data() + at), kFrame * 2),
                                       std::span(reinterpret_cast<const uint8_t*>(mic.data() + at), kFrame * 2));
    for (std::size_t i = 0; i < kFrame; ++i) out.push_back(audio::sampleAt(mixed, i));
  }
  return out;
}

// The reduced microphone reaches the mix the canceller's latency late.
Samples asMixed(const Samples& reduced) {
  Samples out(audio::EchoCanceller::kLatencySamples, 0);
  out.insert(out.end(), reduced.begin(), reduced.end() - audio::EchoCanceller::kLatencySamples);
  return out;
}

struct Figures {
  double erleDb = 0, convergeS = -1, nearCorr = 0;
};

// ERLE over the far-end-only stretches after `settled` seconds; the first second
// at which a 1 s window of them reaches kConvergedDb; the correlation with the
// clean near end over the double talk.
Figures measure(const testsupport::RoomRecording& r, const Samples& out, const std::vector<std::pair<double, double>>& talk,
                double settled) {
  auto isTalk = [&](double t) {
    for (auto [a, b] : talk)
      if (t >= a && t < b) return true;
    return false;
  };
  Figures f;
  double micP = 0, outP = 0;
  Samples nearTalk, outTalk;
  double seconds = double(r.mic.size()) / kRate;
  for (double t = 0; t + 0.5 <= seconds; t += 0.5) {
    auto a = static_cast<std::size_t>(t * kRate), b = static_cast<std::size_t>((t + 0.5) * kRate);
    if (isTalk(t) || isTalk(t + 0.49)) {
      nearTalk.insert(nearTalk.end(), r.near.begin() + a, r.near.begin() + b);
      outTalk.insert(outTalk.end(), out.begin() + a, out.begin() + b);
      continue;
    }
    if (f.convergeS < 0 && t >= 0.5 && !isTalk(t - 0.5) &&
        testsupport::powerRatioDb(r.mic, out, a - kRate / 2, b) >= kConvergedDb)
      f.convergeS = t + 0.5;
    if (t < settled) continue;
    for (std::size_t i = a; i < b; ++i) micP += double(r.mic[i]) * r.mic[i], outP += double(out[i]) * out[i];
  }
  f.erleDb = 10 * std::log10((micP + 1) / (outP + 1));
  f.nearCorr = testsupport::correlation(outTalk, nearTalk, 0, nearTalk.size());
  return f;
}

// An interview's turn taking: the respondent answers over the speakers, the
// researcher asks between the answers, a pause after each; the mix of each
// microphone goes to the recogniser whole, and turns end at the service's
// default pause.
void transcriptFigures() {
  const std::vector<std::string> answers = {
      "The onboarding took far too long for our team.",
      "We had to call support twice before anything worked, and then the billing page broke again.",
      "Nobody could tell us why the invoices were wrong for three months in a row.",
      "So we stopped trusting the numbers and kept our own spreadsheet instead."};
  const std::vector<std::string> questions = {"Could you say more about that?",
                                              "What happened right after the second call?",
                                              "How did your manager react to that?"};
  Samples far, near;
  auto say = [](const Samples& speech, Samples& speaker, Samples& listener) {
    speaker.insert(speaker.end(), speech.begin(), speech.end());
    speaker.resize(speaker.size() + kRate, 0);  // a second's pause
    listener.resize(speaker.size(), 0);
  };
  for (std::size_t i = 0; i < answers.size(); ++i) {
    say(speak("en+f3", answers[i], -20), far, near);
    if (i < questions.size()) say(speak("en+m3", questions[i], -20), near, far);
  }
  auto room = testsupport::record({.delayMs = 40, .echoDb = -10, .noiseDbfs = -70}, far, near);
  auto headphones = testsupport::record({.delayMs = 40, .echoDb = -200, .noiseDbfs = -70}, far, near);
  auto reduced = cancel(room.mic, room.far, true);

  const int pauseMs = config::Config{}.MinTurnSilenceMs;
  fmt::print("\ntranscript of the mix ({:.0f} s interview, {} answers and {} questions; pocketsphinx, turns end at "
             "{} ms pauses;\nduplicate: >= 60 % of a turn's word trigrams said in the 2 turns before; words kept: of "
             "the no-echo transcript, in order;\ndev cloud turns: its voice-activity turn detector on the same mix, "
             "same pause)\n",
             double(far.size()) / kRate, answers.size(), questions.size(), pauseMs);
  fmt::print("{:<42} {:>10} {:>16} {:>10} {:>12} {:>16}\n", "mix", "turns", "duplicate turns", "words", "words kept",
             "dev cloud turns");
  struct Mix {
    const char* name;
    Samples pcm;
  };
  std::optional<std::vector<echobench::Turn>> reference;
  for (const auto& [name, pcm] : {Mix{"no echo (headphones)", mixOf(headphones.far, headphones.mic)},
                                  Mix{"plain mix (as captured)", mixOf(room.far, room.mic)},
                                  Mix{"echo reduction on (fast start + speexdsp)", mixOf(room.far, asMixed(reduced.out))}}) {
    auto turns = echobench::transcribeTurns(pcm, pauseMs);
    if (!turns) {
      fmt::print("{:<42} pocketsphinx_continuous (with pocketsphinx-en-us) is needed for this row\n", name);
      continue;
    }
    if (!reference) reference = turns;
    std::size_t words = 0;
    for (const auto& t : *turns) words += t.size();
    auto cloudTurns = echobench::devcloudTurns(pcm, pauseMs);
    fmt::print("{:<42} {:>10} {:>16} {:>10} {:>12.2f} {:>16}\n", name, turns->size(), echobench::duplicateTurns(*turns),
               words, echobench::wordsKept(*reference, *turns), cloudTurns ? std::to_string(*cloudTurns) : "-");
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  auto total = static_cast<std::size_t>(seconds * kRate);
  auto far = loop(speak("en+f3",
                        "The onboarding took far too long for our team. We had to call support twice before anything "
                        "worked, and then the billing page broke again. Nobody could tell us why the invoices were "
                        "wrong for three months in a row, so we stopped trusting the numbers.",
                        -20),
                  total);
  // The researcher cuts in every 12 s for 2.5 s: double talk.
  std::vector<std::pair<double, double>> talk;
  for (double t = 8; t + 2.5 < seconds; t += 12) talk.push_back({t, t + 2.5});
  auto near = testsupport::onlyDuring(
      loop(speak("en+m3", "Could you say more about that? What happened right after the second call?", -20), total),
      talk);
  auto room = testsupport::record({.delayMs = 40, .echoDb = -10, .noiseDbfs = -70}, far, near);
  auto headphones = testsupport::record({.delayMs = 40, .echoDb = -200, .noiseDbfs = -70}, far, near);
  const double settled = 5;

  fmt::print("echo reduction on a synthetic room ({:.0f} s of speech: 40 ms, -10 dB echo, double talk {} x 2.5 s)\n",
             seconds, talk.size());
  fmt::print("{:<42} {:>10} {:>12} {:>14} {:>16} {:>10}\n", "microphone", "ERLE dB", "converge s", "near corr (DT)",
             "cpu s / audio h", "% core");
  auto print = [&](const char* name, const Figures& f, double cpu) {
    fmt::print("{:<42} {:>10.1f} {:>12} {:>14.3f} {:>16.2f} {:>10.3f}\n", name, f.erleDb,
               f.convergeS < 0 ? std::string("never") : fmt::format("{:.1f}", f.convergeS), f.nearCorr,
               cpu / seconds * 3600, cpu / seconds * 100);
  };
  Figures plain = measure(room, room.mic, talk, settled);
  print("plain mix (as captured)", plain, 0);
  auto listened = cancel(room.mic, room.far, false);
  print("echo reduction off (delay tracking only)", measure(room, listened.out, talk, settled), listened.cpu);
  auto reduced = cancel(room.mic, room.far, true);
  print("echo reduction on (fast start + speexdsp)", measure(room, reduced.out, talk, settled), reduced.cpu);
  auto longOnly = cancel(room.mic, room.far, true, false);
  print("echo reduction on (speexdsp alone)", measure(room, longOnly.out, talk, settled), longOnly.cpu);
  double webrtcCpu = 0;
  auto webrtc = echobench::webrtcCancel(room.mic, room.far, webrtcCpu);
  print("WebRTC AEC (comparison, not used)", measure(room, webrtc, talk, settled), webrtcCpu);
  auto quiet = cancel(headphones.mic, headphones.far, true);
  fmt::print("{:<42} {:>10} {:>12} {:>14.3f} {:>16.2f} {:>10.3f}\n", "echo reduction on, headphones (no echo)", "-",
             "-", testsupport::correlation(quiet.out, headphones.near, 0, total), quiet.cpu / seconds * 3600,
             quiet.cpu / seconds * 100);

  transcriptFigures();
  return 0;
}
