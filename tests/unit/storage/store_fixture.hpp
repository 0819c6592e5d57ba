// Test helpers for the store: a real database file in a private temp folder, a
// second raw connection (as the research worker would hold), and layout dumps.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "storage/store.hpp"
#include "temp_dir.hpp"

namespace storetest {

inline const core::Context& bg() {
  static core::Context ctx;
  return ctx;
}

// A raw connection to the same file with the store's settings, outside any store.
inline std::unique_ptr<storage::sqlite::Conn> rawConn(const std::string& path, int busyMs = 0) {
  auto c = storage::openConfiguredConn(path, busyMs);
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

inline void execOK(storage::sqlite::Conn& c, const std::string& sql) {
  auto st = c.execScript(sql);
  ASSERT_TRUE(st) << sql << ": " << st.error().message();
}

template <class T = int64_t>
T value(storage::sqlite::Conn& c, const std::string& sql) {
  auto v = c.queryValue<T>(sql);
  EXPECT_TRUE(v) << sql << ": " << v.error().message();
  return v ? *v : T{};
}

// Columns of every table as "name type notnull default pk", and index definitions.
struct Layout {
  std::map<std::string, std::vector<std::string>> tables;  // columns sorted by name
  std::map<std::string, std::string> indexes;               // name -> CREATE INDEX text
};

inline Layout layoutOf(storage::sqlite::Conn& c) {
  Layout l;
  std::vector<std::string> tables;
  (void)c.query("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
                [&](const storage::sqlite::Stmt& s) { tables.push_back(s.text(0)); });
  for (auto& t : tables) {
    auto& cols = l.tables[t];
    (void)c.query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)",
                  [&](const storage::sqlite::Stmt& s) {
                    cols.push_back(s.text(0) + " " + s.text(1) + " " + s.text(2) + " " +
                                   (s.isNull(3) ? "NULL" : s.text(3)) + " " + s.text(4));
                  },
                  t);
    std::sort(cols.begin(), cols.end());
  }
  (void)c.query("SELECT name, sql FROM sqlite_master WHERE type='index' AND sql IS NOT NULL",
                [&](const storage::sqlite::Stmt& s) { l.indexes[s.text(0)] = s.text(1); });
  return l;
}

// A store over a fresh file in its own temp folder.
class TempStore {
 public:
  explicit TempStore(storage::OpenOptions opts = {}) : path_(dir_.file("velmora.sqlite")) {
    auto s = storage::OpenSQLite(path_, opts);
    EXPECT_TRUE(s) << s.error().message();
    store_ = *s;
  }
  storage::SQLiteStore* operator->() const { return store_.get(); }
  storage::SQLiteStore& operator*() const { return *store_; }
  const storage::StorePtr& ptr() const { return store_; }
  const std::string& path() const { return path_; }
  const testsupport::TempDir& dir() const { return dir_; }

  // Runs fn on the store's connection and expects success.
  template <class F>
  auto exec(F&& fn) {
    auto r = store_->withConn(bg(), std::forward<F>(fn));
    EXPECT_TRUE(r) << r.error().message();
    using T = typename decltype(r)::value_type;
    if constexpr (!std::is_void_v<T>) return r ? std::move(*r) : T{};
  }
  template <class T = int64_t, class... A>
  T query(const std::string& sql, const A&... args) {
    return exec([&](storage::sqlite::Conn& c) { return c.queryValue<T>(sql, args...); });
  }

  // A project row; returns its id.
  int64_t project(const std::string& name = "Research", const std::string& pack = "[]") {
    return exec([&](storage::sqlite::Conn& c) -> core::Result<int64_t> {
      TRY(c.exec("INSERT INTO research_batches (name, question_pack_json) VALUES (?, ?)", name, pack));
      return c.lastInsertRowID();
    });
  }
  int64_t startCall(int64_t projectID = 0, const std::string& lang = "en") {
    if (projectID == 0) projectID = project();
    auto id = store_->StartCall(bg(), projectID, lang);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  // A batch row written directly, with a chosen id and time.
  struct Batch {
    std::string id, text, createdAt, speaker, role = "unknown", source = "diarization";
    std::optional<double> confidence;
  };
  void batch(int64_t callID, const Batch& b) {
    exec([&](storage::sqlite::Conn& c) {
      return c.exec("INSERT INTO batches (id, text, call_id, created_at, speaker_id, speaker_role, speaker_confidence, "
                    "speaker_source) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                    b.id, b.text, callID, b.createdAt,
                    b.speaker.empty() ? std::optional<std::string>() : std::optional<std::string>(b.speaker), b.role,
                    b.confidence, b.source);
    });
  }
  void sql(const std::string& statement) {
    exec([&](storage::sqlite::Conn& c) { return c.exec(statement); });
  }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  storage::StorePtr store_;
};

}  // namespace storetest
