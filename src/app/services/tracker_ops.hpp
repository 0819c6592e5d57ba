// How the tracker's, the projects' and the sync operations reach the store: reads
// that show empty results before any database exists, and changes whose failures
// are also reported to the interface as "<Operation>: <error>".
#pragma once

#include <functional>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "app/services/store_access.hpp"
#include "storage/store.hpp"

namespace app::tracker {

// Where an operation's store work runs and where its failures are reported.
struct Host {
  StoreAccess& store;
  std::function<void(std::string_view)> emitError;
};

// Runs fn(store) -> Result<T> through fromStoreForRead; no database gives T{}.
template <class T, class F>
Result<T> read(const Host& h, F&& fn) {
  return h.store.fromStoreForRead([&](storage::SQLiteStore& s) -> Result<T> { return fn(s); });
}

// Emits "<op>: <error>" to the interface and returns the error.
inline std::unexpected<core::Error> report(const Host& h, std::string_view op, const core::Error& e) {
  h.emitError(fmt::format("{}: {}", op, e.message()));
  return core::fail(e);
}
// A refusal before the store is touched, reported the same way.
inline std::unexpected<core::Error> refuse(const Host& h, std::string_view op, std::string message) {
  return report(h, op, core::Error(std::move(message)));
}

// Runs fn(store) -> Result<T> (or Status) through withStore; a failure is also reported.
template <class T, class F>
Result<T> change(const Host& h, std::string_view op, F&& fn) {
  if constexpr (std::is_void_v<T>) {
    auto st = h.store.withStore([&](storage::SQLiteStore& s) { return fn(s); });
    if (!st) return report(h, op, st.error());
    return core::ok();
  } else {
    auto out = h.store.fromStore([&](storage::SQLiteStore& s) -> Result<T> { return fn(s); });
    if (!out) return report(h, op, out.error());
    return out;
  }
}

}  // namespace app::tracker
