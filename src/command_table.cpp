/*
 * Turns a call from the page, a command name with JSON arguments, into exactly one table row, runs
 * that row's handler and sends the answer back through the Invocation. A handler first fetches the
 * managed state it needs, then reads its arguments, then calls its subsystem and wraps the result
 * as a Reply. Failures take two routes: a subsystem's own error is rejected as its JSON, while a
 * refused argument or missing state leaves the handler early as plain text. Sync rows answer
 * before the dispatcher returns; the other rows answer later from the blocking pool, with a
 * row-specific reply if the work did not finish.
 */
#include "command_table.hpp"

#include <array>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/runtime/runtime.hpp"
#include "desktop/application.hpp"
#include "desktop/invocation.hpp"
#include "desktop_runtime.hpp"
#include "handoff_deep_link.hpp"
#include "preferences.hpp"
#include "project_library/commands.hpp"
#include "project_packaging.hpp"
#include "session_broker/broker.hpp"
#include "session_broker/failure.hpp"
#include "session_broker/requests.hpp"
#include "session_broker/sign_in.hpp"

namespace brisel::commands {

// ---- argument readers ---------------------------------------------------------------------

std::string refused_argument(std::string_view command, std::string_view key, std::string_view reason) {
  // A call to set_plugin_roots without its list gives: command set_plugin_roots could not read its
  // argument `roots`: missing key.
  return "command " + std::string(command) + " could not read its argument `" + std::string(key) +
         "`: " + std::string(reason);
}

// The parameter is only a label for the text. With no broker registered, production_sign_out
// gives: command production_sign_out needs the state `broker`, which is not registered.
std::string state_not_registered(std::string_view command, std::string_view parameter) {
  return "command " + std::string(command) + " needs the state `" + std::string(parameter) +
         "`, which is not registered";
}

namespace {
// Names a JSON value's type with its article, for the "found ..." half of a refusal, as in "a
// string", "an array" or "a null".
std::string type_name(const nlohmann::json& v) {
  // Must come before the is_number test, which is also true for floats. The library's own
  // type_name says just "number" for both kinds, which would not explain why 1.5 was refused where
  // an integer is wanted.
  if (v.is_number_float()) return "a fractional number";
  if (v.is_number()) return "an integer";
  // The string_view on the right makes this compare text; type_name returns a C string, and two of
  // those would compare by address.
  return std::string(v.type_name() == std::string_view("array") || v.type_name() == std::string_view("object")
                         ? "an "
                         : "a ") +
         v.type_name();
}
}  // namespace

// Null means the key is missing or the arguments are not an object at all. A key that is present
// with JSON null gives a non-null pointer, which is how the optional readers can treat null apart
// from a wrong type. The pointer leads into object_ and must not outlive it.
const nlohmann::json* Arguments::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

// Null is not taken as missing here: it is refused with "expected a string, found a null". An
// empty string is accepted.
Result<std::string, std::string> Arguments::text(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return fail(refused(key, "missing key"));
  if (!v->is_string()) return fail(refused(key, "expected a string, found " + type_name(*v)));
  return v->get<std::string>();
}

// A missing key and an explicit null both give an empty optional, so the handler cannot tell them
// apart. An empty string stays a present value, and any other type is refused rather than ignored.
Result<std::optional<std::string>, std::string> Arguments::optional_text(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return fail(refused(key, "expected a string or null, found " + type_name(*v)));
  return std::optional<std::string>(v->get<std::string>());
}

// Nothing is converted: 0, 1 and "true" are refused, and so is null.
Result<bool, std::string> Arguments::boolean(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return fail(refused(key, "missing key"));
  if (!v->is_boolean()) return fail(refused(key, "expected a boolean, found " + type_name(*v)));
  return v->get<bool>();
}

// Accepts integers from 0 to max inclusive and words the refusal by how the value is stored.
// nlohmann's parser keeps non-negative integers as unsigned and negative ones as signed. With max
// 65535, 70000 is refused with "found 70000", -1 with "found -1", and 1.5 or 1.0 with "found a
// fractional number".
Result<std::uint64_t, std::string> Arguments::unsigned_integer(std::string_view key, std::uint64_t max) const {
  const auto* v = find(key);
  const std::string expected = "expected an integer from 0 to " + std::to_string(max);
  if (v == nullptr) return fail(refused(key, "missing key"));
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= max) return v->get<std::uint64_t>();
  // is_number_integer is true for unsigned values too, so the second test is what limits this
  // branch to signed storage. Without it a large unsigned value would be read as int64_t and could
  // be reported as a negative number.
  if (v->is_number_integer() && !v->is_number_unsigned())
    return fail(refused(key, expected + ", found " + std::to_string(v->get<std::int64_t>())));
  // An unsigned value that gets this far is above max, since the accepted ones have already
  // returned.
  if (v->is_number_unsigned()) return fail(refused(key, expected + ", found " + std::to_string(v->get<std::uint64_t>())));
  return fail(refused(key, expected + ", found " + type_name(*v)));
}

