// Signing out of the real client while the desktop has locked the keyring: the client cannot
// delete the stored session then. The user is signed out all the same, and the session never
// comes back: not through the background pass once the keyring is unlocked, not at the next
// start, whether or not the service confirmed the revocation.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/handoff_view/user_client.hpp"
#include "fakes/production_service/production_service.hpp"
#include "gui/desktop/xvfb_session.hpp"
#include "integration/session_broker/locked_keyring.hpp"
#include "platform/safe_fs.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string text_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until the file holds `wanted` (the client writes it when the event happened).
bool wait_for_text(const fs::path& file, const std::string& wanted, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (text_of(file).find(wanted) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void sign_out_with_the_keyring_locked(bool revocation_fails) {
  auto service = brisel::fakes::ProductionService::start();
  brisel::testing::XvfbSession x;
  ASSERT_TRUE(x.ok());
  auto dir = brisel::platform::TempDir::create(fs::temp_directory_path(), "brisel-locked-sign-out-");
  ASSERT_TRUE(dir);
  const fs::path bus_file = dir->path() / "bus-address";
  const fs::path log = dir->path() / "home/.local/state/brisel/client.log";
  std::size_t exchanges = 0;
  {
    brisel::handoff_e2e::UserClient client(x.display(), dir->path(), *service,
                                           {"BRISEL_TEST_BUS_FILE=" + bus_file.string()});
    ASSERT_TRUE(client.bridged());
    json signed_in = client.invoke("start_production_sign_in", {{"providerKey", "google"}});
    ASSERT_TRUE(signed_in["ok"].get<bool>()) << signed_in;
    // The page's start-up sync stores and registers the device's transport key right after the
    // sign-in; the keyring is locked once that is done, so that the lock meets the sign-out.
    const std::string key = "/v1/devices/" + signed_in["value"]["device"]["id"].get<std::string>() + "/transport-key";
    ASSERT_TRUE(brisel::testing::wait_until([&] { return !service->requests_to("PUT", key).empty(); },
                                            std::chrono::seconds(60)))
        << "the page did not register the transport key";
    // This test process speaks to the client's keyring on the client's own bus.
    std::string bus;
    std::getline(std::ifstream(bus_file), bus);
    ASSERT_FALSE(bus.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    if (revocation_fails) service->add_fault({{"path", "/v1/auth/revoke"}, {"status", 503}, {"body", "{}"}});
    {
      brisel::testing::LockedKeyring locked;
      ASSERT_TRUE(locked.locked());
      json out = client.invoke("production_sign_out");
      EXPECT_FALSE(out["ok"].get<bool>()) << out;
      EXPECT_EQ(out["error"]["code"], "credential_store_delete_failed") << out;
      EXPECT_EQ(client.invoke("production_session_summary"), json({{"ok", true}, {"value", nullptr}}));
      exchanges = service->requests_to("POST", "/v1/auth/token").size();
      ASSERT_TRUE(locked.unlock());
    }
    // The background pass comes round within seconds of the unlock and deletes the session.
    EXPECT_TRUE(
        wait_for_text(log, "the session signed out earlier was removed from the keyring", std::chrono::seconds(60)))
        << text_of(log);
    EXPECT_EQ(client.invoke("production_session_summary"), json({{"ok", true}, {"value", nullptr}}));
  }
  // Quit, and start again.
  fs::remove(dir->path() / "bridge-url");
  brisel::handoff_e2e::UserClient again(x.display(), dir->path(), *service);
  ASSERT_TRUE(again.bridged());
  EXPECT_EQ(again.invoke("production_session_summary"), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(service->requests_to("POST", "/v1/auth/token").size(), exchanges)
      << "the signed-out session's refresh token was sent";
}

}  // namespace

TEST(LockedKeyringSignOut, StaysSignedOutWhenTheServiceConfirmedTheRevocation) {
  sign_out_with_the_keyring_locked(false);
}

TEST(LockedKeyringSignOut, StaysSignedOutWhenTheRevocationFailed) { sign_out_with_the_keyring_locked(true); }
