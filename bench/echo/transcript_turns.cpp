/*
 * Writes a mix to a temporary WAV file, hands it to an outside program and boils the answer down
 * to figures. One route groups the recogniser's timed words into turns; the other gets only a turn
 * count from a script. The two scoring functions run no program and work on the grouped words
 * alone.
 */
#include "transcript_turns.hpp"

#include <algorithm>
#include <set>
#include <sstream>

#include "audio/recorder.hpp"
#include "core/process.hpp"
#include "source_tree.hpp"
#include "temp_dir.hpp"

namespace echobench {

namespace {

constexpr double kRepeatedShare = 0.6;  // of a turn's trigrams, to count it as said twice
constexpr int kTurnsLookedBack = 2;

// Silence, sentence marks and noise words are no words; "word(2)" is the
// dictionary's second pronunciation of "word".
std::optional<std::string> spokenWord(const std::string& token) {
  if (token.empty() || token.front() == '<' || token.front() == '[' || token.starts_with("++")) return std::nullopt;
  return token.substr(0, token.find('('));
}

// A turn of fewer than three words gives an empty set, and a trigram said twice within the turn
// counts once.
std::set<std::string> trigrams(const Turn& t) {
  std::set<std::string> out;
  for (std::size_t i = 0; i + 2 < t.size(); ++i) out.insert(t[i] + ' ' + t[i + 1] + ' ' + t[i + 2]);
  return out;
}

std::string writeWav(const testsupport::TempDir& dir, const testsupport::Samples& mix) {
  std::string wav = audio::wavHeader(16000, static_cast<uint32_t>(mix.size() * 2));
  wav.append(reinterpret_cast<const char*>(mix.data()), mix.size() * 2);
  return dir.write("mix.wav", wav);
}

}  // namespace

std::optional<std::vector<Turn>> transcribeTurns(const testsupport::Samples& mix, int pauseMs) {
  testsupport::TempDir dir;
  auto path = writeWav(dir, mix);
  // With -time, each recognised word comes on a line of its own: word, start
  // and end in seconds, confidence.
  auto r = core::runCapture(core::Context(),
                            {"pocketsphinx_continuous", "-infile", path, "-time", "yes", "-logfn", "/dev/null"});
  if (!r || !r->status.success()) return std::nullopt;
  std::vector<Turn> turns;
  double lastEnd = -1e9;
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string token;
    double start = 0, end = 0, confidence = 0;
    if (!(fields >> token >> start >> end >> confidence)) continue;  // the whole-utterance line
    auto word = spokenWord(token);
    // Skipping a silence or noise mark leaves lastEnd alone, so the time it covers still counts
    // towards the pause.
    if (!word) continue;
    // With pauseMs 1000, a word ending at 1.2 s and the next starting at 2.5 s are 1300 ms apart,
    // which opens a new turn.
    if (turns.empty() || (start - lastEnd) * 1000 >= pauseMs) turns.emplace_back();
    turns.back().push_back(*word);
    lastEnd = end;
  }
  return turns;
}

std::optional<int> devcloudTurns(const testsupport::Samples& mix, int pauseMs) {
  testsupport::TempDir dir;
  auto script = testsupport::sourceFile("bench/echo/devcloud_turns.py");
  auto r = core::runCapture(core::Context(), {"/usr/bin/python3", script, writeWav(dir, mix), std::to_string(pauseMs)});
  if (!r || !r->status.success()) return std::nullopt;
  try {
    // stoi reads the leading number and ignores the newline after it; output without a number
    // throws and ends as no result.
    return std::stoi(r->out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int duplicateTurns(const std::vector<Turn>& turns) {
  int count = 0;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    auto mine = trigrams(turns[i]);
    if (mine.empty()) continue;
    std::set<std::string> before;
    for (std::size_t k = i >= kTurnsLookedBack ? i - kTurnsLookedBack : 0; k < i; ++k) before.merge(trigrams(turns[k]));
    std::size_t repeated = 0;
    for (const auto& g : mine) repeated += before.count(g);
    // Ten words with no trigram repeated make 8 trigrams and a threshold of 4.8, so 5 said before
    // count the turn and 4 do not.
    if (double(repeated) >= kRepeatedShare * double(mine.size())) ++count;
  }
  return count;
}

// The longest common subsequence of the two transcripts' words, over the
// reference's word count.
double wordsKept(const std::vector<Turn>& reference, const std::vector<Turn>& heard) {
  std::vector<std::string> a, b;
  for (const auto& t : reference) a.insert(a.end(), t.begin(), t.end());
  for (const auto& t : heard) b.insert(b.end(), t.begin(), t.end());
  std::vector<std::size_t> row(b.size() + 1, 0), prev(b.size() + 1, 0);
  for (const auto& w : a) {
    // Two rows are enough, as each cell needs only its left, upper and upper-left neighbours;
    // column 0 stays zero for the empty prefix.
    for (std::size_t j = 0; j < b.size(); ++j) row[j + 1] = w == b[j] ? prev[j] + 1 : std::max(row[j], prev[j + 1]);
    std::swap(row, prev);
  }
  // The last swap left the finished row in prev. Reference "a b c d" against heard "a c d" gives 3
  // / 4 = 0.75.
  return a.empty() ? 0 : double(prev[b.size()]) / double(a.size());
}

}  // namespace echobench
