// Mirroring the cloud into the local tables: folders become projects (adopting a
// local-only project of the same name), interviews become calls (matched by the
// call's live source id first), snapshot pages apply in one transaction each, and
// projects are tombstoned or linked to a new folder.
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/strings.hpp"
#include "storage/store.hpp"

namespace storage {

namespace {

// Lookups spell out the partial unique indexes' conditions so SQLite can use them.
constexpr const char* kFolderIDMatch =
    "core_folder_id = ? AND core_folder_id IS NOT NULL AND core_folder_id <> ''";

// An absent value and one of nothing but blanks both come out as nullopt, so later code has a
// single "no value" case to test.
std::optional<std::string> optionalTrimmed(const std::optional<std::string>& s) {
  return s ? trimmedOrNull(*s) : std::nullopt;
}

// The project columns a folder (and its pack) decide.
struct FolderValues {
  std::string id, name;
  // createdAt and updatedAt hold the cloud's own times; the row's local updated_at is bound
  // separately from the caller's now.
  std::optional<std::string> description, createdAt, updatedAt, deletedAt;
  // The two pack fields are left alone by folderValues; takePack has to fill them before the
  // values are written.
  std::string packJSON;
  int64_t packVersion = 0;
};

// Does no validation: a blank folder id comes out as an empty id, and both callers test for that
// before they touch a row.
FolderValues folderValues(const CoreFolder& f) {
  FolderValues v;
  v.id = core::trim(f.ID);
  v.name = core::trim(f.Name);
  // The fallback name also takes part in the name lookup of applyCoreFolderTx, where a nameless
  // live folder looks for a local project called "Untitled project".
  if (v.name.empty()) v.name = "Untitled project";
  v.description = optionalTrimmed(f.Description);
  // Cloud times are stored as the cloud wrote them.
  if (!core::trimView(f.CreatedAt).empty()) v.createdAt = f.CreatedAt;
  if (!core::trimView(f.UpdatedAt).empty()) v.updatedAt = f.UpdatedAt;
  // A blank deletion time counts as not deleted, the same reading as CoreFolder::deleted().
  v.deletedAt = optionalTrimmed(f.DeletedAt);
  return v;
}

// A project's row id together with its stored pack, so that the lookup that finds the project also
// supplies the pack takePack may have to carry over.
struct ProjectPack {
  int64_t id = 0;
  std::string json = "[]";
  int64_t version = 0;
};

// The condition is pasted into the SQL, so it must be fixed text from this code with exactly one
// placeholder, to which arg is bound. An empty optional means no row matched; an error means the
// query itself failed. Of several matches the lowest id is taken.
Result<std::optional<ProjectPack>> projectPackWhere(sqlite::Conn& c, std::string_view where, std::string_view arg) {
  std::optional<ProjectPack> found;
  TRY(c.query(fmt::format("SELECT id, COALESCE(question_pack_json, '[]'), COALESCE(question_pack_version, 0) "
                          "FROM research_batches WHERE {} ORDER BY id ASC LIMIT 1",
                          where),
              [&](const sqlite::Stmt& s) { found = ProjectPack{s.int64(0), s.text(1), s.int64(2)}; }, arg));
  return found;
}

// Sets every folder-decided column of a project; the cloud's name and deletion win.
Status updateProjectFromFolder(sqlite::Conn& c, int64_t projectID, const FolderValues& v, std::string_view now) {
  // An absent optional replaces the stored value too, so a folder that arrives without a deletion
  // time brings a tombstoned project back to life. The statement does not report a project id that
  // matches no row; both callers have read the row on the same connection just before.
  TRY(c.exec("UPDATE research_batches SET name = ?, core_folder_id = ?, core_description = ?, core_created_at = ?, "
            "core_updated_at = ?, deleted_at = ?, sync_state = 'synced', sync_error = NULL, question_pack_json = ?, "
            "question_pack_version = ?, updated_at = ? WHERE id = ?",
            v.name, v.id, v.description, v.createdAt, v.updatedAt, v.deletedAt, v.packJSON, v.packVersion, now,
            projectID));
  return core::ok();
}

// Settles which pack gets written: the one supplied, else the one the project already has, else an
// empty one. The update sets the pack columns unconditionally, so without the carry-over a folder
// arriving without a pack would wipe the stored questions. With version 3 stored and no pack
// supplied, version 3 is written back. Versions are not compared: a supplied version 2 replaces a
// stored 3.
void takePack(FolderValues& v, const CoreQuestionPack* pack, const std::optional<ProjectPack>& current) {
  if (pack) {
    v.packJSON = encodeQuestionsJSON(pack->Questions);
    v.packVersion = pack->Version;
  } else if (current) {
    v.packJSON = current->json;
    v.packVersion = current->version;
  } else {
    // packVersion keeps its initial 0 here.
    v.packJSON = "[]";
  }
}

// Finds or creates the project of a folder and returns its row id. It opens no transaction itself;
// the callers run it inside one so that the lookups and the write that depends on them belong
// together. A null pack means none was supplied, not that the questions were removed.
Result<int64_t> applyCoreFolderTx(sqlite::Conn& c, const CoreFolder& folder, const CoreQuestionPack* pack,
                                  std::string_view now) {
  auto v = folderValues(folder);
  if (v.id.empty()) return core::fail("core folder id is required");
  // The lookup does not exclude tombstoned projects, so a folder deleted earlier is updated in
  // place instead of getting a second row.
  auto match = projectPackWhere(c, kFolderIDMatch, v.id);
  if (!match) return core::fail(core::wrap(fmt::format("lookup core folder {}", v.id), match.error()));
  // Adoption by name is for live folders only. Otherwise the deletion of a cloud folder would
  // tombstone an unrelated local project that happens to share its name; such a folder is inserted
  // as an already deleted row instead.
  if (!*match && !v.deletedAt) {
    // The oldest live local-only project of exactly this name becomes the folder's.
    match = projectPackWhere(
        c, "COALESCE(core_folder_id, '') = '' AND COALESCE(deleted_at, '') = '' AND name = ?", v.name);
    if (!match) return core::fail(core::wrap(fmt::format("lookup local folder {}", core::quote(v.name)), match.error()));
  }
  // Has to follow both lookups, because an adopted project's stored pack must survive just like
  // that of a project matched by id.
  takePack(v, pack, *match);
  if (*match) {
    auto st = updateProjectFromFolder(c, (*match)->id, v, now);
    if (!st) return core::fail(core::wrap(fmt::format("update core folder {}", v.id), st.error()));
    return (*match)->id;
  }
  // created_at takes the cloud's creation time when there is one, while updated_at is the local
  // time of this write.
  auto ins = c.exec(
      "INSERT INTO research_batches (name, core_folder_id, core_description, core_created_at, core_updated_at, "
      "deleted_at, sync_state, sync_error, question_pack_json, question_pack_version, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, 'synced', NULL, ?, ?, ?, ?)",
      v.name, v.id, v.description, v.createdAt, v.updatedAt, v.deletedAt, v.packJSON, v.packVersion,
      v.createdAt.value_or(std::string(now)), now);
  if (!ins) return core::fail(core::wrap(fmt::format("insert core folder {}", v.id), ins.error()));
  return c.lastInsertRowID();
}

// The SQL must select one integer column and hold one placeholder. The outer Result carries a
// failed query, the inner optional a missing row.
Result<std::optional<int64_t>> idWhere(sqlite::Conn& c, const char* sql, std::string_view arg) {
  return c.queryOptional<int64_t>(sql, arg);
}

// Resolves the project, then the call, then updates or inserts. Like applyCoreFolderTx it relies
// on the caller's transaction.
Status applyCoreInterviewTx(sqlite::Conn& c, const CoreInterview& in, std::string_view now) {
  auto id = core::trim(in.ID);
  if (id.empty()) return core::fail("core interview id is required");
  std::optional<int64_t> project;
  // An interview without a folder, or with one that has no project here, is still stored; its
  // project simply stays empty.
  if (auto folder = optionalTrimmed(in.FolderID)) {
    auto found = idWhere(c, "SELECT id FROM research_batches WHERE core_folder_id = ? AND core_folder_id IS NOT NULL "
                            "AND core_folder_id <> ''",
                         *folder);
    if (!found) return core::fail(core::wrap("lookup interview folder", found.error()));
    project = *found;
  }
  auto source = optionalTrimmed(in.LiveSourceID);
  std::optional<int64_t> call;
  // A call can carry a live source id before it carries an interview id: EnsureLiveSourceID stores
  // the first, MarkCallCoreLinked the second. Matching by source id first finds such a call, where
  // a lookup by interview id alone would miss it and insert a duplicate.
  if (source) {
    auto found = idWhere(c, "SELECT id FROM calls WHERE live_source_id = ? AND live_source_id IS NOT NULL "
                            "AND live_source_id <> ''",
                         *source);
    if (!found) return core::fail(core::wrap("lookup call by live_source_id", found.error()));
    call = *found;
  }
  // Covers interviews without a source id and those whose source id no call here has. It also lets
  // the same page be applied again without adding a second row.
  if (!call) {
    auto found = idWhere(c, "SELECT id FROM calls WHERE core_interview_id = ? AND core_interview_id IS NOT NULL "
                            "AND core_interview_id <> ''",
                         id);
    if (!found) return core::fail(core::wrap("lookup call by core_interview_id", found.error()));
    call = *found;
  }
  auto title = core::trim(in.Title);
  auto webURL = trimmedOrNull(in.WebURL);
  // The interview id and web address are overwritten, the other cloud values only fill gaps: a
  // call in project 4 stays there even if the interview's folder maps to project 7, and a call
  // without a project moves into 7.
  if (call) {
    // What the call already has (its identity, project and name) is kept.
    auto st = c.exec(
        "UPDATE calls SET core_interview_id = ?, core_web_url = ?, "
        "live_source_id = CASE WHEN COALESCE(live_source_id, '') <> '' THEN live_source_id ELSE ? END, "
        "research_batch_id = COALESCE(research_batch_id, ?), "
        "name = CASE WHEN COALESCE(name, '') <> '' THEN name ELSE ? END, "
        "sync_state = 'synced', sync_error = NULL, updated_at = ? WHERE id = ?",
        id, webURL, source, project, title, now, *call);
    if (!st) return core::fail(core::wrap(fmt::format("update core interview {}", id), st.error()));
    return core::ok();
  }
  // The interview's created and updated times stand in for the start and end of the call; a blank
  // one becomes the time of this write.
  auto started = trimmedOrNull(in.CreatedAt) ? in.CreatedAt : std::string(now);
  auto ended = trimmedOrNull(in.UpdatedAt) ? in.UpdatedAt : std::string(now);
  // The new row is a finished call with an empty transcript and state 'synced', so
  // ListUnsyncedLocalCalls does not offer it for upload.
  auto st = c.exec(
      "INSERT INTO calls (research_batch_id, name, status, recording_only, schema_version, profile_json, transcript, "
      "live_source_id, core_interview_id, core_web_url, sync_state, started_at, ended_at, updated_at) "
      "VALUES (?, ?, 'ended', 1, 1, '{}', '', ?, ?, ?, 'synced', ?, ?, ?)",
      project, title, source, id, webURL, started, ended, now);
  if (!st) return core::fail(core::wrap(fmt::format("insert core interview {}", id), st.error()));
  return core::ok();
}

// Final page: every live cloud-backed project whose folder no page of this pull named.
Status tombstoneUnseenFoldersTx(sqlite::Conn& c, const std::unordered_set<std::string>& seen, std::string_view now) {
  std::vector<int64_t> missing;
  // Projects without a folder id are left out, since the cloud never knew them, and so are those
  // already tombstoned, which keep their first deletion time.
  auto st = c.query(
      "SELECT id, core_folder_id FROM research_batches WHERE core_folder_id IS NOT NULL AND core_folder_id <> '' "
      "AND COALESCE(deleted_at, '') = ''",
      [&](const sqlite::Stmt& s) {
        // The comparison is exact. It works because folderValues stores folder ids trimmed and the
        // seen set has to hold them in the same form.
        if (!seen.contains(s.text(1))) missing.push_back(s.int64(0));
      });
  if (!st) return core::fail(core::wrap("list local core folders", st.error()));
  // The updates wait until the listing has finished, so that the rows being read are not changed
  // under the running query.
  for (int64_t id : missing) {
    auto n = c.exec("UPDATE research_batches SET deleted_at = ?, sync_state = 'synced', sync_error = NULL, "
                    "updated_at = ? WHERE id = ?",
                    now, now, id);
    if (!n) return core::fail(core::wrap(fmt::format("tombstone missing core folder {}", id), n.error()));
  }
  return core::ok();
}

}  // namespace

bool CoreFolder::deleted() const { return DeletedAt && !core::trimView(*DeletedAt).empty(); }

Result<ResearchBatchSummary> SQLiteStore::ApplyCoreFolder(const Context& ctx, const CoreFolder& folder,
                                                          const std::optional<CoreQuestionPack>& pack) {
  // Checked before a transaction is opened; the trimmed id is also what the final read looks for,
  // since that is the form stored.
  auto id = core::trim(folder.ID);
  if (id.empty()) return core::fail("core folder id is required");
  TRY(retrySQLiteBusy(
      ctx,
      [&] {
        return inTx(ctx, "begin apply core folder", "commit apply core folder", [&](sqlite::Conn& c) -> Status {
          TRY(applyCoreFolderTx(c, folder, pack ? &*pack : nullptr, now()));
          return core::ok();
        });
      },
      clock()));
  // Read after the commit. The lookup includes deleted projects, so applying a deletion also
  // returns a summary.
  return GetResearchBatchByCoreFolderID(ctx, id);
}

Status SQLiteStore::ApplyLiveSyncPage(const Context& ctx, const LiveSyncPage& page) {
  std::unordered_map<std::string, const CoreQuestionPack*> packs;
  for (auto& p : page.QuestionPacks) packs[core::trim(p.FolderID)] = &p;  // the later pack of a folder counts
  std::unordered_set<std::string> seen;
  // Ids from earlier pages are taken as given, so the caller must pass them already trimmed; this
  // page's own ids are trimmed and added below.
  for (auto& id : page.SeenFolderIDs)
    if (!id.empty()) seen.insert(id);
  for (auto* list : {&page.ActiveFolders, &page.DeletedFolders})
    for (auto& f : *list) seen.insert(core::trim(f.ID));

  // The whole unit may run again when the database is busy. It changes nothing outside the
  // connection, and the pack map and seen set are built beforehand, so a repeat starts from the
  // same input.
  auto unit = [&](sqlite::Conn& c) -> Status {
    auto now = this->now();
    // A folder present in both lists ends up with the values from the deleted list, which is
    // applied last.
    for (auto* list : {&page.ActiveFolders, &page.DeletedFolders}) {
      for (auto& f : *list) {
        auto pack = packs.find(core::trim(f.ID));
        TRY(applyCoreFolderTx(c, f, pack == packs.end() ? nullptr : pack->second, now));
      }
    }
    // Interviews follow the folders so that the folder lookup finds projects created by this very
    // page.
    for (auto& in : page.Interviews) TRY(applyCoreInterviewTx(c, in, now));
    // Before the last page the seen set is incomplete, and folders still to come would be
    // tombstoned.
    if (page.FinalPage) TRY(tombstoneUnseenFoldersTx(c, seen, now));
    // Progress is written in the same transaction as the data, so the stored offset cannot run
    // ahead of what was applied. A page at offset 50 with 25 interviews records 75.
    return writeLiveSyncProgressTx(c,
                                   LiveSyncProgress{.status = page.FinalPage ? "ok" : "syncing",
                                                    .offset = page.Offset + static_cast<int64_t>(page.Interviews.size()),
                                                    .total = page.TotalInterviews,
                                                    .success = page.FinalPage},
                                   now);
  };
  return retrySQLiteBusy(
      ctx, [&] { return inTx(ctx, "begin live-sync page", "commit live-sync page", unit); }, clock());
}

Status SQLiteStore::TombstoneResearchBatch(const Context& ctx, int64_t projectID, std::string_view deletedAt) {
  if (projectID <= 0) return core::fail("research batch id is required");
  return retrySQLiteBusy(
      ctx,
      [&] {
        return inTx(ctx, "begin tombstone research batch", "commit tombstone research batch",
                    [&](sqlite::Conn& c) -> Status {
                      // Runs inside the transaction and before the update, so a project with a
                      // running call is refused before its row changes.
                      TRY(rejectActiveCallsTx(c, projectID));
                      auto now = this->now();
                      // A blank deletion time means now.
                      auto at = trimmedOrNull(deletedAt).value_or(now);
                      auto n = c.exec("UPDATE research_batches SET deleted_at = ?, sync_state = 'synced', "
                                      "sync_error = NULL, updated_at = ? WHERE id = ?",
                                      at, now, projectID);
                      if (!n) return core::fail(core::wrap("tombstone research batch", n.error()));
                      // No row changed means there is no such project; the error returned here
                      // keeps the caller from taking it for a success.
                      if (*n == 0) return core::failf("research batch {} not found", projectID);
                      return core::ok();
                    });
      },
      clock());
}

Result<ResearchBatchSummary> SQLiteStore::LinkLocalBatchToCoreFolder(const Context& ctx, int64_t projectID,
                                                                     const CoreFolder& folder,
                                                                     const std::optional<CoreQuestionPack>& pack) {
  if (projectID < 1) return core::fail("research batch id is required");
  auto v = folderValues(folder);
  if (v.id.empty()) return core::fail("core folder id is required");
  // Filled inside the unit, which itself can only return a Status. A retry overwrites it.
  ResearchBatchSummary out;
  auto unit = [&](sqlite::Conn& c) -> Status {
    std::optional<ProjectPack> current;
    std::string linked;
    TRY(c.query("SELECT id, COALESCE(question_pack_json, '[]'), COALESCE(question_pack_version, 0), "
                "COALESCE(core_folder_id, '') FROM research_batches WHERE id = ?",
                [&](const sqlite::Stmt& s) {
                  current = ProjectPack{s.int64(0), s.text(1), s.int64(2)};
                  linked = s.text(3);
                },
                projectID));
    if (!current) return core::failf("research batch {} not found", projectID);
    // Linking again to the same folder is allowed and refreshes the project; only a different
    // folder is refused.
    if (!linked.empty() && linked != v.id)
      return core::failf("research batch {} is already linked to a Core folder", projectID);
    // One folder may belong to one project only. The project itself is excluded from the search,
    // or linking it again would collide with its own row.
    auto other = c.queryOptional<int64_t>(
        fmt::format("SELECT id FROM research_batches WHERE {} AND id <> ?", kFolderIDMatch), v.id, projectID);
    if (!other) return core::fail(other.error());
    if (*other) return core::fail("a project with this name is already synced; rename this project first");
    // Without a supplied pack the project keeps its own questions and version.
    takePack(v, pack ? &*pack : nullptr, current);
    auto st = updateProjectFromFolder(c, projectID, v, now());
    if (!st) return core::fail(core::wrap("link local batch to core folder", st.error()));
    // Read on the transaction's connection, so the summary already shows the link just written.
    out = TRY(researchBatchSummaryTx(c, projectID));
    return core::ok();
  };
  TRY(retrySQLiteBusy(
      ctx, [&] { return inTx(ctx, "begin link core folder", "commit link core folder", unit); }, clock()));
  return out;
}

}  // namespace storage
