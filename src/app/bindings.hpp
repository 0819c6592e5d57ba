// The catalogue of exported operations: operation name → handler over the JSON
// argument array, answering the result as JSON text or an error text. Both
// shells and the tests reach the application only through this table.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"

namespace app {

class App;

// The outcome of one call. Shells map the kinds to their wire form (browser
// mode: 200 result, 200 error, 400, 404).
struct CallResult {
  enum class Kind { Ok, Failed, BadArguments, UnknownOperation };
  Kind kind = Kind::Ok;
  std::string json;   // Ok: the result as JSON text ("null" when there is none)
  std::string error;  // otherwise: the text shown to the user

  bool ok() const { return kind == Kind::Ok; }
  static CallResult value(std::string json) { return {Kind::Ok, std::move(json), {}}; }
  static CallResult failure(Kind kind, std::string error) { return {kind, {}, std::move(error)}; }
};

// Bounds on what one call may carry, checked before the operation runs.
inline constexpr std::size_t kMaxTextArgument = 64 * 1024;            // names, ids, actions, notes, profiles
inline constexpr std::size_t kMaxDocumentArgument = 4 * 1024 * 1024;  // a whole guide or question pack
// Values in one argument array: its document takes several times the memory of its text.
inline constexpr std::size_t kMaxArgumentValues = 64 * 1024;

struct ArgLimits {
  std::size_t maxText = kMaxTextArgument;  // bytes of each text argument
};
// For operations whose text argument is a whole document.
inline constexpr ArgLimits kDocumentArgs{.maxText = kMaxDocumentArgument};

class Bindings {
 public:
  using Handler = std::function<CallResult(const core::Json& args)>;

  explicit Bindings(App& app) : app_(&app) {}

  // Registers an App method; its arguments are decoded from the JSON array and
  // its result (Result<T>, Status, plain T or void) is serialised with to_json.
  // A text argument longer than limits.maxText is refused as a bad argument.
  template <class R, class... A>
  void add(std::string_view name, R (App::*method)(A...), ArgLimits limits = {});
  template <class R, class... A>
  void add(std::string_view name, R (App::*method)(A...) const, ArgLimits limits = {});
  // An operation of the catalogue that is not built yet: "<name> is not available yet".
  void unavailable(std::string_view name);
  // A hand-written handler (tests, shell-internal operations).
  void addHandler(std::string_view name, Handler handler);

  // Runs `op` on the calling thread. Never throws.
  CallResult call(std::string_view op, const core::Json& args) const;
  // As call, with the argument array as JSON text; an empty body means no arguments.
  // Text nested too deep or holding more than kMaxArgumentValues values is refused unparsed.
  CallResult callText(std::string_view op, std::string_view argsJson) const;

  bool has(std::string_view op) const;
  std::vector<std::string> names() const;

 private:
  App* app_;
  std::map<std::string, Handler, std::less<>> handlers_;
};

// The table of every exported operation of `app`.
Bindings makeBindings(App& app);

}  // namespace app
