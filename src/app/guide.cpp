// The interview guide of a project and of its calls: reading and saving through
// the cloud folder, the snapshot taken when a call starts (refreshed from the
// cloud in the background), cursor moves, and the notes text of an upload.
#include <sstream>

#include <fmt/format.h>

#include "app/app.hpp"
#include "core/strings.hpp"
#include "logging/logger.hpp"
#include "storage/store.hpp"
#include "velmora/client.hpp"

namespace app {

namespace {

// Bounds a guide read or save whose caller waits for the answer; the snapshot's fetch runs in the
// background and gets the shorter limit below.
constexpr auto kProjectCallTimeout = std::chrono::seconds(20);
constexpr auto kSnapshotFetchTimeout = std::chrono::seconds(3);

}  // namespace

std::string scaleCallGuide(std::string_view text, int minutes) {
  auto scaled = storage::ScaleGuideJSON(text, minutes);
  // An empty result counts as a failed rescale, so a guide with text is never replaced by nothing.
  if (!scaled || scaled->empty()) return std::string(text);
  return *scaled;
}

std::string formatStarQuotes(const std::vector<storage::Evidence>& evidence) {
  std::vector<std::string> lines;
  for (const auto& e : evidence) {
    if (!e.Saved) continue;
    // Reading word by word turns line breaks inside a quote into single spaces, which keeps each
    // quote on one list line: "  we\n tried " becomes "- we tried".
    std::istringstream words(e.Quote);
    std::string word, quote;
    while (words >> word) quote += (quote.empty() ? "" : " ") + word;
    if (!quote.empty()) lines.push_back("- " + quote);
  }
  if (lines.empty()) return "";
  // The heading ends with a line break and each item starts with one; that makes the empty line
  // between them and leaves none at the end, as joinGuideNotes adds its own.
  std::string out = "## Star quotes\n";
  for (const auto& l : lines) out += "\n" + l;
  return out;
}

std::string formatMarks(const std::vector<storage::CallMark>& marks) {
  if (marks.empty()) return "";
  std::string out = "## Marked moments\n";
  for (const auto& m : marks)
    out += fmt::format("\n- [{}] {}", storage::formatLineOffset(m.OffsetMs),
                       core::trim(m.Note).empty() ? "Marked moment" : core::trim(m.Note));
  return out;
}

std::string joinGuideNotes(std::string_view a, std::string_view b) {
  auto x = core::trim(a), y = core::trim(b);
  if (x.empty()) return y;
  if (y.empty()) return x;
  return x + "\n\n" + y;
}

// An unlinked project is an error here: GetProjectGuide takes it as a reason to use the cache,
// while SaveProjectGuide hands it to its caller.
Result<std::string> App::projectFolderID(int64_t projectID) {
  auto project = TRY(fromStore([&](storage::SQLiteStore& s) { return s.GetResearchBatch(ctx(), projectID); }));
  auto folder = core::trim(project.CoreFolderID);
  if (folder.empty()) return core::fail("this project is not linked yet");
  return folder;
}

Result<std::string> App::cachedProjectGuide(int64_t projectID) {
  return fromStore([&](storage::SQLiteStore& s) { return s.GetResearchBatchGuide(ctx(), projectID); });
}

// A failed write is only logged, because the callers already hold the guide and can go on without
// the cache.
void App::cacheProjectGuide(int64_t projectID, std::string_view guide) {
  auto st = withStore([&](storage::SQLiteStore& s) { return s.SetResearchBatchGuide(ctx(), projectID, guide); });
  if (!st) logging::Component("app").warn("guide cache failed", {{"batch_id", projectID}, {"err", st.error()}});
}

Result<std::string> App::GetProjectGuide(int64_t projectID) {
  // The cloud holds a linked project's guide; the cache answers offline and for local projects.
  if (auto folder = projectFolderID(projectID)) {
    if (auto client = velmoraAPI()) {
      auto [fetchCtx, cancel] = core::withTimeout(ctx(), kProjectCallTimeout);
      auto fetched = (*client)->GetFolderGuide(fetchCtx, *folder);
      // Three things must hold: the request succeeded, the folder has a guide, and the guide has
      // text. Otherwise control falls through to the cache, which a blank cloud guide therefore
      // never overwrites.
      if (fetched && *fetched && !core::trimView(**fetched).empty()) {
        auto guide = core::trim(**fetched);
        cacheProjectGuide(projectID, guide);
        return guide;
      }
    }
  }
  return cachedProjectGuide(projectID);
}

Result<std::string> App::SaveProjectGuide(int64_t projectID, std::string_view guideJSON) {
  auto folder = TRY(projectFolderID(projectID));
  auto client = TRY(velmoraAPI());
  auto [saveCtx, cancel] = core::withTimeout(ctx(), kProjectCallTimeout);
  auto saved = TRY(client->SaveFolderGuide(saveCtx, folder, guideJSON));
  // The cache takes the text the cloud returned, not guideJSON, and only after the save succeeded,
  // so a failed save leaves the cached guide as it was.
  cacheProjectGuide(projectID, saved);
  return saved;
}

Result<storage::GuideCursor> App::MoveCallGuide(int64_t callID, int step) {
  return fromStore([&](storage::SQLiteStore& s) { return s.MoveCallGuide(ctx(), callID, step); });
}

// Returns nothing and only logs failures, so a missing guide does not stop the call. The
// background part captures plain values and gets its store through withStore, because the `store`
// reference belongs to the caller and may not last until the task runs.
void App::snapshotGuide(storage::SQLiteStore& store, int64_t projectID, int64_t callID, int minutes) {
  auto log = logging::Component("session");
  auto cache = store.GetResearchBatchGuide(ctx(), projectID);
  if (!cache) return log.warn("guide snapshot skipped", {{"batch_id", projectID}, {"err", cache.error()}});
  // Kept for the background task, which needs to know whether the cache had text when the call
  // started.
  bool usedCache = !cache->empty();
  if (usedCache) {
    if (auto st = store.SetCallGuide(ctx(), callID, scaleCallGuide(*cache, minutes)); !st)
      log.warn("guide snapshot save failed", {{"call_id", callID}, {"err", st.error()}});
  }
  auto project = store.GetResearchBatchSummary(ctx(), projectID);
  if (!project) return log.warn("guide snapshot skipped", {{"batch_id", projectID}, {"err", project.error()}});
  if (!project->IsCoreBacked()) return;

  // The call starts at once with the cached guide; the cloud's newer version follows within seconds.
  goBackground([this, folder = core::trim(project->CoreFolderID), cached = *cache, usedCache, projectID, callID,
                minutes](const core::Context& bg) {
    auto log = logging::Component("session");
    auto client = velmoraAPI();
    if (!client) {
      // A call that got the cached guide can do without the cloud, so only a call left with no
      // guide is worth a warning.
      if (!usedCache) log.warn("guide snapshot offline", {{"batch_id", projectID}, {"err", client.error()}});
      return;
    }
    auto [fetchCtx, cancel] = core::withTimeout(bg, kSnapshotFetchTimeout);
    auto fetched = (*client)->GetFolderGuide(fetchCtx, folder);
    if (!fetched) return log.warn("guide fetch failed", {{"folder_id", folder}, {"err", fetched.error()}});
    auto guide = core::trim(fetched->value_or(""));
    // Both sides are unscaled text. An equal guide would scale to the same snapshot, so nothing is
    // written.
    if (guide.empty() || guide == cached) return;
    // The cache keeps the unscaled guide and only the call gets the scaled one. Caching the scaled
    // text would make a 30-minute call the starting point for scaling a later 60-minute one.
    cacheProjectGuide(projectID, guide);
    auto scaled = scaleCallGuide(guide, minutes);
    auto st = withStore([&](storage::SQLiteStore& s) {
      return usedCache ? s.UpdateCallGuideJSON(ctx(), callID, scaled) : s.SetCallGuide(ctx(), callID, scaled);
    });
    if (!st) log.warn("guide snapshot save failed", {{"call_id", callID}, {"err", st.error()}});
  });
}

}  // namespace app
