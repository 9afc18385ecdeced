// Drives the real client page, served by the program's loopback test bridge, in headless
// Chromium: skips the first-run setup, opens Settings from the account menu, switches the
// colour mode to Dark and waits until the view shows it. Prints one JSON line.
//   node settings_page.mjs <frontend folder> <page url>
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
  await page.getByRole("button", { name: /Account & settings/ }).click();
  await page.getByRole("menuitem", { name: "Settings" }).click();
  const title = await page.getByTestId("destination-title").textContent();
  const dark = page.getByRole("radio", { name: /^Dark/ });
  await dark.click();
  await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  await page.waitForFunction(() => document.querySelector("input[value=dark]")?.checked === true);
  const checked = await dark.isChecked();
  console.log(JSON.stringify({ title, checked, theme: await page.evaluate(() => document.documentElement.dataset.theme) }));
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