// The range check comes before the cast, so narrowing loses nothing: 65535 passes, and 65536 is
// refused instead of wrapping to 0.
Result<std::uint16_t, std::string> Arguments::u16(std::string_view key) const {
  BRISEL_TRY(auto v, unsigned_integer(key, 65535));
  return static_cast<std::uint16_t>(v);
}

// Same scheme as u16, with 4294967295 as the largest accepted value.
Result<std::uint32_t, std::string> Arguments::u32(std::string_view key) const {
  BRISEL_TRY(auto v, unsigned_integer(key, 4294967295u));
  return static_cast<std::uint32_t>(v);
}

// All or nothing: one element that is not a string refuses the whole argument, so a handler does
// not see a partial list. An empty array is valid and gives an empty list; order and duplicates
// are kept.
Result<std::vector<std::string>, std::string> Arguments::text_list(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return fail(refused(key, "missing key"));
  if (!v->is_array()) return fail(refused(key, "expected an array of strings, found " + type_name(*v)));
  std::vector<std::string> out;
  for (const auto& element : *v) {
    if (!element.is_string())
      return fail(refused(key, "expected an array of strings, found an element that is " + type_name(element)));
    out.push_back(element.get<std::string>());
  }
  return out;
}

// Only a missing key is refused. Any JSON type passes, null included, so checking the shape is
// left to the handler, as record_project_analysis does for its summary.
Result<json::Value, std::string> Arguments::value(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return fail(refused(key, "missing key"));
  return json::Value(*v);
}

// As in optional_text, null counts as absent, so a handler cannot receive an explicit JSON null
// through this reader.
Result<std::optional<json::Value>, std::string> Arguments::optional_value(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<json::Value>{};
  return std::optional<json::Value>(json::Value(*v));
}

// ---- replies ------------------------------------------------------------------------------

