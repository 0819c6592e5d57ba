// Errors as values: a cheap shared chain of messages with optional identity
// (sentinels compared through the whole chain) and an optional typed payload.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace core {

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string message);

  // A sentinel: an error whose identity is compared by `is`, wherever it sits in a chain.
  static Error sentinel(std::string message) { return Error(std::move(message)); }

  // An error carrying a typed payload, retrievable with `as<T>()` through any wrapping.
  template <class T>
  static Error withPayload(std::string message, T payload) {
    Error e(std::move(message));
    auto node = std::make_shared<Node>(*e.node_);
    node->payload = std::make_shared<const T>(std::move(payload));
    node->payloadType = &typeid(T);
    e.node_ = std::move(node);
    return e;
  }

  // "context: cause" with `cause` kept in the chain.
  static Error wrap(std::string_view context, const Error& cause);

  const std::string& message() const { return node_->message; }
  const char* what() const { return node_->message.c_str(); }

  // True when this error or one it wraps is `target` itself (same identity).
  bool is(const Error& target) const;

  // The first payload of type T along the chain, or null.
  template <class T>
  const T* as() const {
    for (const Node* n = node_.get(); n; n = n->cause.get())
      if (n->payloadType && *n->payloadType == typeid(T)) return static_cast<const T*>(n->payload.get());
    return nullptr;
  }

  // The directly wrapped error, if any.
  std::optional<Error> cause() const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const void> payload;
    const std::type_info* payloadType = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return fail(Error(std::move(message))); }

// fail with a {fmt}-formatted message.
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return fail(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline Error wrap(std::string_view context, const Error& cause) { return Error::wrap(context, cause); }


inline Status ok() { return {}; }

// Runs fn (returning void or a Status) and turns an exception it throws into the
// error "context: <exception text>" (just the text for an empty context). For calls
// into code we do not own (callbacks, receivers) on tasks whose owner waits for a
// result: an exception there would otherwise skip the cancellation that lets
// sibling tasks end.
template <class F>
Status callGuarded(std::string_view context, F&& fn) {
  auto failure = [&](std::string text) {
    Error e(std::move(text));
    return fail(context.empty() ? e : wrap(context, e));
  };
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      std::invoke(fn);
      return ok();
    } else {
      return std::invoke(fn);
    }
  } catch (const std::exception& e) {
    return failure(e.what());
  } catch (...) {
    return failure("unknown exception");
  }
}

namespace detail {
template <class T>
T takeValue(std::expected<T, Error>&& r) {
  return std::move(r).value();
}
inline void takeValue(std::expected<void, Error>&&) {}
}  // namespace detail

}  // namespace core

namespace errors {
inline bool is(const core::Error& err, const core::Error& target) { return err.is(target); }
template <class T>
const T* as(const core::Error& err) {
  return err.as<T>();
}
}  // namespace errors

template <>
struct fmt::formatter<core::Error> : fmt::formatter<std::string_view> {
  auto format(const core::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

// TRY(expr): evaluates a Result; returns its error from the enclosing function,
// otherwise yields the value. TRY_WRAP adds a "context: " prefix to the error.
#define TRY(expr)                                                              \
  ({                                                                           \
    auto _try_result = (expr);                                                 \
    if (!_try_result) return std::unexpected<::core::Error>(std::move(_try_result).error()); \
    ::core::detail::takeValue(std::move(_try_result));                         \
  })

#define TRY_WRAP(context, expr)                                                \
  ({                                                                           \
    auto _try_result = (expr);                                                 \
    if (!_try_result)                                                          \
      return std::unexpected<::core::Error>(::core::Error::wrap((context), _try_result.error())); \
    ::core::detail::takeValue(std::move(_try_result));                         \
  })
