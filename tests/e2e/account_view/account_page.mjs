// Drives the People and Account views of the real client page in headless Chromium: signs in
// from People (the test plays the system browser), then opens the Account view from the
// account menu and reads the profile, linked providers, sessions and devices. Prints one JSON
// line.
//   node account_page.mjs <frontend folder> <page url>
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [frontend, url] = process.argv.slice(2);
const { chromium } = createRequire(join(frontend, "package.json"))("playwright-core");
const profile = mkdtempSync(join(tmpdir(), "brisel-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--lang=en-US"],
});
try {
  const page = await context.newPage();
  await page.goto(url);
  await page.getByRole("dialog").getByRole("button", { name: "Skip setup" }).click({ timeout: 60000 });
  await page.getByRole("dialog").waitFor({ state: "detached" });

  await page.getByRole("navigation").getByRole("button", { name: /^People/ }).click();
  const providerSelect = page.getByRole("combobox", { name: "Identity provider" });
  await page.waitForFunction(() => {
    const select = document.querySelector('[role="combobox"][aria-label="Identity provider"]');
    return select && !select.disabled && !select.querySelector(".select-value.placeholder");
  }, null, { timeout: 30000 });
  const chosenProvider = await providerSelect.locator(".select-value").textContent();
  await providerSelect.click();
  const providerList = page.getByRole("listbox", { name: "Identity provider" });
  const providers = await providerList.getByRole("option").locator(".select-label").allTextContents();
  await providerList.getByRole("option", { name: "Google" }).click();
  await providerList.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Continue in browser" }).click();
  const strip = page.getByRole("region", { name: "Signed in as" });
  await strip.waitFor({ timeout: 60000 });
  await strip.getByText(/^P-/).waitFor({ timeout: 30000 });
  const peopleStrip = await strip.textContent();

  await page.getByRole("button", { name: /Manage account/ }).click();
  await page.getByRole("menuitem", { name: "Account" }).click();
  const title = await page.getByTestId("destination-title").textContent();
  const sessions = page.getByRole("region", { name: "Sessions" });
  await sessions.getByText("· current").first().waitFor({ timeout: 30000 });
  const name = await page.getByTestId("account-name").textContent();
  const profileText = await page.getByRole("region", { name: "Active account" }).textContent();
  const providersText = await page.getByRole("region", { name: "Linked providers" }).locator("li").allTextContents();
  const sessionsText = await sessions.locator("li").allTextContents();
  const devicesText = await page.getByRole("region", { name: "Devices" }).locator("li").allTextContents();
  const deleteEnabled = async (text) => {
    await page.getByRole("textbox", { name: "Confirmation" }).fill(text);
    return page.getByRole("button", { name: "Request account deletion" }).isEnabled();
  };
  const deletion = { lower: await deleteEnabled("delete"), exact: await deleteEnabled("DELETE") };
  const unlinkEnabled = await page.getByRole("button", { name: "Unlink" }).isEnabled();
  console.log(JSON.stringify({ providers, chosenProvider, peopleStrip, title, name, profileText, providersText, sessionsText, devicesText, deletion, unlinkEnabled }));
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
