// The local freeze commands through the client's dispatcher, with the Engine stand-in: the
// review's reply and the authority it leaves, one operation at a time, the cancel, the argument
// refusals and the capability's fingerprint.

#include <gtest/gtest.h>

#include <future>

#include "client_shell/command_table.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"
#include "desktop/application.hpp"
#include "desktop/invocation.hpp"
#include "integration/local_freeze/support.hpp"
#include "local_freeze/commands.hpp"
#include "local_freeze/runtime.hpp"

namespace brisel::local_freeze {
namespace {

using namespace testing;
using nlohmann::json;

// Two different well-formed ids, so that a test can tell one operation's entry and authority from
// the other's. Both are in lower case, which lets the upper-case spelling serve as a different
// text for the same UUID.
constexpr std::string_view first_id = "6f1c2b0e-3d4a-4e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view second_id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// A reply that does not come in time is also given as an Outcome with ok false, but its text is
// "<no reply>", which matches none of the failure records compared below.
struct Outcome {
  bool ok = false;
  std::string json;
};

// Turns the two callbacks of a reply into one future. A std::promise takes a single value, so a
// second answer to the same call would throw std::future_error, and future() can be called once
// for each sink.
class Sink final : public desktop::ReplySink {
 public:
  void resolve(std::string json) override { promise_.set_value({true, std::move(json)}); }
  void reject(std::string json) override { promise_.set_value({false, std::move(json)}); }
  std::future<Outcome> future() { return promise_.get_future(); }

 private:
  std::promise<Outcome> promise_;
};

// Commands go in by name through the dispatcher and replies come back as text. app_ and runtime_
// belong to the client started last; a test that starts another assigns app_ itself, while
// start_client replaces runtime_.
class LocalFreezeCommands : public LocalFreezeStandIn {
 protected:
  void SetUp() override {
    LocalFreezeStandIn::SetUp();
    app_ = start_client(freeze_host_);
  }

  // A client instance: a built application with its own runtime on the given host.
  desktop::App start_client(std::shared_ptr<LocalFreezeHost> host) {
    desktop::AppContext context;
    context.identifier = "app.brisel.client";
    context.version = "0.1.7";
    context.assets = std::make_shared<desktop::EmbeddedAssetSource>();
    auto built = desktop::ApplicationBuilder().build(std::move(context));
    EXPECT_TRUE(built);
    // The vector owns the application and app_ is a handle from it. The unique_ptr keeps the
    // object at its address when the vector grows.
    applications_.push_back(std::make_unique<desktop::Application>(std::move(*built)));
    auto app = applications_.back()->handle();
    // The fixture keeps a share of the runtime it hands to the application, so a test can act on
    // the very runtime that the commands use, as ABrokenLockAdmitsNothing does.
    runtime_ = std::make_shared<LocalFreezeRuntime>(std::move(host));
    app.manage(runtime_);
    return app;
  }

  // Returns without waiting for the reply, which is what lets a test hold one review open while it
  // sends other commands. The future is taken before the sink is handed over, and it stays valid
  // after the sink is gone.
  std::future<Outcome> start(const std::string& name, const json& args) {
    auto sink = std::make_shared<Sink>();
    auto future = sink->future();
    desktop::Invocation inv(app_, name, args.dump(), "main", "main", desktop::CallOrigin{}, {}, sink);
    EXPECT_TRUE(commands::command_dispatcher(inv)) << name;
    return future;
  }
  // The wait is bounded so that a lost reply fails the test instead of hanging it. It has to stay
  // longer than the slowest command sent through it.
  Outcome call(const std::string& name, const json& args) {
    auto future = start(name, args);
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {false, "<no reply>"};
    return future.get();
  }

  // Arguments that a review accepts as they stand; the tests alter single keys of the copy they
  // get. With empty overrides no expectedGraphFingerprint is needed, while a non-empty list
  // without one is refused.
  json review_args(std::string_view id) const {
    return {{"operationId", id},
            {"source", source_},
            {"recipientCapability", json::parse(R"({"plugins":[{"name":"Sytrus","format":"vst3"}]})")},
            {"overrides", json::array()}};
  }

