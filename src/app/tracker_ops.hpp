// How the tracker's and the ladder's operations reach the store: reads that show
// empty results before any database exists, and changes whose failures are also
// reported to the interface as "<Operation>: <error>".
#pragma once

#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "app/app.hpp"
#include "storage/store.hpp"

namespace app::tracker {

// Runs fn(store) -> Result<T> through withStoreForRead; no database gives T{}.
template <class T, class F>
Result<T> read(App& app, F&& fn) {
  T out{};
  TRY(app.withStoreForRead([&](storage::SQLiteStore& s) -> Status {
    out = TRY(fn(s));
    return core::ok();
  }));
  return out;
}

// Emits "<op>: <error>" to the interface and returns the error.
inline std::unexpected<core::Error> report(App& app, std::string_view op, const core::Error& e) {
  app.emitError(fmt::format("{}: {}", op, e.message()));
  return core::fail(e);
}
// A refusal before the store is touched, reported the same way.
inline std::unexpected<core::Error> refuse(App& app, std::string_view op, std::string message) {
  return report(app, op, core::Error(std::move(message)));
}

// Runs fn(store) -> Result<T> (or Status) through withStore; a failure is also reported.
template <class T, class F>
Result<T> change(App& app, std::string_view op, F&& fn) {
  if constexpr (std::is_void_v<T>) {
    auto st = app.withStore([&](storage::SQLiteStore& s) { return fn(s); });
    if (!st) return report(app, op, st.error());
    return core::ok();
  } else {
    T out{};
    auto st = app.withStore([&](storage::SQLiteStore& s) -> Status {
      out = TRY(fn(s));
      return core::ok();
    });
    if (!st) return report(app, op, st.error());
    return out;
  }
}

}  // namespace app::tracker
