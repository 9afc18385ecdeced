// The command table through the real dispatcher and invocations of a built (not running)
// application: registered names and their execution kinds, unknown names, the argument
// readers, and reply and failure JSON.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "client_shell/command_table.hpp"
#include "core/runtime/runtime.hpp"
#include "desktop/application.hpp"
#include "desktop/invocation.hpp"
#include "desktop_runtime/desktop_runtime.hpp"
#include "desktop_runtime/handoff_deep_link.hpp"
#include "p2p_handoff/runtime.hpp"
#include "session_broker/broker.hpp"
#include "unit/session_broker/memory_store.hpp"
#include "platform/safe_fs.hpp"
#include "preferences/preferences.hpp"

namespace fs = std::filesystem;
namespace cmd = brisel::commands;
namespace desktop = brisel::desktop;
using cmd::Execution;

namespace {

// What a command answered: ok separates a resolved reply from a rejected one, and json is the
// exact text sent. CommandTableTest::call also uses it for "<declined>" and "<no reply>", which
// are not JSON and so cannot be taken for a real answer.
struct Outcome {
  bool ok;
  std::string json;
};

// Turns a reply, possibly sent from another thread, into a future the test can wait on. A promise
// takes one value, so a second resolve or reject throws, and future() can likewise be called only
// once per sink.
class Sink final : public desktop::ReplySink {
 public:
  void resolve(std::string json) override { promise_.set_value({true, std::move(json)}); }
  void reject(std::string json) override { promise_.set_value({false, std::move(json)}); }
  std::future<Outcome> future() { return promise_.get_future(); }

 private:
  std::promise<Outcome> promise_;
};

// Gives each test its own built application and temporary directory. The application never runs;
// commands reach it through the handle app_. Members are destroyed in reverse order, so the handle
// goes first, then the application, and the directory last.
class CommandTableTest : public ::testing::Test {
 protected:
  // No state is registered here. A test registers what its commands need through app_.manage, and
  // a command whose state is missing answers with an error.
  void SetUp() override {
    auto dir = brisel::platform::TempDir::create(fs::temp_directory_path(), "brisel-commands-");
    ASSERT_TRUE(dir);
    tmp_ = std::make_unique<brisel::platform::TempDir>(std::move(*dir));
    desktop::AppContext context;
    context.identifier = "app.brisel.client";
    context.version = "0.1.7";
    context.assets = std::make_shared<desktop::EmbeddedAssetSource>();
    auto built = desktop::ApplicationBuilder().build(std::move(context));
    ASSERT_TRUE(built);
    application_ = std::make_unique<desktop::Application>(std::move(*built));
    app_ = application_->handle();
  }

  // Call this before any command that needs preferences. The returned pointer is the same object
  // the commands use, so a test can check the file behind it. The path lies under the test's
  // temporary directory, away from the user's own settings.
  std::shared_ptr<brisel::preferences::PreferencesState> with_preferences() {
    auto state = brisel::preferences::load_preferences_from(tmp_->path() / "prefs");
    EXPECT_TRUE(state);
    app_.manage(*state);
    return *state;
  }

  // Calls a command; `declined` tells whether the dispatcher refused the name.
  Outcome call(const std::string& name, const std::string& args = "{}", bool* declined = nullptr) {
    // The sink stays owned here as well as by the invocation, so its promise lives until the wait
    // below has ended.
    auto sink = std::make_shared<Sink>();
    auto future = sink->future();
    desktop::Invocation inv(app_, name, args, "main", "main", desktop::CallOrigin{}, {}, sink);
    // The dispatcher returns false for a name it does not know and sends no reply then. The early
    // return matters: waiting on the future would use up the whole timeout.
    const bool taken = cmd::command_dispatcher(inv);
    if (declined != nullptr) *declined = !taken;
    if (!taken) return {false, "<declined>"};
    // A synchronous command has replied by now, but a task replies later from elsewhere. The limit
    // turns a lost reply into a failed check instead of a test run that hangs.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "<no reply>"};
    return future.get();
  }

  std::unique_ptr<brisel::platform::TempDir> tmp_;
  std::unique_ptr<desktop::Application> application_;
  desktop::App app_;
};

}  // namespace