namespace {

using desktop::Invocation;

// An answer ready to send: ok chooses between resolving and rejecting the call. The json member
// must already be serialized JSON, because send passes it on without quoting or escaping.
struct Reply {
  bool ok = true;
  std::string json;
};

// A handler's outcome: its reply, or the framework's own error text (a refused argument or a
// state that is not registered), which rejects the call as a JSON string.
using Outcome = Result<Reply, std::string>;

Reply resolved(std::string json) { return Reply{true, std::move(json)}; }
Reply rejected(std::string json) { return Reply{false, std::move(json)}; }
// Quotes and escapes plain text so that it can go into a Reply. dump throws on text that is not
// valid UTF-8; the one handler that uses this is sync, so run_handler turns that into an error
// answer.
std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// Both the value and the error type need a form that json::write_compact accepts. A failure
// becomes a rejected Reply, not an Outcome error, so the page receives the subsystem's structured
// error.
template <class T, class E>
Reply reply(const Result<T, E>& result) {
  if (!result) return rejected(json::write_compact(result.error()));
  return resolved(json::write_compact(*result));
}
// Overload for operations with no value: success is sent as JSON null, so the page's call still
// resolves with valid JSON.
template <class E>
Reply reply(const Status<E>& result) {
  if (!result) return rejected(json::write_compact(result.error()));
  return resolved("null");
}
// Handlers that already give JSON text on both sides.
Reply reply_text(const Result<std::string, std::string>& result) {
  // Neither side is encoded again. Plain text given here would reach the page as malformed JSON;
  // take_pending_handoff therefore uses json_string for its error.
  return result ? resolved(*result) : rejected(result.error());
}
// The success side is JSON text already and goes through as it is, while the error is an object
// that write_failure has to serialize.
Reply reply_broker(const session_broker::BrokerResult<std::string>& result) {
  return result ? resolved(*result) : rejected(session_broker::write_failure(result.error()));
}
// The caller supplies the writer because packaging results have different types, such as an
// inspection or a collection plan, while they share one error type. The writer runs only on
// success.
template <class T, class W>
Reply reply_packaging(const Result<T, project_packaging::PackagingError>& result, W write) {
  if (!result) return rejected(project_packaging::serialize_packaging_error(result.error()));
  return resolved(write(*result));
}

void send(Invocation& inv, const Reply& r) {
  if (r.ok) inv.resolve_json(r.json);
  else inv.reject_json(r.json);
}

// An Outcome has two levels. If it holds a Reply, the other overload sends it, and that may still
// be a rejection with structured JSON; if it holds an error, the plain text goes to reject_message
// instead.
void send(Invocation& inv, const Outcome& outcome) {
  if (outcome) send(inv, *outcome);
  else inv.reject_message(outcome.error());
}

// The lookup is by the type T alone; parameter only appears in the error text. The returned
// shared_ptr keeps the state alive while the handler works, which matters for handlers running on
// the pool.
template <class T>
Result<std::shared_ptr<T>, std::string> need(Invocation& inv, std::string_view parameter) {
  auto state = inv.app().state<T>();
  if (!state) return fail(state_not_registered(inv.command(), parameter));
  return state;
}

Arguments args_of(Invocation& inv) { return Arguments(inv.args(), inv.command()); }

// ---- subsystem 1: preferences, desktop runtime, pending handoff ---------------------------

namespace prefs = preferences;

// Simplest form of a handler: BRISEL_TRY leaves with the framework's error if the state is
// missing, otherwise the subsystem's result is converted by reply.
Outcome get_preferences(Invocation& inv) {
  BRISEL_TRY(auto state, need<prefs::PreferencesState>(inv, "state"));
  return reply(prefs::get_preferences(*state));
}

// Its row runs it on the blocking pool, so it can overlap a sync preference command working on the
// same PreferencesState.
Outcome refresh_plugin_root_statuses(Invocation& inv) {
  BRISEL_TRY(auto state, need<prefs::PreferencesState>(inv, "state"));
  return reply(prefs::refresh_plugin_root_statuses(*state));
}

// The state is fetched before the argument is read, so when both are wrong the caller hears about
// the missing state. The other handlers that take both keep this order.
Outcome set_language_preference(Invocation& inv) {
  BRISEL_TRY(auto state, need<prefs::PreferencesState>(inv, "state"));
  BRISEL_TRY(auto language, args_of(inv).record<prefs::LanguagePreference>("language"));
  return reply(prefs::set_language_preference(*state, language));
}

Outcome set_appearance_preference(Invocation& inv) {
  BRISEL_TRY(auto state, need<prefs::PreferencesState>(inv, "state"));
  BRISEL_TRY(auto appearance, args_of(inv).record<prefs::AppearancePreference>("appearance"));
  return reply(prefs::set_appearance_preference(*state, appearance));
}

Outcome set_background_preference(Invocation& inv) {
  BRISEL_TRY(auto state, need<prefs::PreferencesState>(inv, "state"));
  auto args = args_of(inv);
  BRISEL_TRY(auto kind, args.record<prefs::BackgroundPreferenceKind>("kind"));
  BRISEL_TRY(bool enabled, args.boolean("enabled"));
  return reply(prefs::set_background_preference(*state, kind, enabled));
}

// Only the 16-bit range is checked here: 300 passes, while -1, 300.5 and 70000 are refused before
// the preferences code is called.
Outcome set_sidebar_width_preference(Invocation& inv) {
  BRISEL_TRY(auto state, need<prefs::PreferencesState>(inv, "state"));
  BRISEL_TRY(auto width, args_of(inv).u16("sidebarWidth"));
  return reply(prefs::set_sidebar_width_preference(*state, width));
}

Outcome set_interface_scale_preference(Invocation& inv) {
  BRISEL_TRY(auto state, need<prefs::PreferencesState>(inv, "state"));
  BRISEL_TRY(auto percent, args_of(inv).u16("interfaceScalePercent"));
  return reply(prefs::set_interface_scale_preference(*state, percent));
}

// The kind is required, but path may be absent or null, and the preferences code then receives an
// empty optional.
Outcome set_content_directory(Invocation& inv) {
  BRISEL_TRY(auto state, need<prefs::PreferencesState>(inv, "state"));
  auto args = args_of(inv);
  BRISEL_TRY(auto kind, args.record<prefs::ContentDirectoryKind>("kind"));
  BRISEL_TRY(auto path, args.optional_text("path"));
  return reply(prefs::set_content_directory(*state, kind, path));
}

Outcome reset_file_location_preferences(Invocation& inv) {
  BRISEL_TRY(auto state, need<prefs::PreferencesState>(inv, "state"));
  return reply(prefs::reset_file_location_preferences(*state));
}

Outcome complete_onboarding(Invocation& inv) {
  BRISEL_TRY(auto state, need<prefs::PreferencesState>(inv, "state"));
  BRISEL_TRY(auto outcome, args_of(inv).record<prefs::OnboardingOutcome>("outcome"));
  return reply(prefs::complete_onboarding(*state, outcome));
}

// The call carries the complete list, not one root to add; an empty array is passed on as an empty
// list.
Outcome set_plugin_roots(Invocation& inv) {
  BRISEL_TRY(auto state, need<prefs::PreferencesState>(inv, "state"));
  BRISEL_TRY(auto roots, args_of(inv).text_list("roots"));
  return reply(prefs::set_plugin_roots(*state, roots));
}

// Needs no managed state; both the target path and the text to write come from the caller.
Outcome export_safe_diagnostics(Invocation& inv) {
  auto args = args_of(inv);
  BRISEL_TRY(auto path, args.text("path"));
  BRISEL_TRY(auto contents, args.text("contents"));
  return reply(prefs::export_safe_diagnostics(path, contents));
}

// Works with two states, each fetched under its own label, so the error tells which one is
// missing. Nothing is changed until both states and the flag have been obtained.
Outcome set_start_with_windows_preference(Invocation& inv) {
  BRISEL_TRY(auto state, need<prefs::PreferencesState>(inv, "state"));
  BRISEL_TRY(auto runtime, need<desktop_runtime::DesktopRuntimeState>(inv, "runtime"));
  BRISEL_TRY(bool wanted, args_of(inv).boolean("startWithWindows"));
  return reply(desktop_runtime::set_start_with_windows_preference(*state, *runtime, wanted));
}

Outcome get_desktop_runtime_status(Invocation& inv) {
  BRISEL_TRY(auto state, need<desktop_runtime::DesktopRuntimeState>(inv, "state"));
  return reply(desktop_runtime::desktop_runtime_status(*state));
}

Outcome open_launcher_for_update(Invocation&) { return reply(desktop_runtime::start_launcher_for_update()); }

Outcome reset_window_state(Invocation& inv) { return reply(desktop_runtime::reset_window_state(inv.app())); }

// Three answers are possible: a failed take rejects with the quoted error text, no waiting link
// resolves with null, and a link resolves with its JSON.
Outcome take_pending_handoff(Invocation& inv) {
  BRISEL_TRY(auto state, need<handoff_deep_link::PendingHandoffState>(inv, "state"));
  auto taken = handoff_deep_link::take_pending_handoff_link(*state);
  if (!taken) return rejected(json_string(taken.error()));
  if (!*taken) return resolved("null");
  // The first dereference opens the Result and the second the optional inside it; both were
  // checked above.
  return resolved(handoff_deep_link::handoff_link_json(**taken));
}

// ---- subsystem 3: session broker ----------------------------------------------------------

namespace sb = session_broker;

// The version is taken from the application's context rather than from the page's arguments.
Outcome production_application_summary(Invocation& inv) {
  BRISEL_TRY(auto broker, need<sb::SessionBroker>(inv, "broker"));
  return reply_broker(sb::production_application_summary(*broker, inv.app().context().version));
}

Outcome production_session_summary(Invocation& inv) {
  BRISEL_TRY(auto broker, need<sb::SessionBroker>(inv, "broker"));
  return reply_broker(sb::production_session_summary(*broker));
}

Outcome production_identity_providers(Invocation& inv) {
  BRISEL_TRY(auto broker, need<sb::SessionBroker>(inv, "broker"));
  return reply_broker(sb::production_identity_providers(*broker));
}

Outcome start_production_sign_in(Invocation& inv) {
  BRISEL_TRY(auto broker, need<sb::SessionBroker>(inv, "broker"));
  BRISEL_TRY(auto provider, args_of(inv).text("providerKey"));
  return reply_broker(sb::start_production_sign_in(*broker, provider));
}

Outcome production_reauthenticate(Invocation& inv) {
  BRISEL_TRY(auto broker, need<sb::SessionBroker>(inv, "broker"));
  auto args = args_of(inv);
  BRISEL_TRY(auto provider, args.text("providerKey"));
  BRISEL_TRY(auto action, args.text("action"));
  return reply_broker(sb::production_reauthenticate(*broker, provider, action));
}

Outcome production_link_identity(Invocation& inv) {
  BRISEL_TRY(auto broker, need<sb::SessionBroker>(inv, "broker"));
  BRISEL_TRY(auto provider, args_of(inv).text("providerKey"));
  return reply_broker(sb::production_link_identity(*broker, provider));
}

Outcome production_recover_account(Invocation& inv) {
  BRISEL_TRY(auto broker, need<sb::SessionBroker>(inv, "broker"));
  BRISEL_TRY(auto provider, args_of(inv).text("providerKey"));
  return reply_broker(sb::production_recover_account(*broker, provider));
}

Outcome production_sign_out(Invocation& inv) {
  BRISEL_TRY(auto broker, need<sb::SessionBroker>(inv, "broker"));
  return reply_broker(sb::production_sign_out(*broker));
}

// A missing body and a body of null both reach the broker as no body. Method and path are only
// checked for being strings here.
Outcome production_authenticated_request(Invocation& inv) {
  BRISEL_TRY(auto broker, need<sb::SessionBroker>(inv, "broker"));
  auto args = args_of(inv);
  BRISEL_TRY(auto method, args.text("method"));
  BRISEL_TRY(auto path, args.text("path"));
  BRISEL_TRY(auto body, args.optional_value("body"));
  return reply_broker(sb::production_authenticated_request(*broker, method, path, body));
}

// ---- subsystem 4: project library ---------------------------------------------------------

namespace pl = project_library;

// Shared by the project library handlers, so that they all report a missing state under the same
// label, `app`.
Result<std::shared_ptr<pl::ProjectLibraryState>, std::string> library(Invocation& inv) {
  return need<pl::ProjectLibraryState>(inv, "app");
}

Outcome get_project_library(Invocation& inv) {
  BRISEL_TRY(auto state, library(inv));
  return reply_text(pl::get_project_library_command(*state));
}

Outcome refresh_project_library(Invocation& inv) {
  BRISEL_TRY(auto state, library(inv));
  return reply_text(pl::refresh_project_library_command(*state));
}

Outcome register_project_root(Invocation& inv) {
  BRISEL_TRY(auto state, library(inv));
  BRISEL_TRY(auto path, args_of(inv).text("path"));
  return reply_text(pl::register_project_root_command(*state, path));
}

Outcome remove_project_root(Invocation& inv) {
  BRISEL_TRY(auto state, library(inv));
  BRISEL_TRY(auto id, args_of(inv).text("rootId"));
  return reply_text(pl::remove_project_root_command(*state, id));
}

Outcome open_project_root(Invocation& inv) {
  BRISEL_TRY(auto state, library(inv));
  BRISEL_TRY(auto id, args_of(inv).text("rootId"));
  return reply_text(pl::open_project_root_command(*state, id));
}

Outcome open_library_project(Invocation& inv) {
  BRISEL_TRY(auto state, library(inv));
  BRISEL_TRY(auto id, args_of(inv).text("projectId"));
  return reply_text(pl::open_library_project_command(*state, id));
}

Outcome reveal_library_project(Invocation& inv) {
  BRISEL_TRY(auto state, library(inv));
  BRISEL_TRY(auto id, args_of(inv).text("projectId"));
  return reply_text(pl::reveal_library_project_command(*state, id));
}

Outcome get_project_preview(Invocation& inv) {
  BRISEL_TRY(auto state, library(inv));
  BRISEL_TRY(auto id, args_of(inv).text("projectId"));
  return reply_text(pl::get_project_preview_command(*state, id));
}

// An absent or null path is not an error: the library receives an empty optional next to the
// required project id.
Outcome set_preview_audio_override(Invocation& inv) {
  BRISEL_TRY(auto state, library(inv));
  auto args = args_of(inv);
  BRISEL_TRY(auto id, args.text("projectId"));
  BRISEL_TRY(auto path, args.optional_text("path"));
  return reply_text(pl::set_preview_audio_override_command(*state, id, path));
}

Outcome prepare_library_project_analysis(Invocation& inv) {
  BRISEL_TRY(auto state, library(inv));
  BRISEL_TRY(auto id, args_of(inv).text("projectId"));
  return reply_text(pl::prepare_library_project_analysis_command(*state, id));
}

// The summary is read in two steps: first as any JSON value, then converted by the library into
// its own form.
Outcome record_project_analysis(Invocation& inv) {
  BRISEL_TRY(auto state, library(inv));
  auto args = args_of(inv);
  BRISEL_TRY(auto id, args.text("projectId"));
  BRISEL_TRY(auto fingerprint, args.text("fingerprint"));
  BRISEL_TRY(auto raw, args.value("summary"));
  auto summary = pl::analysis_summary_argument(raw);
  // A summary of the wrong shape is reported as a refused argument, like a wrong type in any other
  // reader, and not as a library failure. Nothing has been recorded at this point.
  if (!summary) return fail(args.refused("summary", summary.error()));
  return reply_text(pl::record_project_analysis_command(*state, id, fingerprint, *summary));
}

// ---- subsystem 5: project packaging -------------------------------------------------------

namespace pp = project_packaging;

// Built anew for each call. A failure to build it is changed into a PackagingError, so the
// handlers can serialize it the same way as a failure of the operation itself.
Result<pp::PackagingContext, pp::PackagingError> packaging_context() {
  auto ctx = pp::client_packaging_context();
  if (!ctx) return fail(pp::packaging_task_stopped_error(ctx.error()));
  return std::move(*ctx);
}

// Arguments are read before the context is built, so a malformed call is refused without that
// work. A context failure is answered with rejected, which keeps it in the packaging error form.
Outcome inspect_project_source(Invocation& inv) {
  BRISEL_TRY(auto path, args_of(inv).text("path"));
  auto ctx = packaging_context();
  if (!ctx) return rejected(pp::serialize_packaging_error(ctx.error()));
  return reply_packaging(pp::inspect_project_source(*ctx, path), pp::write_project_source_inspection);
}

Outcome plan_project_collection(Invocation& inv) {
  auto args = args_of(inv);
  BRISEL_TRY(auto path, args.text("path"));
  BRISEL_TRY(auto mode, args.text("mode"));
  BRISEL_TRY(auto candidate, args.optional_text("candidateId"));
  auto ctx = packaging_context();
  if (!ctx) return rejected(pp::serialize_packaging_error(ctx.error()));
  return reply_packaging(pp::plan_project_collection(*ctx, path, mode, candidate), pp::write_collection_plan);
}

// Only candidateId may be left out. expectedSourceSha256 is required, but its format is not
// checked here; it is handed to the packaging code as given.
Outcome collect_project(Invocation& inv) {
  auto args = args_of(inv);
  BRISEL_TRY(auto path, args.text("path"));
  BRISEL_TRY(auto destination, args.text("destination"));
  BRISEL_TRY(auto mode, args.text("mode"));
  BRISEL_TRY(auto output_kind, args.text("outputKind"));
  BRISEL_TRY(auto candidate, args.optional_text("candidateId"));
  BRISEL_TRY(auto sha256, args.text("expectedSourceSha256"));
  auto ctx = packaging_context();
  if (!ctx) return rejected(pp::serialize_packaging_error(ctx.error()));
  return reply_packaging(pp::collect_project(*ctx, path, destination, mode, output_kind, candidate, sha256),
                         pp::write_collection_result);
}

Outcome prepare_handoff_package(Invocation& inv) {
  auto args = args_of(inv);
  BRISEL_TRY(auto path, args.text("path"));
  BRISEL_TRY(auto candidate, args.optional_text("candidateId"));
  auto ctx = packaging_context();
  if (!ctx) return rejected(pp::serialize_packaging_error(ctx.error()));
  return reply_packaging(pp::prepare_handoff_package(*ctx, path, candidate), pp::write_collection_result);
}

Outcome discard_handoff_package(Invocation& inv) {
  BRISEL_TRY(auto path, args_of(inv).text("path"));
  auto ctx = packaging_context();
  if (!ctx) return rejected(pp::serialize_packaging_error(ctx.error()));
  // Success carries no value for a writer, so reply_packaging does not fit and the two answers are
  // built by hand.
  auto done = pp::discard_handoff_package(*ctx, path);
  if (!done) return rejected(pp::serialize_packaging_error(done.error()));
  return resolved("null");
}

// ---- the table ----------------------------------------------------------------------------

using Handler = Outcome (*)(Invocation&);
// The reply of a task whose work did not finish (it threw or was dropped), in the owner's form.
using Stopped = Reply (*)(const runtime::TaskFailure&);

// Puts the task's failure message into the same error form that the preferences commands use, so
// the page needs no separate case for a stopped task.
Reply preferences_stopped(const runtime::TaskFailure& f) {
  return rejected(json::write_compact(prefs::plugin_root_status_unavailable(f.message)));
}
Reply startup_stopped(const runtime::TaskFailure& f) {
  return rejected(json::write_compact(desktop_runtime::DesktopRuntimeFailure{
      "autostart_registration_failed", "Windows startup registration could not be updated: " + f.message}));
}
// The failure's message is dropped: the page gets the broker's server-unavailable failure whatever
// stopped the task.
Reply broker_stopped(const runtime::TaskFailure&) {
  return rejected(sb::write_failure(sb::failures::server_unavailable()));
}
Reply library_stopped(const runtime::TaskFailure& f) { return rejected(pl::library_task_stopped(f.message)); }
Reply packaging_stopped(const runtime::TaskFailure& f) {
  return rejected(pp::serialize_packaging_error(pp::packaging_task_stopped_error(f.message)));
}

// A row marked task or task_blocking must set stopped, because the dispatcher calls it without a
// null test when the work fails. Sync rows leave it null; their exceptions are handled by
// run_handler.
struct Row {
  CommandInfo info;
  Handler handler;
  Stopped stopped = nullptr;  // tasks only
};

using enum Execution;

// Commands of the subsystems that exist in this program; the others' names stay unknown.
const std::array rows = {
    // Client shell: preferences, desktop runtime, pending handoff.
    Row{{"get_preferences", sync}, get_preferences},
    Row{{"refresh_plugin_root_statuses", task_blocking}, refresh_plugin_root_statuses, preferences_stopped},
    Row{{"set_language_preference", sync}, set_language_preference},
    Row{{"set_appearance_preference", sync}, set_appearance_preference},
    Row{{"set_background_preference", sync}, set_background_preference},
    Row{{"set_sidebar_width_preference", sync}, set_sidebar_width_preference},
    Row{{"set_interface_scale_preference", sync}, set_interface_scale_preference},
    Row{{"set_content_directory", sync}, set_content_directory},
    Row{{"reset_file_location_preferences", sync}, reset_file_location_preferences},
    Row{{"complete_onboarding", sync}, complete_onboarding},
    Row{{"set_plugin_roots", sync}, set_plugin_roots},
    Row{{"export_safe_diagnostics", sync}, export_safe_diagnostics},
    // Waits for the launcher: off the thread that delivers the page's calls, so that the window
    // stays responsive while it runs.
    Row{{"set_start_with_windows_preference", task_blocking}, set_start_with_windows_preference, startup_stopped},
    Row{{"get_desktop_runtime_status", sync}, get_desktop_runtime_status},
    Row{{"open_launcher_for_update", sync}, open_launcher_for_update},
    Row{{"reset_window_state", sync}, reset_window_state},
    Row{{"take_pending_handoff", sync}, take_pending_handoff},
    // Session broker.
    Row{{"production_application_summary", sync}, production_application_summary},
    Row{{"production_session_summary", task}, production_session_summary, broker_stopped},
    Row{{"production_identity_providers", task}, production_identity_providers, broker_stopped},
    Row{{"start_production_sign_in", task}, start_production_sign_in, broker_stopped},
    Row{{"production_reauthenticate", task}, production_reauthenticate, broker_stopped},
    Row{{"production_link_identity", task}, production_link_identity, broker_stopped},
    Row{{"production_recover_account", task}, production_recover_account, broker_stopped},
    Row{{"production_sign_out", task}, production_sign_out, broker_stopped},
    Row{{"production_authenticated_request", task}, production_authenticated_request, broker_stopped},
    // Project library.
    Row{{"get_project_library", task_blocking}, get_project_library, library_stopped},
    Row{{"refresh_project_library", task_blocking}, refresh_project_library, library_stopped},
    Row{{"register_project_root", task_blocking}, register_project_root, library_stopped},
    Row{{"remove_project_root", task_blocking}, remove_project_root, library_stopped},
    Row{{"open_project_root", task_blocking}, open_project_root, library_stopped},
    Row{{"open_library_project", task_blocking}, open_library_project, library_stopped},
    Row{{"reveal_library_project", task_blocking}, reveal_library_project, library_stopped},
    Row{{"get_project_preview", task_blocking}, get_project_preview, library_stopped},
    Row{{"set_preview_audio_override", task_blocking}, set_preview_audio_override, library_stopped},
    Row{{"prepare_library_project_analysis", task_blocking}, prepare_library_project_analysis, library_stopped},
    Row{{"record_project_analysis", task_blocking}, record_project_analysis, library_stopped},
    // Project packaging.
    Row{{"inspect_project_source", task_blocking}, inspect_project_source, packaging_stopped},
    Row{{"plan_project_collection", task_blocking}, plan_project_collection, packaging_stopped},
    Row{{"collect_project", task_blocking}, collect_project, packaging_stopped},
    Row{{"prepare_handoff_package", task_blocking}, prepare_handoff_package, packaging_stopped},
    Row{{"discard_handoff_package", sync}, discard_handoff_package},
};

// Upper limit for the length of a command name in the table. The index uses the length as an array
// position without checking it, so raise this before adding a longer name.
constexpr std::size_t longest_name = 64;

// Row indexes grouped by name length, so that a lookup compares only names of its length.
struct LengthIndex {
  // One more slot than longest_name, so that each length from 0 to 64 has its own group. The
  // pointers stay valid because rows is a fixed array that is never changed.
  std::array<std::vector<const Row*>, longest_name + 1> groups;
  // A contiguous copy in table order, kept because registered_commands hands out a span of
  // CommandInfo and the rows hold more than that.
  std::array<CommandInfo, rows.size()> infos;
  LengthIndex() {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      groups[rows[i].info.name.size()].push_back(&rows[i]);
      infos[i] = rows[i].info;
    }
  }
};