  std::vector<std::unique_ptr<desktop::Application>> applications_;
  desktop::App app_;
  std::shared_ptr<LocalFreezeRuntime> runtime_;
};

TEST_F(LocalFreezeCommands, AReviewLeavesAnAuthorityThatANewClientLoads) {
  auto reply = call("review_resolution_project", review_args(first_id));
  ASSERT_TRUE(reply.ok) << reply.json;
  // rfind with position 0 can match only at the start, so this tests for a prefix and pins the
  // order of the first keys.
  ASSERT_EQ(reply.json.rfind(R"({"schema":"brisel.resolution-review","schema_version":1,"data":{"project_graph":)", 0),
            0u)
      << reply.json.substr(0, 200);
  const auto review = brisel::json::read<ResolutionReview>(reply.json);
  ASSERT_TRUE(review);
  // Reading the reply into its type and writing it again must give the same bytes, by the general
  // writer and by the review's own. A field lost, renamed or moved on the way would show here.
  EXPECT_EQ(brisel::json::write_compact(*review), reply.json);
  EXPECT_EQ(write_review_reply(*review), reply.json);

  // Another client instance on the same folders.
  applications_.clear();
  // The second client gets a new runtime and a copy of the host object, so it does not start from
  // the first client's runtime.
  auto host = std::make_shared<LocalFreezeHost>(*freeze_host_);
  app_ = start_client(host);
  // The store is opened on the data folder directly, not through a client, so the values come from
  // what the first review saved.
  auto loaded = AuthorityStore(data()).load_review_authority(first_id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->revision, 1u);
  EXPECT_EQ(loaded->plan_fingerprint, review->data.freeze_plan.data.plan_fingerprint);
  EXPECT_EQ(loaded->recipient_capability_fingerprint, review->data.freeze_plan.data.recipient_capability_fingerprint);

  // Its next review of the operation is revision 2.
  ASSERT_TRUE(call("review_resolution_project", review_args(first_id)).ok);
  EXPECT_EQ(AuthorityStore(data()).load_review_authority(first_id)->revision, 2u);
}

// A project whose folder and file names are not UTF-8, named by the page in the lossless text:
// the review reads the file at its bytes, and its authority keeps the text, which leads back to
// the same file for the next review and for the steps that load it.
TEST_F(LocalFreezeCommands, AProjectWhoseNameIsNotUtf8IsReviewedAndLoadedAtItsBytes) {
  // 0xE9 is followed by a space, a "t" or a dot, none of them a continuation byte, so the name is
  // not valid UTF-8. The same characters are not hex digits, which is also what ends each \xe9
  // escape in the literal.
  const std::string bytes = write("Caf\xe9 Beats/Demo \xe9t\xe9.flp", read(source_));
  const std::string text = brisel::text::path_text(bytes);
  // Were the two equal, the rest would pass without the lossless text having done anything. The
  // raw bytes could not be sent in any case: dump() throws on a string that is not UTF-8.
  ASSERT_NE(text, bytes);
  auto args = review_args(first_id);
  args["source"] = text;
  auto reply = call("review_resolution_project", args);
  ASSERT_TRUE(reply.ok) << reply.json;
  auto loaded = AuthorityStore(data()).load_review_authority(first_id);
  ASSERT_TRUE(loaded);
  // The authority holds the canonical path, so the expected value goes through fs::canonical too;
  // comparing with the path as written would fail wherever a folder above it is a symbolic link.
  EXPECT_EQ(loaded->source_path, brisel::text::path_text(fs::canonical(bytes)));
  EXPECT_EQ(brisel::text::path_from_text(loaded->source_path), fs::canonical(bytes));
  // The same project again is the same binding.
  ASSERT_TRUE(call("review_resolution_project", args).ok);
  EXPECT_EQ(AuthorityStore(data()).load_review_authority(first_id)->revision, 2u);
}

TEST_F(LocalFreezeCommands, OneOperationAtATimeAndItsCancel) {
  const auto pid_file = work() / "engine.pid";
  // The delay of 60000 ms is six times the 10 seconds allowed for the end below, so a review that
  // ends in that time was ended by the cancel and not by the delay running out.
  scenario(json::array({{{"match", {"resolution", "review"}}, {"pid_file", pid_file.string()}, {"delay_ms", 60000}}}));
  auto running = start("review_resolution_project", review_args(first_id));
  // The pid proves that the Engine is running before the next command is sent. Without this step
  // the second review could arrive first and be the one admitted.
  const pid_t engine = read_pid(pid_file);
  ASSERT_GT(engine, 0);

  // The refusal is immediate and does not queue the second review; it carries the phase of the
  // refused command.
  auto second = call("review_resolution_project", review_args(second_id));
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.json, R"({"code":"invalid_input","phase":"review"})");
  std::string upper(first_id);
  // The cast to unsigned char is needed because toupper is undefined for negative values. Only
  // letters change: "6f1c" becomes "6F1C", and digits and hyphens stay.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Ids are matched by their exact text. The upper-case spelling is a valid UUID that names no
  // running operation, so the answer is false; a text that is no UUID gets a failure record
  // instead.
  EXPECT_EQ(call("cancel_local_freeze_project", {{"operationId", upper}}).json, "false");
  EXPECT_EQ(call("cancel_local_freeze_project", {{"operationId", "not-a-uuid"}}).json,
            R"({"code":"invalid_input","phase":"cancel"})");
  // Neither the refused review nor the two cancels that matched nothing may have touched the
  // running Engine.
  EXPECT_TRUE(process_alive(engine));
  auto cancelled = call("cancel_local_freeze_project", {{"operationId", first_id}});
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.json, "true");

  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto ended = running.get();
  EXPECT_FALSE(ended.ok);
  EXPECT_EQ(ended.json, R"({"code":"cancelled","phase":"review"})");
  // Checked right after the reply with no further wait, so the Engine process must have ended by
  // the time the page hears of the cancel.
  EXPECT_FALSE(process_alive(engine));
  EXPECT_EQ(call("cancel_local_freeze_project", {{"operationId", first_id}}).json, "false");
  // A cancelled review saves no authority. find is used here because it has an answer for an id
  // without one.
  EXPECT_FALSE(AuthorityStore(data()).find_review_authority(first_id).value());

