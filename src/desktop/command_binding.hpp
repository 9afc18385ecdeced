#pragma once
// Page commands as declarative rows.
//
// A subsystem declares each of its page commands as one row: the name, where it runs, the names
// of the managed states it needs, and its handler. The handler is a plain function of the
// subsystem:
//
//   Result<Reply, Failure> handler(State&..., const Args&);
//
// where every non-const reference parameter is a managed state (or `desktop::App&`, the running
// application), and the last parameter is the argument record: a struct with a `json::RecordTraits`
// table whose keys are the page's camelCase keys. A command without arguments leaves it out.
// `Reply` and `Failure` are written by their record tables; `Status<Failure>` replies null.
//
//   const CommandTable& command_table() {
//     static constexpr CommandRow rows[] = {
//         row<&get_preferences>("get_preferences", sync, {"state"}),
//         row<&set_plugin_roots>("set_plugin_roots", sync, {"state"}),
//     };
//     static constexpr CommandTable table{"preferences", stopped<&preferences_stopped>, rows};
//     return table;
//   }
//
// The binding reads the arguments (keys a command does not name are ignored), finds the states,
// runs the handler where the row says and writes the reply or the failure. A task whose work
// ended without a result (it threw, or the run time dropped it) is answered with the subsystem's
// own stopped failure, declared once in its table. The shell's dispatcher joins the tables.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "desktop/invocation.hpp"

namespace brisel::runtime {
struct TaskFailure;
}

namespace brisel::commands {

enum class Execution {
  sync,           // runs and replies on the thread that delivers the call
  task,           // a task on the run time
  task_blocking,  // a task whose work runs on the blocking pool
};

struct CommandInfo {
  std::string_view name;
  Execution execution;
};

// The framework's error texts.
std::string refused_argument(std::string_view command, std::string_view key, std::string_view reason);
std::string state_not_registered(std::string_view command, std::string_view parameter);

// The argument record of a command that takes none.
struct NoArguments {
  friend bool operator==(const NoArguments&, const NoArguments&) = default;
};

// A reply on its way to the page: the JSON text it resolves or rejects with.
struct Reply {
  bool ok = true;
  std::string json;
};

// A row's outcome: its reply, or the framework's own error text (a refused argument or a state
// that is not registered), which rejects the call as a JSON string.
using Outcome = Result<Reply, std::string>;

struct CommandRow;
using RowRunner = Outcome (*)(desktop::Invocation&, const CommandRow&);

struct CommandRow {
  CommandInfo info;
  RowRunner run = nullptr;
  const json::detail::Codec* arguments = nullptr;  // the argument record's table
  std::array<std::string_view, 4> states{};        // names of the handler's managed states
  // Reads an arguments object into a fresh argument record and lets it go (for table checks).
  Result<void, std::string> (*read_only)(const nlohmann::json& object, std::string_view command) = nullptr;
  // This command's own reply for a task that stopped, in place of its table's (see stopped_as).
  Reply (*stopped)(const runtime::TaskFailure&) = nullptr;
};

struct CommandTable {
  std::string_view subsystem;
  // The reply of a task whose work did not finish, in the subsystem's own failure form.
  Reply (*stopped)(const runtime::TaskFailure&) = nullptr;
  std::span<const CommandRow> rows;
};

// The levels of arrays and objects a page message may nest, the arguments object itself
// included: the budget of the record layer's documents. Deeper values are refused before they
// are copied, dumped or read, each of which recurses once a level.
inline constexpr std::size_t page_nesting_budget = 127;
// Whether a value holds at most `levels` levels of arrays and objects (a scalar holds none). The
// walk keeps its place on the heap, so any depth is measured without recursion.
bool nests_within(const nlohmann::json& value, std::size_t levels);

// A page call as the web view and the test bridge receive it: {"cmd": name, "args": object},
// "args" absent or null for none. The command's name and its arguments written out again, or the
// sentence the page is answered with (no name, nesting beyond the budget, arguments that are no
// object).
struct PageMessage {
  std::string command;
  std::string args_json;
};
Result<PageMessage, std::string> read_page_message(std::string_view text);

// Reads the page's arguments object into an argument record by its field table. Every failure
// is the framework's error text naming the command and the key.
Result<void, std::string> read_arguments(const nlohmann::json& object, std::string_view command,
                                         const json::detail::Codec& codec, void* out);

// Reads the page's arguments object by key, by the framework's rules for each kind. Keys a
// command does not name are ignored; every failure is the framework's error text naming the key.
class Arguments {
 public:
  Arguments(const nlohmann::json& object, std::string_view command) : object_(object), command_(command) {}