TEST_F(CommandTableTest, RegistersEachCommandOnceWithItsExecutionKind) {
  // The full list of commands with the way each one runs. It is compared as a whole, so adding,
  // removing or renaming a command, or changing its kind, must be matched here.
  const std::map<std::string, Execution> expected = {
      {"get_preferences", Execution::sync},
      {"refresh_plugin_root_statuses", Execution::task_blocking},
      {"set_language_preference", Execution::sync},
      {"set_appearance_preference", Execution::sync},
      {"set_background_preference", Execution::sync},
      {"set_sidebar_width_preference", Execution::sync},
      {"set_interface_scale_preference", Execution::sync},
      {"set_content_directory", Execution::sync},
      {"reset_file_location_preferences", Execution::sync},
      {"complete_onboarding", Execution::sync},
      {"set_plugin_roots", Execution::sync},
      {"export_safe_diagnostics", Execution::sync},
      {"set_start_with_windows_preference", Execution::task_blocking},
      {"get_desktop_runtime_status", Execution::sync},
      {"open_launcher_for_update", Execution::sync},
      {"reset_window_state", Execution::sync},
      {"get_recent_log", Execution::task_blocking},
      {"take_pending_handoff", Execution::sync},
      {"production_application_summary", Execution::sync},
      {"production_session_summary", Execution::task},
      {"production_identity_providers", Execution::task},
      {"start_production_sign_in", Execution::task},
      {"production_reauthenticate", Execution::task},
      {"production_link_identity", Execution::task},
      {"production_recover_account", Execution::task},
      {"production_sign_out", Execution::task},
      {"production_authenticated_request", Execution::task},
      {"get_project_library", Execution::task_blocking},
      {"refresh_project_library", Execution::task_blocking},
      {"register_project_root", Execution::task_blocking},
      {"remove_project_root", Execution::task_blocking},
      {"open_project_root", Execution::task_blocking},
      {"open_library_project", Execution::task_blocking},
      {"reveal_library_project", Execution::task_blocking},
      {"get_project_preview", Execution::task_blocking},
      {"set_preview_audio_override", Execution::task_blocking},
      {"prepare_library_project_analysis", Execution::task_blocking},
      {"record_project_analysis", Execution::task_blocking},
      {"get_project_library_notice", Execution::sync},
      {"inspect_project_source", Execution::task_blocking},
      {"plan_project_collection", Execution::task_blocking},
      {"collect_project", Execution::task_blocking},
      {"prepare_handoff_package", Execution::task_blocking},
      {"discard_handoff_package", Execution::sync},
      {"ensure_transport_key", Execution::task_blocking},
      {"ensure_outgoing_transfer_available", Execution::task_blocking},
      {"send_encrypted_revision", Execution::task_blocking},
      {"list_interrupted_transfers", Execution::task_blocking},
      {"cancel_interrupted_transfer", Execution::task_blocking},
      {"restart_interrupted_transfer", Execution::task_blocking},
      {"list_incoming_handoffs", Execution::task_blocking},
      {"download_incoming_handoff", Execution::task_blocking},
      {"open_received_folder", Execution::sync},
      {"open_received_project", Execution::sync},
      {"list_retained_p2p_handoff_custody", Execution::task_blocking},
      {"discard_retained_p2p_handoff_custody", Execution::task_blocking},
      {"receive_pending_p2p_handoff", Execution::task_blocking},
      {"list_pending_p2p_handoffs", Execution::task_blocking},
      {"cancel_pending_p2p_handoff", Execution::task_blocking},
      {"list_active_p2p_handoff_transfers", Execution::task_blocking},
      {"cancel_active_p2p_handoff_transfer", Execution::task_blocking},
      {"analyze_project", Execution::task_blocking},
      {"get_cached_project_analysis", Execution::task_blocking},
      {"capture_capability", Execution::task_blocking},
      {"scan_capability_inventory", Execution::task_blocking},
      {"get_capability_inventory_status", Execution::task_blocking},
      {"compare_recipient_capability", Execution::task_blocking},
      {"review_resolution_project", Execution::task_blocking},
      {"cancel_local_freeze_project", Execution::sync},
      {"request_remote_render_from_review", Execution::task_blocking},
      {"get_remote_render", Execution::task_blocking},
      {"cancel_remote_render", Execution::task_blocking},
      {"discard_remote_render", Execution::task_blocking},
      {"receive_remote_render_output", Execution::task_blocking},
      {"complete_remote_render", Execution::task_blocking},
      {"list_remote_renders", Execution::task_blocking},
      {"prepare_remote_freeze_handoff_package", Execution::task_blocking},
      {"list_visible_execution_nodes", Execution::task_blocking},
      {"execute_local_freeze_project", Execution::task_blocking},
      {"prepare_local_freeze_handoff_package", Execution::task_blocking},
      {"node_runtime_opt_in", Execution::task_blocking},
      {"node_runtime_disable", Execution::task_blocking},
      {"node_runtime_heartbeat", Execution::task_blocking},
      {"node_runtime_status", Execution::task_blocking},
      {"node_runtime_list_jobs", Execution::task_blocking},
      {"node_runtime_approve_job", Execution::task_blocking},
      {"node_runtime_reject_job", Execution::task_blocking},
      {"node_runtime_claim_approved_job", Execution::task_blocking},
      {"node_runtime_receive_approved_input", Execution::task_blocking},
      {"node_runtime_run_approved_job", Execution::task_blocking},
      {"node_runtime_cancel_job", Execution::task_blocking},
      {"node_runtime_reconcile_job", Execution::task_blocking},
  };
  std::map<std::string, Execution> registered;
  for (const auto& info : cmd::registered_commands()) {
    // A map would silently merge a repeated name, so the result of emplace is checked: false means
    // that the name was registered before.
    EXPECT_TRUE(registered.emplace(std::string(info.name), info.execution).second) << info.name;
    EXPECT_TRUE(cmd::is_registered(info.name));
  }
  EXPECT_EQ(registered, expected);
}

