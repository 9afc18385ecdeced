// Opens a signed-in user's real client page in headless Chromium and prints, once the page has
// read what waits for this device, the counts on the Quick Handoff and Render Node items and the
// rows of the Incoming Handoffs panel. Prints one JSON line.
//   node waiting_cues.mjs <frontend folder> <page url>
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
  const cue = (name) =>
    page.evaluate((item) => {
      const button = [...document.querySelectorAll(".destinations button")].find((b) => b.textContent?.includes(item));
      return button?.querySelector(".cue")?.textContent ?? null;
    }, name);
  // Both counts are read when the page opens: the render request is counted, and so is the
  // Handoff that waits beside it.
  await page.waitForFunction(
    () => ["Render Node", "Quick Handoff"].every((item) =>
      [...document.querySelectorAll(".destinations button")].some((b) => b.textContent?.includes(item) && b.querySelector(".cue"))),
    null, { timeout: 60000 });
  const cues = { renderNode: await cue("Render Node"), quickHandoff: await cue("Quick Handoff") };
  const nav = page.getByRole("navigation", { name: "Brisel navigation" });
  await nav.getByRole("button", { name: /^Quick Handoff/ }).click();
  const panel = page.getByRole("region", { name: "Incoming Handoffs" });
  await panel.getByRole("button", { name: "Receive" }).first().waitFor({ timeout: 60000 });
  const listed = await panel.getByRole("listitem").locator("strong").allTextContents();
  console.log(JSON.stringify({ cues, listed }));
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