  Result<std::string, std::string> text(std::string_view key) const;
  Result<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  Result<bool, std::string> boolean(std::string_view key) const;
  Result<std::uint16_t, std::string> u16(std::string_view key) const;
  Result<std::uint32_t, std::string> u32(std::string_view key) const;
  Result<std::vector<std::string>, std::string> text_list(std::string_view key) const;
  // Any JSON value, null included; only a missing key is refused.
  Result<json::Value, std::string> value(std::string_view key) const;
  // Any JSON value; a missing key or null is absent.
  Result<std::optional<json::Value>, std::string> optional_value(std::string_view key) const;

  // An enumeration or a record, read by its own table.
  template <class T>
  Result<T, std::string> record(std::string_view key) const {
    BRISEL_TRY(json::Value v, value(key));
    auto read = json::from_value<T>(v);
    if (!read) return fail(refused(key, read.error().message));
    return std::move(*read);
  }

  std::string refused(std::string_view key, std::string_view reason) const {
    return refused_argument(command_, key, reason);
  }

 private:
  friend Result<void, std::string> read_arguments(const nlohmann::json&, std::string_view, const json::detail::Codec&,
                                                  void*);
  const nlohmann::json* find(std::string_view key) const;
  Result<std::uint64_t, std::string> unsigned_integer(std::string_view key, std::uint64_t max) const;

  const nlohmann::json& object_;
  std::string_view command_;
};

namespace detail {

template <class T>
struct is_status : std::false_type {};
template <class E>
struct is_status<std::expected<void, E>> : std::true_type {};
template <class E>
struct is_status<Status<E>> : std::true_type {};

// A non-const reference parameter is a state; the last parameter, when it is a const
// reference, is the argument record.
template <class T>
inline constexpr bool is_state_v = std::is_lvalue_reference_v<T> && !std::is_const_v<std::remove_reference_t<T>>;
template <class T>
inline constexpr bool is_app_v = std::is_same_v<std::remove_cvref_t<T>, desktop::App>;

template <class F>
struct Handler;
template <class R, class... P>
struct Handler<R (*)(P...)> {
  using result = R;
  using params = std::tuple<P...>;
  static constexpr std::size_t count = sizeof...(P);
  static constexpr bool has_args = [] {
    if constexpr (sizeof...(P) == 0)
      return false;
    else
      return !is_state_v<std::tuple_element_t<sizeof...(P) - 1, params>>;
  }();
  static constexpr std::size_t state_count = count - (has_args ? 1 : 0);
  // The number of managed states among the first I parameters (the application needs no name).
  template <std::size_t I>
  static constexpr std::size_t managed_before() {
    return []<std::size_t... J>(std::index_sequence<J...>) {
      return (std::size_t{0} + ... + (is_app_v<std::tuple_element_t<J, params>> ? 0 : 1));
    }
    (std::make_index_sequence<I>{});
  }
  static constexpr std::size_t managed_count = managed_before<state_count>();
  using arguments =
      std::remove_cvref_t<std::tuple_element_t<(has_args ? count - 1 : count), std::tuple<P..., NoArguments>>>;
};
template <class R, class... P>
struct Handler<R (*)(P...) noexcept> : Handler<R (*)(P...)> {};

template <class T>
Reply write_reply(bool ok, const T& value) {
  return Reply{ok, json::write_compact(value)};
}

template <class R>
Reply reply_of(const R& result) {
  if constexpr (is_status<R>::value) {
    if (!result) return write_reply(false, result.error());
    return Reply{true, "null"};
  } else {
    if (!result) return write_reply(false, result.error());
    return write_reply(true, *result);
  }
}

// What a state parameter holds while the handler runs: the managed state, or nothing for the
// application handle, which the invocation carries.
template <class P>
using state_holder = std::conditional_t<is_app_v<P>, bool, std::shared_ptr<std::remove_cvref_t<P>>>;

template <class P, class H>
decltype(auto) state_ref(desktop::Invocation& inv, H& held) {
  if constexpr (is_app_v<P>) {
    return (inv.app());
  } else {
    return (*held);
  }
}

template <auto H>
Outcome invoke(desktop::Invocation& inv, const CommandRow& row) {
  using T = Handler<decltype(H)>;
  using P = typename T::params;
  return [&]<std::size_t... I>(std::index_sequence<I...>)->Outcome {
    std::tuple<state_holder<std::tuple_element_t<I, P>>...> held{};
    std::optional<std::string> refused;
    [[maybe_unused]] auto take = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      using S = std::remove_cvref_t<std::tuple_element_t<J, P>>;
      if constexpr (!is_app_v<S>) {
        if (refused) return;
        auto found = inv.app().template state<S>();
        if (!found)
          refused = state_not_registered(inv.command(), row.states[T::template managed_before<J>()]);
        else
          std::get<J>(held) = std::move(found);
      }
    };
    (take(std::integral_constant<std::size_t, I>{}), ...);
    if (refused) return fail(std::move(*refused));
    if constexpr (T::has_args) {
      typename T::arguments args{};
      auto read = read_arguments(inv.args(), inv.command(), json::detail::codec_v<typename T::arguments>, &args);
      if (!read) return fail(std::move(read).error());
      return reply_of(H(state_ref<std::tuple_element_t<I, P>>(inv, std::get<I>(held))..., std::as_const(args)));
    } else {
      return reply_of(H(state_ref<std::tuple_element_t<I, P>>(inv, std::get<I>(held))...));
    }
  }
  (std::make_index_sequence<T::state_count>{});
}

template <class A>
Result<void, std::string> read_only(const nlohmann::json& object, std::string_view command) {
  A args{};
  return read_arguments(object, command, json::detail::codec_v<A>, &args);
}

template <auto H>
constexpr CommandRow make_row(std::string_view name, Execution execution, const std::string_view* states,
                              std::size_t count) {
  using T = Handler<decltype(H)>;
  static_assert(json::detail::IsRecord<typename T::arguments>, "a command's arguments are a record with a field table");
  static_assert(T::managed_count <= 4, "a command needs at most four states");
  using A = typename T::arguments;
  CommandRow r{{name, execution}, &invoke<H>, &json::detail::codec_v<A>, {}, &read_only<A>};
  for (std::size_t i = 0; i < count; ++i) r.states[i] = states[i];
  return r;
}

}  // namespace detail

