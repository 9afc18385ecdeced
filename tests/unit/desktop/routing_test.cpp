// How the framework answers page calls before any window exists: permission refusals,
// unknown commands and plug-ins, the program's handler, and exactly one reply per call.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client_context.hpp"
#include "desktop/detail/app_core.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/invocation.hpp"
#include "platform/safe_fs.hpp"

namespace brisel::desktop {
namespace {

struct Recorded {
  std::vector<std::pair<bool, std::string>> replies;
};

class RecordingSink final : public ReplySink {
 public:
  explicit RecordingSink(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
  void resolve(std::string json) override { r_->replies.emplace_back(true, std::move(json)); }
  void reject(std::string json) override { r_->replies.emplace_back(false, std::move(json)); }

 private:
  std::shared_ptr<Recorded> r_;
};

class Routing : public ::testing::Test {
 protected:
  Application build(bool with_dialogs) {
    AppContext ctx;
    ctx.identifier = "app.brisel.test";
    ctx.assets = std::make_shared<EmbeddedAssetSource>();
    ctx.permissions = client::client_page_permissions();
    ApplicationBuilder builder;
    if (with_dialogs) builder.facility(std::make_unique<Dialogs>());
    builder.invoke_handler([this](Invocation& inv) {
      seen.emplace_back(inv.command());
      if (inv.command() == "echo") {
        inv.resolve(inv.args());
        return true;
      }
      if (inv.command() == "take_and_drop") return true;  // taken over, never answered
      return false;
    });
    auto app = builder.build(std::move(ctx));
    EXPECT_TRUE(app);
    return std::move(*app);
  }

  std::pair<bool, std::string> call(Application& app, std::string cmd, std::string args = "{}",
                                    CallOrigin origin = {true, "app://localhost/index.html"}) {
    auto recorded = std::make_shared<Recorded>();
    app.handle().core()->handle_page_call(detail::PageCall{std::move(cmd), std::move(args), "main", std::move(origin),
                                                           std::make_shared<RecordingSink>(recorded)});
    EXPECT_EQ(recorded->replies.size(), 1u) << "exactly one reply";
    return recorded->replies.empty() ? std::pair<bool, std::string>{} : recorded->replies.front();
  }

