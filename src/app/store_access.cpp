// How operations reach the database: the session's open store while a session
// runs, otherwise a short-lived store over the existing file (never created here).
#include "app/app.hpp"
#include "config/config.hpp"
#include "storage/store.hpp"

namespace app {

const core::Error& ErrNoDatabaseYet() {
  static const core::Error e = core::Error::sentinel("no database yet — start a session first");
  return e;
}

std::shared_ptr<storage::SQLiteStore> App::currentStore() {
  std::lock_guard lock(mu);
  return store;
}

void App::setStore(std::shared_ptr<storage::SQLiteStore> s) {
  std::lock_guard lock(mu);
  store = std::move(s);
}

Status App::withStore(const std::function<Status(storage::SQLiteStore&)>& fn) {
  if (auto s = currentStore()) return fn(*s);
  auto opened = storage::OpenExistingSQLite(config::LoadDBPath(), storage::OpenOptions{.clock = clock_});
  if (!opened) {
    if (errors::is(opened.error(), storage::ErrSQLiteNotExist())) return core::fail(ErrNoDatabaseYet());
    return core::fail(opened.error());
  }
  auto st = fn(**opened);
  (*opened)->Close();
  return st;
}

Status App::withStoreForRead(const std::function<Status(storage::SQLiteStore&)>& fn) {
  auto st = withStore(fn);
  if (!st && errors::is(st.error(), ErrNoDatabaseYet())) return core::ok();
  return st;
}

}  // namespace app