  // The entry is gone after a failure and after a success: the next operation is admitted.
  scenario(json::array({{{"match", {"resolution"}},
                         {"exit_code", 2},
                         {"stderr", R"({"error":true,"code":"RESOLUTION_PLAN_UNAVAILABLE","message":"m"})"}}}));
  // The Engine's own code moves to detail_code and its message is kept, while code becomes the
  // client's name for the failure: RESOLUTION_PLAN_UNAVAILABLE gives plan_unavailable.
  EXPECT_EQ(
      call("review_resolution_project", review_args(second_id)).json,
      R"({"code":"plan_unavailable","detail_code":"RESOLUTION_PLAN_UNAVAILABLE","message":"m","phase":"review"})");
  log_only();
  EXPECT_TRUE(call("review_resolution_project", review_args(second_id)).ok);
  // The id that was cancelled can be reviewed again; a cancel does not use it up.
  EXPECT_TRUE(call("review_resolution_project", review_args(first_id)).ok);
  EXPECT_EQ(call("cancel_local_freeze_project", {{"operationId", first_id}}).json, "false");
}

// The registry on its own, without dispatcher or Engine: begin takes the single entry and returns
// its flag, cancel sets that flag, and end frees the entry. Both cancel and end act only when the
// id is the one entered.
TEST(LocalFreezeRuntimeRegistry, AdmissionAndCancelByExactText) {
  LocalFreezeRuntime runtime(std::make_shared<LocalFreezeHost>());
  auto flag = runtime.begin(first_id, "review");
  ASSERT_TRUE(flag);
  // The failure carries the phase passed to this begin, "prepare", and not that of the review
  // which holds the entry.
  EXPECT_EQ(runtime.begin(second_id, "prepare").error(), failure(LocalFreezeFailureCode::invalid_input, "prepare"));
  // The same id is refused as well: begin does not join an operation that is already running.
  EXPECT_EQ(runtime.begin(first_id, "review").error(), failure(LocalFreezeFailureCode::invalid_input, "review"));
  EXPECT_FALSE(flag->is_cancelled());
  EXPECT_EQ(runtime.cancel("6F1C2B0E-3D4A-4E5F-8A9B-0C1D2E3F4A5B"), false);
  EXPECT_FALSE(flag->is_cancelled());
  EXPECT_EQ(runtime.cancel(first_id), true);
  EXPECT_EQ(runtime.cancel(first_id), true);  // twice while it runs
  EXPECT_TRUE(flag->is_cancelled());
  // Because end checks the id, a call for some other operation cannot free the entry and let a
  // second one in beside the first.
  runtime.end(second_id);  // another id leaves the entry
  EXPECT_EQ(runtime.cancel(first_id), true);
  runtime.end(first_id);
  EXPECT_EQ(runtime.cancel(first_id), false);
  auto next = runtime.begin(second_id, "prepare");
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->is_cancelled());  // a new operation gets a new flag
}

