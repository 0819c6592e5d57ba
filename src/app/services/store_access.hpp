// How operations reach the database: the running session's open store while a
// session runs (for the screens' reads, its read-only store, which the writers'
// locks never hold up), otherwise a short-lived store over the existing file (never
// created here), plus the background pass that indexes a database's older lines
// for search. Shared by every service that reads or writes the database.
//
// Lock: `indexedMu_` guards the set of indexed files only; the session's store is
// asked of its owner through `sessionStore_`, which takes no lock of this class.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace storage {
class SQLiteStore;
}

namespace app {

class Background;

using core::Result;
using core::Status;

// "no database yet — start a session first": a store operation before any database exists.
const core::Error& ErrNoDatabaseYet();

class StoreAccess {
 public:
  using SessionStore = std::function<std::shared_ptr<storage::SQLiteStore>()>;
  StoreAccess(core::Clock& clock, Background& background, SessionStore sessionStore, SessionStore sessionReadStore)
      : clock_(clock),
        background_(background),
        sessionStore_(std::move(sessionStore)),
        sessionReadStore_(std::move(sessionReadStore)) {}

  // Runs fn on the session's store, or else on a short-lived store over the existing
  // database file; ErrNoDatabaseYet when there is no such file.
  Status withStore(const std::function<Status(storage::SQLiteStore&)>& fn);
  // As withStore for reads the interface makes before the first session: without a
  // database file fn does not run and the result is success (the caller's empty value).
  Status withStoreForRead(const std::function<Status(storage::SQLiteStore&)>& fn);
  // As withStoreForRead for a read the screens make while an interview may be running:
  // fn runs on the session's read-only store (it must not write), else as withStoreForRead.
  Status withReadOnlyStore(const std::function<Status(storage::SQLiteStore&)>& fn);
  // Runs the database at the configured path, created when missing, through fn.
  Status withCreatedStore(const std::function<Status(storage::SQLiteStore&)>& fn);
  // The database at the configured path, created when missing, for the caller to close.
  Result<std::shared_ptr<storage::SQLiteStore>> openCreated();

  // One value read or written through withStore: fn(store) returns a Result<T>.
  template <class F>
  auto fromStore(F&& fn) -> decltype(fn(std::declval<storage::SQLiteStore&>())) {
    decltype(fn(std::declval<storage::SQLiteStore&>())) out = core::fail("store not reached");
    auto st = withStore([&](storage::SQLiteStore& s) -> Status {
      out = fn(s);
      return core::ok();
    });
    if (!st) return core::fail(st.error());
    return out;
  }
  // As fromStore for reads made before the first session: without a database file
  // the result is the value type's empty value.
  template <class F>
  auto fromStoreForRead(F&& fn) -> decltype(fn(std::declval<storage::SQLiteStore&>())) {
    auto out = fromStore(std::forward<F>(fn));
    if (!out && errors::is(out.error(), ErrNoDatabaseYet())) return typename decltype(out)::value_type{};
    return out;
  }
  // One value read through withReadOnlyStore.
  template <class F>
  auto fromReadOnlyStore(F&& fn) -> decltype(fn(std::declval<storage::SQLiteStore&>())) {
    using R = decltype(fn(std::declval<storage::SQLiteStore&>()));
    R out = typename R::value_type{};
    auto st = withReadOnlyStore([&](storage::SQLiteStore& s) -> Status {
      out = fn(s);
      return core::ok();
    });
    if (!st) return core::fail(st.error());
    return out;
  }

  // Starts indexing, in the background, the lines the configured database stored
  // before it had a search index; once per database file and process.
  void ensureSearchIndex();

 private:
  core::Clock& clock_;
  Background& background_;
  SessionStore sessionStore_;
  SessionStore sessionReadStore_;
  std::mutex indexedMu_;
  std::set<std::string> indexedPaths_;  // guarded by indexedMu_
};

}  // namespace app
