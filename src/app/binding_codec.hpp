// How an operation's typed arguments are decoded from the JSON argument array
// and how its result is serialised. Included only by bindings.cpp and its tests,
// so the full JSON header stays out of everything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/bindings.hpp"
#include "core/error.hpp"
#include "core/json_fwd.hpp"

namespace app::binding {

// An argument that does not decode; caught by the handler, never leaves it.
struct BadArgument {
  std::string message;
};

[[noreturn]] void badArgument(std::size_t index, std::string_view expected, const core::Json& got);

// JSON text of a result; invalid UTF-8 in strings is replaced rather than failing the call.
std::string dumpJson(const core::Json& j);

// What a parameter is decoded into: views are backed by an owned string.
template <class T>
struct Stored {
  using type = std::remove_cvref_t<T>;
};
template <>
struct Stored<std::string_view> {
  using type = std::string;
};
template <class T>
using StoredT = typename Stored<T>::type;

[[noreturn]] void textTooLong(std::size_t index, std::size_t limit);

template <class T>
T decodeArg(const core::Json& j, std::size_t index, const ArgLimits& limits) {
  if constexpr (std::is_same_v<T, core::Json>) {
    return j;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) badArgument(index, "a boolean", j);
    return j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    // Only exact integers in range: a silently truncated id would address another record.
    if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
    } else if (j.is_number_integer()) {
      auto v = j.get<std::int64_t>();
      if (std::in_range<T>(v)) return static_cast<T>(v);
    } else {
      badArgument(index, "an integer", j);
    }
    badArgument(index, "an integer in range", j);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) badArgument(index, "a number", j);
    return j.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) badArgument(index, "a string", j);
    const auto& text = j.get_ref<const std::string&>();
    if (text.size() > limits.maxText) textTooLong(index, limits.maxText);
    return text;
  } else {
    try {
      return j.get<T>();
    } catch (const core::Json::exception& e) {
      throw BadArgument{"argument " + std::to_string(index + 1) + ": " + e.what()};
    }
  }
}

template <class T>
struct IsExpected : std::false_type {};
template <class T>
struct IsExpected<std::expected<T, core::Error>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
std::string toJsonText(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return value ? toJsonText(*value) : std::string("null");
  } else {
    core::Json j = value;
    return dumpJson(j);
  }
}

template <class R>
CallResult resultOf(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (IsExpected<T>::value) {
    if (!r) return CallResult::failure(CallResult::Kind::Failed, r.error().message());
    if constexpr (std::is_void_v<typename T::value_type>) return CallResult::value("null");
    else return CallResult::value(toJsonText(*r));
  } else {
    return CallResult::value(toJsonText(r));
  }
}

template <class... A, std::size_t... I>
std::tuple<StoredT<A>...> decodeAll(const core::Json& args, const ArgLimits& limits, std::index_sequence<I...>) {
  // Braced initialisation decodes left to right, so the first bad argument is the one reported.
  return std::tuple<StoredT<A>...>{decodeArg<StoredT<A>>(args[I], I, limits)...};
}

// A handler for an operation with parameters A... and result R; `invoke` runs it.
template <class R, class... A, class Invoke>
Bindings::Handler handlerFor(std::string name, ArgLimits limits, Invoke invoke) {
  return [name = std::move(name), limits, invoke = std::move(invoke)](const core::Json& args) -> CallResult {
    using Kind = CallResult::Kind;
    if (!args.is_array()) return CallResult::failure(Kind::BadArguments, name + ": arguments must be a JSON array");
    if (args.size() != sizeof...(A)) {
      return CallResult::failure(Kind::BadArguments, name + ": expected " + std::to_string(sizeof...(A)) +
                                                          " argument(s), got " + std::to_string(args.size()));
    }
    std::tuple<StoredT<A>...> decoded;
    try {
      decoded = decodeAll<A...>(args, limits, std::index_sequence_for<A...>{});
    } catch (const BadArgument& e) {
      return CallResult::failure(Kind::BadArguments, name + ": " + e.message);
    }
    if constexpr (std::is_void_v<R>) {
      std::apply(invoke, std::move(decoded));
      return CallResult::value("null");
    } else {
      return resultOf(std::apply(invoke, std::move(decoded)));
    }
  };
}

template <class R, class... A, class Invoke>
Bindings::Handler handlerFor(std::string name, Invoke invoke) {
  return handlerFor<R, A...>(std::move(name), ArgLimits{}, std::move(invoke));
}

}  // namespace app::binding