TEST_F(CommandTableTest, NamesMatchExactlyOrAreDeclined) {
  // Near misses of real names: a trailing space, other case, hyphens, one letter fewer or more.
  // The runs of "a" probe the lengths: 14 is that of the shortest registered name, get_recent_log,
  // and 38 is one more than the longest, prepare_remote_freeze_handoff_package.
  const std::vector<std::string> names = {
      "get_preferences ", "GET_PREFERENCES",  "get-preferences",    "",
      "get_preference",   "get_preferencesx", std::string(14, 'a'), std::string(38, 'a'),
      "analyze_projects", "Analyze_project"};
  for (const auto& name : names) {
    bool declined = false;
    call(name, "{}", &declined);
    EXPECT_TRUE(declined) << '"' << name << '"';
  }
}

TEST_F(CommandTableTest, MissingStateIsTheFrameworksErrorNamingTheParameter) {
  // with_preferences() is deliberately not called, so the lookup of the state fails before the
  // handler can run. The rejection is a plain JSON string, not a failure record.
  auto r = call("get_preferences");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(nlohmann::json::parse(r.json), "command get_preferences needs the state `state`, which is not registered");
}

TEST_F(CommandTableTest, ArgumentReadersAcceptAndRefuseByKind) {
  struct Case {
    const char* args;
    bool accepted;
  };
  // Runs one reader over a list of argument objects under the key k. A refusal must name both the
  // command and the key, so that the caller can tell which argument was wrong.
  auto check = [](const char* what, auto read, std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
      auto object = nlohmann::json::parse(c.args);
      cmd::Arguments args(object, "some_command");
      auto r = read(args);
      EXPECT_EQ(r.has_value(), c.accepted) << what << " " << c.args;
      if (!r) {
        EXPECT_NE(r.error().find("some_command"), std::string::npos);
        EXPECT_NE(r.error().find("`k`"), std::string::npos);
      }
    }
  };
  // An empty string is still text; whether it makes sense is left to the handler. Null and a
  // missing key are both refused.
  check("text", [](auto& a) { return a.text("k"); },
        {{R"({"k":"x"})", true},
         {R"({"k":""})", true},
         {R"({})", false},
         {R"({"k":null})", false},
         {R"({"k":1})", false}});
  // Missing and null both count as no value, but a value of another type is refused and not
  // treated as absent.
  check("optional text", [](auto& a) { return a.optional_text("k"); },
        {{R"({"k":"x"})", true}, {R"({})", true}, {R"({"k":null})", true}, {R"({"k":false})", false}});
  // Nothing is converted: the string "true" and the number 1 are not booleans.
  check("boolean", [](auto& a) { return a.boolean("k"); },
        {{R"({"k":true})", true}, {R"({"k":"true"})", false}, {R"({"k":1})", false}, {R"({})", false}});
  // Out-of-range numbers are refused, not wrapped: 70000 cut to 16 bits would become 4464 and look
  // valid. 240.0 is refused as well, since a floating point number does not count as an integer
  // even when it is whole.
  check("u16", [](auto& a) { return a.u16("k"); },
        {{R"({"k":0})", true},
         {R"({"k":65535})", true},
         {R"({"k":65536})", false},
         {R"({"k":70000})", false},
         {R"({"k":-1})", false},
         {R"({"k":240.5})", false},
         {R"({"k":240.0})", false},
         {R"({"k":"240"})", false},
         {R"({})", false}});
  check("u32", [](auto& a) { return a.u32("k"); },
        {{R"({"k":4294967295})", true}, {R"({"k":4294967296})", false}, {R"({"k":-4})", false}});
  // One element of the wrong type refuses the whole list; the valid ones are not kept.
  check("text list", [](auto& a) { return a.text_list("k"); },
        {{R"({"k":[]})", true},
         {R"({"k":["a","b"]})", true},
         {R"({"k":["a",1]})", false},
         {R"({"k":"a"})", false},
         {R"({})", false}});
  // For a generic value null is a value like any other, so only a missing key is refused.
  check("value", [](auto& a) { return a.value("k"); },
        {{R"({"k":null})", true}, {R"({"k":[1]})", true}, {R"({})", false}});
  check("optional value", [](auto& a) { return a.optional_value("k"); }, {{R"({"k":null})", true}, {R"({})", true}});
  // An enumeration is accepted as its exact lowercase name or as an object with that name as its
  // only key and null inside. Any other content under the key, such as 1, is refused.
  check("enumeration", [](auto& a) { return a.template record<brisel::preferences::LanguagePreference>("k"); },
        {{R"({"k":"korean"})", true},
         {R"({"k":{"korean":null}})", true},
         {R"({"k":"Korean"})", false},
         {R"({"k":{"korean":1}})", false},
         {R"({"k":null})", false},
         {R"({})", false}});

  auto object = nlohmann::json::parse(R"({"k":null})");
  // Two layers are involved here: the read succeeds, and the optional inside it is empty. The
  // checks look at the inner one, as the cases above only saw that reading succeeded.
  EXPECT_FALSE(cmd::Arguments(object, "c").optional_value("k").value());
  EXPECT_FALSE(cmd::Arguments(object, "c").optional_text("k").value());
}