  std::vector<std::string> seen;
};

TEST_F(Routing, EveryCallGetsOneReplyOrRefusal) {
  auto app = build(false);
  auto str = [](const std::string& s) { return nlohmann::json(s).dump(); };
  struct Case {
    std::string cmd;
    bool ok;
    std::string reply;
  } cases[] = {
      {"echo", true, R"({"a":1})"},
      {"unknown_command", false, str("Command unknown_command not found")},
      {"take_and_drop", false, str("The command take_and_drop ended without a reply.")},
      {"plugin:window|set_size", false, str("Command plugin:window|set_size not allowed by ACL")},
      {"plugin:menu|new", false, str("Command plugin:menu|new not found")},
      {"plugin:dialog|open", false, str("plugin dialog not found")},
      {"plugin:window|minimize", false, str("The calling window is closed.")},
  };
  for (const auto& c : cases) {
    auto [ok, reply] = call(app, c.cmd, R"({"a":1})");
    EXPECT_EQ(ok, c.ok) << c.cmd;
    EXPECT_EQ(reply, c.reply) << c.cmd;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"echo", "unknown_command", "take_and_drop"}))
      << "framework calls never reach the program's handler";
}

TEST_F(Routing, RemotePagesReachNothingAndBadDialogOptionsAreRefused) {
  auto app = build(true);
  auto [ok, reply] = call(app, "echo", "{}", CallOrigin{false, "https://example.com/"});
  EXPECT_FALSE(ok);
  EXPECT_EQ(reply, nlohmann::json("Command echo not allowed by ACL").dump());
  EXPECT_TRUE(seen.empty());

  auto [dialog_ok, dialog_reply] = call(app, "plugin:dialog|open", R"({"options": {"multiple": "yes"}})");
  EXPECT_FALSE(dialog_ok);
  EXPECT_EQ(dialog_reply, nlohmann::json("The dialog options are not valid.").dump());
}

TEST(InvocationReplies, TheFirstReplyWins) {
  auto recorded = std::make_shared<Recorded>();
  {
    Invocation inv(App(), "cmd", "[1]", "main", "main", {}, {}, std::make_shared<RecordingSink>(recorded));
    EXPECT_TRUE(inv.args().is_object()) << "a non-object argument becomes {}";
    inv.resolve_json("1");
    inv.reject_message("late");
    Invocation moved = std::move(inv);
    moved.resolve_json("2");
  }
  ASSERT_EQ(recorded->replies.size(), 1u);
  EXPECT_EQ(recorded->replies[0], (std::pair<bool, std::string>{true, "1"}));
}

TEST(DialogOptions, ReadsThePageOptions) {
  auto options = dialog_options_from_json(nlohmann::json::parse(
      R"({"title": "Choose preview export", "multiple": false, "directory": false, "defaultPath": "/home/u",
          "filters": [{"name": "Preview audio", "extensions": ["wav", "mp3"]}]})"));
  ASSERT_TRUE(options);
  EXPECT_EQ(options->title, "Choose preview export");
  ASSERT_EQ(options->filters.size(), 1u);
  EXPECT_EQ(options->filters[0].extensions, (std::vector<std::string>{"wav", "mp3"}));
  EXPECT_TRUE(dialog_options_from_json(nlohmann::json()));
  EXPECT_FALSE(dialog_options_from_json(nlohmann::json::parse(R"({"filters": [{"name": "x", "extensions": [1]}]})")));
  EXPECT_FALSE(dialog_options_from_json(nlohmann::json::parse(R"({"title": 3})")));
}

// Paths cross the page in their lossless text: a name that is not UTF-8 goes out as that text
// (never failing the answer) and comes back as its bytes.
TEST(DialogOptions, StartInTheProposedFolderTheLastOneChosenMusicOrHome) {
  const auto dir = brisel::platform::TempDir::create(std::filesystem::temp_directory_path(), "brisel-dialog-");
  ASSERT_TRUE(dir);
  const std::string root = dir->path().native();
  for (const char* sub : {"/proposed", "/last", "/Music", "/home"}) std::filesystem::create_directories(root + sub);
  struct Case {
    const char* name;
    std::string default_path, last, music, expected;
  };
  const std::vector<Case> cases = {
      {"a proposed folder", root + "/proposed", root + "/last", root + "/Music", root + "/proposed"},
      {"a proposed file's folder", root + "/proposed/Song.wav", root + "/last", root + "/Music", root + "/proposed"},
      {"a bare name: the last folder", "Song.wav", root + "/last", root + "/Music", root + "/last"},
      {"no last folder: Music", "Song.wav", "", root + "/Music", root + "/Music"},
      {"a folder gone: Music", root + "/gone/Song.wav", root + "/gone", root + "/Music", root + "/Music"},
      {"no Music: home", "", "", root + "/no-music", root + "/home"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(brisel::desktop::dialog_start_folder(c.default_path, c.last, c.music, root + "/home"), c.expected)
        << c.name;
}

TEST(DialogOptions, PathsTravelInTheirLosslessText) {
  const std::string latin1 = "/music/Caf\xe9 Beats";
  const std::string text = "/music/Caf\xf4\x8f\xbf\xa9 Beats";  // the byte 0xE9 as U+10FFE9
  EXPECT_EQ(dialog_answer({latin1}, false), nlohmann::json(text));
  EXPECT_EQ(dialog_answer({latin1, "/music/ok"}, true), (nlohmann::json{text, "/music/ok"}));
  EXPECT_TRUE(dialog_answer({}, true).is_null());
  EXPECT_NO_THROW((void)dialog_answer({latin1}, true).dump()) << "the page's answer is UTF-8";
  auto options = dialog_options_from_json(nlohmann::json{{"defaultPath", text}});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->default_path, latin1);
}

}  // namespace
}  // namespace brisel::desktop