const LengthIndex& index() {
  // Built on the first call; C++ guarantees that this happens once even when threads race here. It
  // is only read afterwards, so lookups need no lock.
  static const LengthIndex built;
  return built;
}

const Row* find_row(std::string_view name) {
  // Guards the array access below, since the name comes from the caller and can have any length.
  if (name.size() > longest_name) return nullptr;
  // For "collect_project", 15 characters, the group holds get_preferences and collect_project, so
  // two comparisons find it. An empty name meets an empty group and gives null. If a name were
  // listed twice, the earlier row would win.
  for (const Row* row : index().groups[name.size()]) {
    if (row->info.name == name) return row;
  }
  return nullptr;
}

// Runs a handler and turns an exception into the framework's error, so that nothing escapes.
Outcome run_handler(Handler handler, Invocation& inv) {
  try {
    return handler(inv);
  } catch (...) {
    // The exception's text goes out as a framework error, through reject_message.
    // current_exception has to be called inside the catch block, where the exception is still
    // active.
    return fail("command " + std::string(inv.command()) +
                " stopped: " + runtime::describe_exception(std::current_exception()));
  }
}

}  // namespace

// The span refers to the static index, so callers may keep it for the life of the program.
std::span<const CommandInfo> registered_commands() { return index().infos; }