namespace {
// An argument record with every field kind that carries a nested value: a generic value, an
// optional one and a list read by its element's table.
struct NestedArguments {
  brisel::json::Value extra;
  std::optional<brisel::json::Value> maybe;
  std::vector<std::vector<std::string>> lists;
};
}  // namespace

template <>
struct brisel::json::RecordTraits<NestedArguments> {
  static constexpr std::string_view name = "NestedArguments";
  // The defaulted fields may be missing, and so may the optional one, which lets each case below
  // supply a single key.
  static constexpr auto fields = std::tuple{json::field("extra", &NestedArguments::extra).defaulted(),
                                            json::field("maybe", &NestedArguments::maybe),
                                            json::field("lists", &NestedArguments::lists).defaulted()};
  static constexpr json::Unknown unknown = json::Unknown::skip;
  static constexpr bool array_form = false;
};

// Copying or reading a value recurses once a level, so a value nested beyond the budget is
// refused as an argument before it is touched, however deep it goes.
TEST(CommandArguments, AValueNestedBeyondTheBudgetIsRefusedBeforeItIsCopied) {
  // Gives the text of arrays nested to the given depth: nested(2) is "[[]]".
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The limit is 127 levels, counting the arguments object: a value of 126 levels fits and one of
  // 127 does not. For lists the accepted case has two levels, because its type allows no more; 127
  // levels must still give the recursion error and not a type error, which shows that depth is
  // checked first.
  struct Case {
    const char* key;
    std::size_t levels;  // of the argument's value; the arguments object is one more
    bool accepted;
  } cases[] = {
      {"extra", 126, true}, {"extra", 127, false}, {"extra", 50'000, false},
      {"maybe", 126, true}, {"maybe", 127, false}, {"maybe", 50'000, false},
      {"lists", 2, true},   {"lists", 127, false}, {"lists", 50'000, false},
  };
  for (const auto& c : cases) {
    const auto object = nlohmann::json::parse("{\"" + std::string(c.key) + "\":" + nested(c.levels) + "}");
    // Reads the arguments into the record without running a command. The name "probe" serves only
    // for the error text.
    const auto read = cmd::detail::read_only<NestedArguments>(object, "probe");
    EXPECT_EQ(read.has_value(), c.accepted) << c.key << " " << c.levels;
    if (!read) {
      EXPECT_EQ(read.error(), "invalid args `" + std::string(c.key) + "` for command `probe`: recursion limit exceeded")
          << c.key << " " << c.levels;
    }
  }
  // The readers for single arguments keep the same limit, even for an enumeration, whose type
  // could never match such a value.
  const auto deep = nlohmann::json::parse("{\"k\":" + nested(50'000) + "}");
  EXPECT_FALSE(cmd::Arguments(deep, "probe").value("k"));
  EXPECT_FALSE(cmd::Arguments(deep, "probe").record<brisel::preferences::LanguagePreference>("k"));
  // Each array or object counts as one level. Here the outer array, the inner array, the object
  // and its empty array make four, so a limit of 4 holds and 3 does not. A plain number has no
  // levels and fits within 0.
  EXPECT_TRUE(cmd::nests_within(nlohmann::json::parse("[1,[2,{\"a\":[]}],3]"), 4));
  EXPECT_FALSE(cmd::nests_within(nlohmann::json::parse("[1,[2,{\"a\":[]}],3]"), 3));
  EXPECT_TRUE(cmd::nests_within(nlohmann::json::parse("7"), 0));
}

TEST_F(CommandTableTest, RefusedArgumentStopsBeforeTheHandler) {
  auto state = with_preferences();
  // 70000 does not fit 16 bits, so the argument reader refuses it with a plain string that names
  // the argument and the command. The handler's own refusals are records with a kind, which is how
  // the two can be told apart.
  auto refused = call("set_sidebar_width_preference", R"({"sidebarWidth":70000})");
  EXPECT_FALSE(refused.ok);
  auto text = nlohmann::json::parse(refused.json).get<std::string>();
  EXPECT_NE(text.find("sidebarWidth"), std::string::npos);
  EXPECT_NE(text.find("set_sidebar_width_preference"), std::string::npos);

  // In range for the reader, out of range for the handler: the owner's failure record.
  auto invalid = call("set_sidebar_width_preference", R"({"sidebarWidth":400})");
  EXPECT_FALSE(invalid.ok);
  EXPECT_EQ(invalid.json,
            R"({"kind":"sidebar_width_invalid","message":"Sidebar width is outside the supported range."})");
  // Neither refused call has written the preferences file, and loading the state did not create it
  // either.
  EXPECT_FALSE(fs::exists(state->path()));

  // 200 passes both the reader and the handler, and the argument "extra" is ignored. This is the
  // first call that saves, so the file exists afterwards.
  auto saved = call("set_sidebar_width_preference", R"({"sidebarWidth":200,"extra":[1,2]})");
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(nlohmann::json::parse(saved.json)["preferences"]["sidebar_width"], 200);
  EXPECT_TRUE(fs::exists(state->path()));

  // A missing or null path clears the directory.
  for (const char* args : {R"({"kind":"collect"})", R"({"kind":"collect","path":null})"}) {
    // The kind "collect" selects default_collect_directory. A missing path and a null one must
    // give the same result, as the argument is optional.
    auto cleared = call("set_content_directory", args);
    ASSERT_TRUE(cleared.ok) << cleared.json;
    EXPECT_TRUE(
        nlohmann::json::parse(cleared.json)["preferences"]["directories"]["default_collect_directory"].is_null());
  }
}

TEST_F(CommandTableTest, TaskCommandsReplyLaterAndReadTheirArgumentsThere) {
  with_preferences();
  // This command runs as a blocking task, so the reply comes after the dispatcher has returned,
  // and call() waits for it.
  auto refreshed = call("refresh_plugin_root_statuses");
  ASSERT_TRUE(refreshed.ok) << refreshed.json;
  EXPECT_TRUE(nlohmann::json::parse(refreshed.json)["plugin_root_statuses"].is_array());

  // Starts as true so that the check below proves the dispatcher took the command. A bad argument
  // to a task command does not make it decline the name; the failure comes as an ordinary
  // rejection.
  bool declined = true;
  auto missing = call("register_project_root", "{}", &declined);
  EXPECT_FALSE(declined);  // taken over; the rejection arrives from the task
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(nlohmann::json::parse(missing.json).is_string());
}

TEST_F(CommandTableTest, PendingHandoffRepliesTheLinkThenNull) {
  app_.manage(std::make_shared<brisel::handoff_deep_link::PendingHandoffState>(
      brisel::handoff_deep_link::HandoffLink{"BH1-ABCD-EFGH-JKLM-NPQR"}));
  // Taking the link also removes it from the state, so it is delivered once. The second call
  // succeeds with null, because having nothing pending is not an error.
  auto first = call("take_pending_handoff");
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.json, R"({"code":"BH1-ABCD-EFGH-JKLM-NPQR"})");
  auto second = call("take_pending_handoff");
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(second.json, "null");
}

TEST_F(CommandTableTest, DesktopRuntimeStatusAndItsFailure) {
  namespace dr = brisel::desktop_runtime;
  // Only two fields are set. The others keep their defaults, and the exact reply below therefore
  // pins those defaults as well as the names and order of the members.
  dr::DesktopRuntimeFields fields;
  fields.launch_kind = dr::LaunchKind::windows_startup;
  fields.started_in_background = true;
  auto state = std::make_shared<dr::DesktopRuntimeState>(fields, nullptr);
  app_.manage(state);
  auto status = call("get_desktop_runtime_status");
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.json,
            R"({"launch_kind":"windows_startup","started_in_background":true,"autostart_registered":false,)"
            R"("autostart_target":"launcher","registration_message":null,"update_channel":"production",)"
            R"("tray_available":false})");
  // The guard is destroyed while the exception unwinds, and that marks the lock as poisoned. It
  // has to be created inside the try block: released normally, it would leave the lock usable and
  // the next call would succeed.
  try {
    auto guard = state->fields().lock();
    throw 1;
  } catch (int) {
  }
  // The command does not return fields that may be half updated; it answers with a failure record
  // that carries the lock's own message.
  auto poisoned = call("get_desktop_runtime_status");
  EXPECT_FALSE(poisoned.ok);
  EXPECT_EQ(poisoned.json, R"({"kind":"desktop_runtime_unavailable","message":"Desktop runtime status is unavailable: )"
                           R"(poisoned lock: another task failed inside"})");
}

namespace {

// A value of the wrong type for a field of this kind, and a valid one for the fields before it;
// nothing for a field that accepts any value.
struct Samples {
  std::optional<nlohmann::json> wrong;
  std::optional<nlohmann::json> valid;
};

// Picks test values from a field's kind, so new commands are covered without a list to maintain.
// An empty wrong means that no value can be refused for its type; an empty valid means that none
// can be made up here.
Samples samples_for(const brisel::json::detail::Codec& codec) {
  using brisel::json::detail::Kind;
  switch (codec.kind) {
    case Kind::string: return {7, "x"};
    case Kind::boolean: return {"yes", true};
    case Kind::u8:
    case Kind::u16:
    case Kind::u32:
    case Kind::u64:
    // Integers of every width get the digit as a string, which also shows that strings are not
    // converted to numbers.
    case Kind::usize: return {"1", 1};
    case Kind::value: return {std::nullopt, 1};
    case Kind::sequence: return {"x", nlohmann::json::array()};
    case Kind::enumeration: {
      // The names come from the enumeration's own table, so the first one is valid whatever the
      // type is.
      const auto* info = static_cast<const brisel::json::detail::EnumInfo*>(codec.info());
      return {7, std::string(info->names[0])};
    }
    case Kind::optional: {
      // Null is valid for an optional field whatever it contains, even where the inner kind has no
      // valid sample. The wrong value must come from the inner kind, since null would be accepted.
      auto inner = samples_for(*codec.inner());
      return {inner.wrong, nullptr};
    }
    // Other kinds, such as nested records, refuse a number, but no valid value can be built
    // without knowing their members.
    default: return {7, std::nullopt};
  }
}

}  // namespace

TEST(CommandTables, EveryArgumentTableRefusesAWrongTypeWithTheFrameworksText) {
  std::size_t checked = 0;
  for (const cmd::CommandTable* table : cmd::client_command_tables()) {
    for (const cmd::CommandRow& row : table->rows) {
      const auto* info = static_cast<const brisel::json::detail::RecordInfo*>(row.arguments->info());
      // Collects valid values for the fields already passed. Fields are read in order and the
      // first fault is reported, so each earlier field must be right for the error to name the one
      // under test.
      nlohmann::json valid = nlohmann::json::object();
      for (std::size_t i = 0; i < info->field_count; ++i) {
        const auto& field = info->fields[i];
        const auto samples = samples_for(*field.codec);
        if (samples.wrong) {
          // The wrong value goes into a copy, which keeps the collected object valid for later
          // fields. For the second field the arguments are a valid first field plus a wrong second
          // one.
          nlohmann::json args = valid;
          args[std::string(field.name)] = *samples.wrong;
          auto read = row.read_only(args, row.info.name);
          ASSERT_FALSE(read) << row.info.name << " accepted " << args.dump();
          const std::string prefix =
              "invalid args `" + std::string(field.name) + "` for command `" + std::string(row.info.name) + "`: ";
          // The prefix must name this very field and command. The reason after the colon depends
          // on the kind and is not compared.
          EXPECT_EQ(read.error().rfind(prefix, 0), 0u) << read.error();
          ++checked;
        }
        if (!samples.valid) break;  // later fields need a valid record before them
        valid[std::string(field.name)] = *samples.valid;
      }
      // Keys a command does not name stay ignored.
      valid["notAnArgument"] = nlohmann::json::array({1, 2});
      // Only commands without arguments are checked for acceptance. For the others the object may
      // be incomplete, as the loop stops at a field that has no valid sample.
      if (info->field_count == 0) {
        EXPECT_TRUE(row.read_only(valid, row.info.name)) << row.info.name;
      }
    }
  }
  // Guards against passing with nothing tested, for example if the tables were empty or no field
  // had a wrong value.
  EXPECT_GT(checked, 25u);
}

TEST(CommandTables, ANameTwoTablesHoldIsRefusedAtStartUp) {
  // The real tables join without a conflict. What follows builds small faulty sets by hand to see
  // them refused.
  ASSERT_TRUE(cmd::client_command_index()) << cmd::client_command_index().error();

  // Relies on the order of the tables and their rows: preferences comes first, its first row is
  // get_preferences and its second is refresh_plugin_root_statuses. Moving them changes the names
  // expected in the messages below.
  const auto& preferences = *cmd::client_command_tables()[0];
  // The same row under a second table is enough for a conflict, since names are unique across all
  // tables and not only within one. The error names both owners in the order they were joined.
  const cmd::CommandRow copy[] = {preferences.rows[0]};
  const cmd::CommandTable other{"other", preferences.stopped, copy};
  const cmd::CommandTable* const tables[] = {&preferences, &other};
  auto joined = cmd::CommandIndex::join(tables);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "command get_preferences is declared by both preferences and other");

  // A task needs its subsystem's failure for work that stopped.
  const cmd::CommandTable silent{"silent", nullptr, preferences.rows.subspan(1, 1)};
  // The table holds one row, taken from position 1, and has no function for stopped work. That row
  // runs as a blocking task, so if its work threw there would be no failure to answer with;
  // joining refuses it up front.
  const cmd::CommandTable* const lone[] = {&silent};
  auto refused = cmd::CommandIndex::join(lone);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("refresh_plugin_root_statuses runs as a task"), std::string::npos);
}