// The row of one command; `states` names the handler's managed states in parameter order (the
// names the framework's not-registered text gives).
template <auto H, std::size_t N>
constexpr CommandRow row(std::string_view name, Execution execution, const std::string_view (&states)[N]) {
  static_assert(N == detail::Handler<decltype(H)>::managed_count, "name every managed state of the handler");
  return detail::make_row<H>(name, execution, states, N);
}
template <auto H>
constexpr CommandRow row(std::string_view name, Execution execution) {
  static_assert(detail::Handler<decltype(H)>::managed_count == 0, "name every managed state of the handler");
  return detail::make_row<H>(name, execution, nullptr, 0);
}

// A row whose stopped task is answered by `reply` rather than by its table's failure, for a
// command whose failure for a stopped task has its own wording (or is no failure at all):
//   stopped_as(row<&lookup>("get_cached_x", task_blocking), &commands::stopped<&lookup_stopped>)
constexpr CommandRow stopped_as(CommandRow r, Reply (*reply)(const runtime::TaskFailure&)) {
  r.stopped = reply;
  return r;
}

// The stopped-task reply of a subsystem, from its `Failure stopped(const runtime::TaskFailure&)`.
template <auto F>
Reply stopped(const runtime::TaskFailure& failure) {
  return detail::write_reply(false, F(failure));
}

}  // namespace brisel::commands

// An argument record may carry its table itself:
//   struct RootArgs {
//     std::string root_id;
//     static constexpr auto fields() { return std::tuple{json::field("rootId", &RootArgs::root_id)}; }
//   };
// Unknown keys are skipped, as the page's arguments always allow.
namespace brisel::commands {
template <class T>
concept ArgumentRecord = requires {
  T::fields();
};
}  // namespace brisel::commands

template <brisel::commands::ArgumentRecord T>
struct brisel::json::RecordTraits<T> {
  static constexpr std::string_view name = "arguments";
  static constexpr auto fields = T::fields();
  static constexpr json::Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};

template <>
struct brisel::json::RecordTraits<brisel::commands::NoArguments> {
  static constexpr std::string_view name = "NoArguments";
  static constexpr auto fields = std::tuple{};
  static constexpr json::Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};
