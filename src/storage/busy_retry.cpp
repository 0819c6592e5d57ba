// Busy and full detection, and the retry of whole transactions that the research worker
// may contend with: 6 attempts, waits of 25, 50, 100, 200 and 400 ms.
#include <initializer_list>

#include "core/strings.hpp"
#include "storage/store.hpp"

namespace storage {

namespace {

bool anyMessageHas(const core::Error& err, std::initializer_list<std::string_view> texts) {
  for (std::optional<core::Error> e = err; e; e = e->cause()) {
    auto msg = core::toLower(e->message());
    for (auto t : texts)
      if (msg.find(t) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool isSQLiteBusy(const core::Error& err) {
  return anyMessageHas(err, {"database is locked", "table is locked", "sqlite_busy"});
}

bool isSQLiteFull(const core::Error& err) { return anyMessageHas(err, {"database or disk is full", "sqlite_full"}); }

Status retrySQLiteBusy(const Context& ctx, const std::function<Status()>& op, core::Clock& clock) {
  constexpr int kAttempts = 6;
  for (int attempt = 0;; attempt++) {
    if (auto err = ctx.err()) return core::fail(*err);
    auto st = op();
    if (st || !isSQLiteBusy(st.error()) || attempt == kAttempts - 1) return st;
    if (!clock.sleep(ctx, std::chrono::milliseconds(25) * (1 << attempt))) {
      return core::fail(ctx.err().value_or(core::ErrCanceled()));
    }
  }
}

}  // namespace storage