namespace {
// Throws instead of returning its error type, which stands for work that stops unexpectedly and
// not for a failure the command reports itself.
brisel::Result<std::string, std::string> explode() { throw std::runtime_error("disk on fire"); }
// The added prefix makes it visible in the reply that this function produced the answer.
std::string explode_stopped(const brisel::runtime::TaskFailure& f) { return "stopped: " + f.message; }
}  // namespace

TEST_F(CommandTableTest, ATaskThatStopsIsAnsweredWithItsSubsystemsFailure) {
  // Through the dispatcher: the work throws on the blocking pool, the table's failure answers.
  static constexpr cmd::CommandRow rows[] = {cmd::row<&explode>("explode", Execution::task_blocking)};
  // A table only views its rows, so the rows have to live at least as long as the table does; both
  // are static here.
  static constexpr cmd::CommandTable table{"test", &cmd::stopped<&explode_stopped>, rows};
  const cmd::CommandTable* const tables[] = {&table};
  // The command exists only in this test, so it needs an index of its own; command_dispatcher
  // would decline the name.
  auto index = cmd::CommandIndex::join(tables);
  ASSERT_TRUE(index);
  auto sink = std::make_shared<Sink>();
  auto future = sink->future();
  desktop::Invocation inv(app_, "explode", "{}", "main", "main", desktop::CallOrigin{}, {}, sink);
  ASSERT_TRUE(index->dispatch(inv));
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = future.get();
  EXPECT_FALSE(r.ok);
  // The text passes through three steps: the exception says "disk on fire", the runtime puts "task
  // failed: " in front, and explode_stopped adds "stopped: ". The result is sent as a JSON string.
  EXPECT_EQ(r.json, R"("stopped: task failed: disk on fire")");

  // Each subsystem's own failure for such a task.
  const std::map<std::string, std::string> expected = {
      {"preferences",
       R"({"kind":"plugin_root_status_unavailable","message":"Plugin folder availability could not be checked.","detail":"task failed: disk on fire"})"},
      {"desktop_runtime",
       R"({"kind":"autostart_registration_failed","message":"Start at login could not be updated: task failed: disk on fire"})"},
      {"session_broker", R"({"code":"internal","message":"The session operation stopped before it finished."})"},
      {"project_library",
       R"({"detail":"task failed: disk on fire","kind":"internal","message":"The library operation stopped."})"},
      {"project_packaging",
       R"({"detail":"task failed: disk on fire","kind":"internal","message":"Project packaging stopped before the Engine finished."})"},
      {"encrypted_transfer",
       R"({"code":"transfer_outcome_unknown","message":"The encrypted transfer could not be completed safely."})"},
      {"transfer_flows",
       R"({"code":"transfer_outcome_unknown","message":"The encrypted transfer could not be completed safely."})"},
      {"p2p_handoff",
       R"({"code":"transfer_outcome_unknown","message":"The encrypted P2P Handoff outcome could not be verified safely."})"},
      {"project_doctor",
       R"({"detail":"task failed: disk on fire","kind":"internal","message":"Project Doctor stopped before the analysis finished."})"},
      {"capability",
       R"({"detail":"task failed: disk on fire","kind":"internal","message":"Capability capture stopped before the local Engine finished."})"},
      {"local_freeze", R"({"code":"engine_failure","phase":"internal"})"},
      {"remote_render", R"({"code":"outcome_unknown","phase":"task"})"},
      {"node_runtime", R"("invalid_request")"},
  };
  // Compared as a whole map, so a table that gains such a function needs an entry above. The
  // replies differ in shape: some carry the task's message as detail, others a fixed text or code
  // without it, and node_runtime answers with a bare string.
  std::map<std::string, std::string> answered;
  const brisel::runtime::TaskFailure failure{brisel::runtime::TaskFailure::Kind::failed, "task failed: disk on fire"};
  for (const cmd::CommandTable* t : cmd::client_command_tables()) {
    // A table may leave the function out only if none of its rows runs as a task, as joining
    // refuses it otherwise.
    if (t->stopped == nullptr) continue;
    auto reply = t->stopped(failure);
    EXPECT_FALSE(reply.ok);
    answered[std::string(t->subsystem)] = reply.json;
  }
  EXPECT_EQ(answered, expected);
}

