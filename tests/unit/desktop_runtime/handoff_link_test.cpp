// Recognising handoff deep links, and the pending link that waits for the page.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_runtime/handoff_deep_link.hpp"

namespace hdl = brisel::handoff_deep_link;

namespace {

constexpr const char* valid = "brisel://handoff/BH1-ABCD-EFGH-JKLM-NPQR";

struct LinkCase {
  const char* text;
  const char* code;  // nullptr: not a link
};

}  // namespace

TEST(HandoffLink, RecognisesOnlyTheExactForm) {
  const LinkCase cases[] = {
      {valid, "BH1-ABCD-EFGH-JKLM-NPQR"},
      {"brisel://handoff/bh1-abcd-efgh-jklm-npqr", "BH1-ABCD-EFGH-JKLM-NPQR"},
      {"BRISEL://handoff/BH1-2345-6789-WXYZ-ABCD", "BH1-2345-6789-WXYZ-ABCD"},
      {"  brisel://handoff/BH1-ABCD-EFGH-JKLM-NPQR\n", "BH1-ABCD-EFGH-JKLM-NPQR"},
      {"brisel://HANDOFF/BH1-ABCD-EFGH-JKLM-NPQR", nullptr},
      {"brisel://handoff:1/BH1-ABCD-EFGH-JKLM-NPQR", nullptr},
      {"brisel://u@handoff/BH1-ABCD-EFGH-JKLM-NPQR", nullptr},
      {"brisel://u:p@handoff/BH1-ABCD-EFGH-JKLM-NPQR", nullptr},
      {"brisel://handoff/BH1-ABCD-EFGH-JKLM-NPQR?", nullptr},
      {"brisel://handoff/BH1-ABCD-EFGH-JKLM-NPQR#", nullptr},
      {"brisel://handoff/BH1-ABCD-EFGH-JKLM-NPQR/", nullptr},
      {"brisel://handoff/x/BH1-ABCD-EFGH-JKLM-NPQR", nullptr},
      {"brisel://handoff/BH1-ABCD-EFGH-JKLM-NPQ%52", nullptr},
      {"brisel://handoff/BH1-ABCD-EFGH-JKLM- NPQ", nullptr},  // the parser encodes the space
      {"brisel://handoff", nullptr},
      {"https://handoff/BH1-ABCD-EFGH-JKLM-NPQR", nullptr},
      {"brisel://handoff/BH1-ABCD-EFGH-JKLM-NPQ", nullptr},    // 22 characters
      {"brisel://handoff/BH1-ABCD-EFGH-JKLM-NPQRS", nullptr},  // 24
      {"brisel://handoff/BH2-ABCD-EFGH-JKLM-NPQR", nullptr},
      {"brisel://handoff/BH1-ABCDE-FGH-JKLM-NPQR", nullptr},  // a dash moved
      {"brisel://handoff/BH1-ABC0-EFGH-JKLM-NPQR", nullptr},
      {"brisel://handoff/BH1-ABC1-EFGH-JKLM-NPQR", nullptr},
      {"brisel://handoff/BH1-ABCI-EFGH-JKLM-NPQR", nullptr},
      {"brisel://handoff/BH1-ABCO-EFGH-JKLM-NPQR", nullptr},
      {"brisel://handoff/bh1-abco-efgh-jklm-npqr", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto link = hdl::parse_handoff_link(c.text);
    if (c.code == nullptr) {
      EXPECT_FALSE(link);
    } else {
      ASSERT_TRUE(link);
      EXPECT_EQ(link->code, c.code);
    }
  }
}

TEST(HandoffLink, FirstValidArgumentWinsAndKeepsItsSpelling) {
  const std::vector<std::string> args = {"/opt/brisel/brisel-client-runtime", "--startup", "brisel://handoff/BH1-XXXX",
                                         "brisel://handoff/bh1-abcd-efgh-jklm-npqr", valid};
  EXPECT_EQ(hdl::find_handoff_deep_link(args), std::optional<std::string>("brisel://handoff/bh1-abcd-efgh-jklm-npqr"));
  EXPECT_EQ(hdl::find_handoff_link(args), (hdl::HandoffLink{"BH1-ABCD-EFGH-JKLM-NPQR"}));
  const std::vector<std::string> none = {"/x", "--startup"};
  EXPECT_FALSE(hdl::find_handoff_deep_link(none));
  EXPECT_FALSE(hdl::find_handoff_link(none));
}

TEST(HandoffLink, PendingLinkIsTakenOnceAndTheNewestWins) {
  const std::vector<std::string> args = {"/x", valid};
  auto state = hdl::PendingHandoffState::from_args(args);
  auto first = hdl::take_pending_handoff_link(state);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (hdl::HandoffLink{"BH1-ABCD-EFGH-JKLM-NPQR"}));
  EXPECT_EQ(hdl::take_pending_handoff_link(state).value(), std::nullopt);

  hdl::store_pending_handoff_link(state, {"BH1-2222-2222-2222-2222"});
  hdl::store_pending_handoff_link(state, {"BH1-3333-3333-3333-3333"});
  EXPECT_EQ(hdl::take_pending_handoff_link(state).value(), (hdl::HandoffLink{"BH1-3333-3333-3333-3333"}));
  EXPECT_EQ(hdl::handoff_link_json({"BH1-3333-3333-3333-3333"}), R"({"code":"BH1-3333-3333-3333-3333"})");
}

TEST(HandoffLink, PoisonedLockRefusesTheTakeAndSkipsTheStore) {
  hdl::PendingHandoffState state(hdl::HandoffLink{"BH1-2222-2222-2222-2222"});
  try {
    auto guard = state.slot().lock();
    throw 1;
  } catch (int) {
  }
  hdl::store_pending_handoff_link(state, {"BH1-3333-3333-3333-3333"});
  auto taken = hdl::take_pending_handoff_link(state);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "The pending Handoff context is unavailable.");
}
