#pragma once
// Errors are values. Every fallible operation returns `Result<T, E>` where E is the owning
// subsystem's failure record. Helpers here keep early returns short and uniform.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace brisel {

template <class T, class E>
class Result;

namespace detail {
template <class T>
struct is_expected_or_unexpected : std::false_type {};
template <class T, class E>
struct is_expected_or_unexpected<std::expected<T, E>> : std::true_type {};
template <class T, class E>
struct is_expected_or_unexpected<Result<T, E>> : std::true_type {};
template <class E>
struct is_expected_or_unexpected<std::unexpected<E>> : std::true_type {};
}  // namespace detail

// `std::expected` with `[[nodiscard]]` on the type, so that a dropped failure is a warning
// (and, under -Werror, a build failure). It adds nothing else: every constructor of
// `std::expected` is inherited, and a plain `std::expected` converts in both directions. A call
// whose failure is deliberately ignored says so with an explicit `(void)` and a comment.
template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using base_type = std::expected<T, E>;
  using base_type::base_type;
  constexpr Result() = default;
  constexpr Result(const base_type& other) : base_type(other) {}
  constexpr Result(base_type&& other) : base_type(std::move(other)) {}

  // Without these, comparing with a value, an unexpected value or another Result is ambiguous
  // (or recursive) between the base's overloads.
  template <class E2>
  friend constexpr bool operator==(const Result& x, const std::unexpected<E2>& e) {
    return static_cast<const base_type&>(x) == e;
  }
  template <class U>
  requires(!detail::is_expected_or_unexpected<U>::value) friend constexpr bool operator==(const Result& x, const U& v) {
    return static_cast<const base_type&>(x) == v;
  }
  template <class T2, class E2>
  friend constexpr bool operator==(const Result& x, const Result<T2, E2>& y) {
    return static_cast<const base_type&>(x) == static_cast<const std::expected<T2, E2>&>(y);
  }
};

template <class E>
using Status = Result<void, E>;

template <class E>
[[nodiscard]] constexpr std::unexpected<std::decay_t<E>> fail(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

template <class E>
[[nodiscard]] constexpr Status<E> ok() {
  return {};
}

// A plain failure with a stable snake_case code and a complete English sentence. Subsystems
// with richer shapes define their own records; this one serves the {code, message} shape and
// the foundation's own helpers.
struct Error {
  std::string code;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

namespace detail {
template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};
template <class T, class E>
struct is_expected<Result<T, E>> : std::true_type {};
}  // namespace detail

}  // namespace brisel

// Early return on failure. The error is converted to the enclosing function's error type
// (so a subsystem can map a lower layer's error through a converting constructor).
//
//   BRISEL_TRY(auto bytes, read_file(path));   // declares `bytes` on success
//   BRISEL_TRY_VOID(write_file(path, bytes));   // for Status<E>
#define BRISEL_CONCAT_INNER(a, b) a##b
#define BRISEL_CONCAT(a, b) BRISEL_CONCAT_INNER(a, b)

#define BRISEL_TRY_IMPL(tmp, decl, expr)                                  \
  auto tmp = (expr);                                                      \
  if (!tmp.has_value()) return ::std::unexpected(std::move(tmp).error()); \
  decl = std::move(tmp).value()

#define BRISEL_TRY(decl, expr) BRISEL_TRY_IMPL(BRISEL_CONCAT(brisel_try_, __LINE__), decl, expr)

#define BRISEL_TRY_VOID_IMPL(tmp, expr)                                     \
  do {                                                                      \
    auto tmp = (expr);                                                      \
    if (!tmp.has_value()) return ::std::unexpected(std::move(tmp).error()); \
  } while (0)

#define BRISEL_TRY_VOID(expr) BRISEL_TRY_VOID_IMPL(BRISEL_CONCAT(brisel_try_, __LINE__), expr)