TEST_F(CommandTableTest, PeerToPeerHandoffRowsWriteTheirRepliesAndFailures) {
  namespace sb = brisel::session_broker;
  // The broker gets an in-memory credential store and a loopback address, so the test depends
  // neither on the machine's saved credentials nor on a real service. Nobody is signed in.
  sb::BrokerOptions options;
  options.origin = "https://127.0.0.1:9";
  options.credential_store = std::make_shared<brisel::testing_support::MemoryCredentialStore>();
  app_.manage(std::shared_ptr<sb::SessionBroker>(sb::create_session_broker(std::move(options))));
  app_.manage(std::make_shared<brisel::p2p_handoff::HandoffP2pRuntime>());
  // The same fixed record answers several different failures below, so the caller learns only that
  // the outcome is unknown.
  const std::string p2p_unknown =
      R"({"code":"transfer_outcome_unknown","message":"The encrypted P2P Handoff outcome could not be verified safely."})";
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    std::string reply;
  };
  // A send that is not running can be cancelled while signed out, and this succeeds with the state
  // "not_active". The other commands fail, with the session ids "s.1" and "s/1" both leading to
  // the same record.
  const Case cases[] = {
      // An unknown send needs no sign-in.
      {"cancel_active_p2p_handoff_transfer", R"({"operationId":"op"})", true, R"({"state":"not_active"})"},
      {"list_active_p2p_handoff_transfers", "{}", false, "<signed out>"},
      {"list_pending_p2p_handoffs", "{}", false, p2p_unknown},
      {"receive_pending_p2p_handoff", R"({"sessionId":"s.1"})", false, p2p_unknown},
      {"cancel_pending_p2p_handoff", R"({"sessionId":"s/1"})", false, p2p_unknown},
  };
  for (const auto& c : cases) {
    auto r = call(c.name, c.args);
    // The marker stands for a rejection of which only the code is compared, leaving its message
    // open. The other rows must match the reply byte for byte.
    if (c.reply == "<signed out>") {
      EXPECT_FALSE(r.ok) << c.name;
      EXPECT_EQ(nlohmann::json::parse(r.json)["code"], "transfer_outcome_unknown") << c.name;
      continue;
    }
    EXPECT_EQ(r.ok, c.ok) << c.name << " " << r.json;
    EXPECT_EQ(r.json, c.reply) << c.name;
  }
}