TEST_F(LocalFreezeCommands, AWorkThatThrowsIsAnInternalEngineFailureAndEndsTheEntry) {
  // The changed member goes into a copy, so the fixture's own host keeps its working
  // local_data_dir.
  auto throwing = std::make_shared<LocalFreezeHost>(*freeze_host_);
  // The return type has to be written out: a lambda that only throws would be deduced as void,
  // which does not convert to a function giving an optional path.
  throwing->local_data_dir = []() -> std::optional<fs::path> { throw std::runtime_error("disk on fire"); };
  applications_.clear();
  app_ = start_client(throwing);
  auto reply = call("review_resolution_project", review_args(first_id));
  EXPECT_FALSE(reply.ok);
  // The text of the exception does not reach the page; the record has only the code and the phase
  // "internal".
  EXPECT_EQ(reply.json, R"({"code":"engine_failure","phase":"internal"})");
  EXPECT_EQ(call("cancel_local_freeze_project", {{"operationId", first_id}}).json, "false");
  // The lock is not broken by it: the next review is admitted (and fails the same way).
  EXPECT_EQ(call("review_resolution_project", review_args(second_id)).json,
            R"({"code":"engine_failure","phase":"internal"})");
}

TEST_F(LocalFreezeCommands, ABrokenLockAdmitsNothing) {
  try {
    // An exception thrown while the lock is held breaks it, unlike one thrown by the work in the
    // test above. After that both review and cancel are refused, each with its own phase.
    runtime_->hold_lock([] { throw std::runtime_error("holder ended"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call("review_resolution_project", review_args(first_id)).json,
            R"({"code":"private_workspace_unavailable","phase":"review"})");
  EXPECT_EQ(call("cancel_local_freeze_project", {{"operationId", first_id}}).json,
            R"({"code":"private_workspace_unavailable","phase":"cancel"})");
  // The refusal comes before the Engine is started, so no run is recorded.
  EXPECT_TRUE(runs().empty());
}

TEST_F(LocalFreezeCommands, ADamagedProjectIsRefusedWithTheEnginesCause) {
  // A project cut short, as an interrupted save leaves it: the Engine refuses to read it, and the
  // page's failure record keeps the Engine's code and sentence beside the step that failed.
  const std::string bytes = read(source_);
  // The review names source_, so the shortened bytes have to land under that file's own name. The
  // subtraction needs a project of at least three bytes.
  write("song.flp", bytes.substr(0, bytes.size() - 3));
  auto reply = call("review_resolution_project", review_args(first_id));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(
      reply.json,
      R"({"code":"invalid_input","detail_code":"RESOLUTION_SOURCE_INVALID","message":"The project could not be read.","phase":"review"})");
  EXPECT_FALSE(AuthorityStore(data()).find_review_authority(first_id).value());
}

TEST_F(LocalFreezeCommands, ArgumentRefusals) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::optional<std::string> reply;  // the failure record; nothing for the framework's refusal
  };
  // Two layers refuse here. Arguments that do not decode get the framework's plain string; those
  // that decode but break a rule of the review get a failure record. The relative source leads to
  // the same existing file, so it is refused for its form alone.
  const Case cases[] = {
      {"no recipientCapability", [](json& a) { a.erase("recipientCapability"); }, std::nullopt},
      {"no overrides", [](json& a) { a.erase("overrides"); }, std::nullopt},
      {"overrides with the page's key spelling",
       [](json& a) {
         // The keys inside an override are in snake case, unlike the command's own arguments. The
         // graph fingerprint is supplied so that "issueId" is the only thing wrong; the last case
         // has the right key and lacks the fingerprint.
         a["overrides"] = json::array({{{"issueId", "i"}, {"action", "keep_live"}}});
         a["expectedGraphFingerprint"] = std::string(64, 'a');
       },
       std::nullopt},
      {"source not a string", [](json& a) { a["source"] = 7; }, std::nullopt},
      {"operation id not a UUID", [](json& a) { a["operationId"] = "op-1"; },
       R"({"code":"invalid_input","phase":"review"})"},
      {"relative source", [&](json& a) { a["source"] = fs::relative(source_, fs::current_path()).string(); },
       R"({"code":"invalid_input","phase":"review"})"},
      {"overrides without a graph fingerprint",
       [](json& a) {
         a["overrides"] = json::array({{{"issue_id", "i"}, {"action", "keep_live"}}});
       },
       R"({"code":"invalid_input","phase":"review"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one change does not carry over into the next.
    json args = review_args(first_id);
    c.change(args);
    auto reply = call("review_resolution_project", args);
    EXPECT_FALSE(reply.ok);
    if (c.reply) {
      EXPECT_EQ(reply.json, *c.reply);
    } else {
      // The framework's refusal is a JSON string, so its first character is the quotation mark.
      EXPECT_EQ(reply.json.rfind("\"invalid args `", 0), 0u) << reply.json;
    }
  }
  EXPECT_TRUE(runs().empty());
  const std::string refused = call("cancel_local_freeze_project", json::object()).json;
  EXPECT_EQ(refused.rfind("\"invalid args `", 0), 0u) << refused;
  EXPECT_NE(refused.find("` for command `cancel_local_freeze_project`: "), std::string::npos) << refused;

  // A null capability is a capability like any other; an upper-case id is accepted as it is.
  json null_capability = review_args(first_id);
  // Present but null differs from absent: the first case above erased this key and was refused.
  // sourceCandidateId may be either, since review_args leaves it out.
  null_capability["recipientCapability"] = nullptr;
  null_capability["sourceCandidateId"] = nullptr;
  EXPECT_TRUE(call("review_resolution_project", null_capability).ok);
  json upper = review_args("6F1C2B0E-3D4A-4E5F-8A9B-0C1D2E3F4A5B");
  EXPECT_TRUE(call("review_resolution_project", upper).ok);
  EXPECT_TRUE(AuthorityStore(data()).find_review_authority("6F1C2B0E-3D4A-4E5F-8A9B-0C1D2E3F4A5B").value());
}

// Each case is checked along two paths, the function called directly and the whole command, and
// against a canonical text written by hand, so the code under test does not supply its own
// expected value.
TEST_F(LocalFreezeCommands, TheCapabilityFingerprintIsTheCanonicalText) {
  struct Case {
    const char* page_text;
    const char* canonical;
  };
  // Keys are sorted at each level and spaces dropped, while arrays keep their order. Control
  // characters stay escaped, "\/" becomes "/", and other characters are written as UTF-8. Of a
  // repeated key the last value stays. 1e2 is written 100.0, and 12345678901234567890, above the
  // signed 64-bit maximum but within the unsigned one, keeps its digits.
  const Case cases[] = {
      {R"({"b":1, "a":{"z":[true,null],"y":2.5}})", R"({"a":{"y":2.5,"z":[true,null]},"b":1})"},
      {R"({"s":"q\"b\\ \b\f\n\r\t \u0001\u001f \/ é 漢 😀"})",
       "{\"s\":\"q\\\"b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f / é 漢 😀\"}"},
      {R"({"k":"x","k":"last"})", R"({"k":"last"})"},
      {R"([0.1, 1e2, 12345678901234567890])", R"([0.1,100.0,12345678901234567890])"},
  };
  fs::create_directories(work() / "kept");
  scenario(json::array({{{"match", {"resolution", "review"}},
                         {"builtin", true},
                         {"keep_files", {{"dir", (work() / "kept").string()}, {"args", {4}}}}}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page_text);
    const std::string expected = digest::sha256_hex(c.canonical);
    // The page's text as the bridge hands it over.
    const auto value = brisel::json::read<brisel::json::Value>(c.page_text);
    ASSERT_TRUE(value);
    EXPECT_EQ(fingerprint_recipient_capability(*value), expected);

    json args = review_args(first_id);
    // Parsing here and dump() in start write the value anew, so the command does not see page_text
    // in its first spelling. The direct read above covers that.
    args["recipientCapability"] = json::parse(c.page_text);
    ASSERT_TRUE(call("review_resolution_project", args).ok);
    EXPECT_EQ(read(work() / "kept/recipient-capability.json"), c.canonical);
    // Argument 6 of the latest run is the fingerprint, which must agree with the file passed
    // beside it.
    EXPECT_EQ(runs().back()[6], expected);
    // Without this the next case could read the file of the one before. The authorities go too,
    // because each case reviews first_id with another capability.
    fs::remove(work() / "kept/recipient-capability.json");
    fs::remove_all(data() / std::string(authorities_folder_name));
  }
}

}  // namespace
}  // namespace brisel::local_freeze