bool is_registered(std::string_view name) { return find_row(name) != nullptr; }

// False means the name is unknown; the invocation is then neither answered nor moved from, and the
// caller still has to deal with it. True means it has been answered or will be, and for a task the
// caller's object has been moved from by then.
bool command_dispatcher(Invocation& invocation) {
  const Row* row = find_row(invocation.command());
  if (row == nullptr) return false;
  // Only sync is told apart; task and task_blocking take the same path below. A sync handler holds
  // up the calling thread until its reply is sent.
  if (row->info.execution == Execution::sync) {
    send(invocation, run_handler(row->handler, invocation));
    return true;
  }
  // The handlers of this program's subsystems block (files, archives, the Engine, HTTP), so
  // every task runs its handler on the blocking pool; the reply goes out from there.
  auto inv = std::make_shared<Invocation>(std::move(invocation));
  // Reached through inv because invocation was moved from just above. The row is still usable, as
  // it lies in the static table and not in the invocation.
  runtime::Runtime& rt = inv->app().runtime();
  Handler handler = row->handler;
  Stopped stopped = row->stopped;
  // run_handler is left out on purpose here: an exception has to reach the runtime and become a
  // TaskFailure, so that stopped can answer in the subsystem's own form. Both lambdas share inv,
  // which keeps the invocation alive until the reply is sent.
  auto work = [inv, handler] { return handler(*inv); };
  rt.run_blocking(std::move(work), [inv, stopped](runtime::TaskResult<Outcome> done) {
    // A finished task may still hold a refused argument or a missing state, which the Outcome
    // overload of send handles. Only work that did not finish goes to stopped, whose Reply uses
    // the other overload.
    if (done) send(*inv, *done);
    else send(*inv, stopped(done.error()));
  });
  return true;
}

}  // namespace brisel::commands
