// Drives the collection panel of the library view's preview in headless Chromium. The folder and
// save dialogs are answered by the test (the page's dialog calls are fulfilled with the given
// folder and destination); every other call reaches the program and its Engine. Adds the folder,
// opens the project's preview, waits for the panel's inspection, chooses ZIP output, reviews the
// plan and collects. Prints one JSON line.
//   node collection_panel.mjs <frontend folder> <page url> <project folder> <destination>
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [frontend, url, folder, destination] = process.argv.slice(2);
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
  const saves = [];
  await page.route("**/__brisel/invoke", async (route) => {
    const call = JSON.parse(route.request().postData() ?? "{}");
    if (call.cmd === "plugin:dialog|open") {
      await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value: [folder] }) });
    } else if (call.cmd === "plugin:dialog|save") {
      saves.push(call.args?.options ?? null);
      await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value: destination }) });
    } else {
      await route.continue();
    }
  });
  await page.goto(url);
  await page.getByRole("dialog").getByRole("button", { name: "Skip setup" }).click({ timeout: 60000 });
  await page.getByRole("dialog").waitFor({ state: "detached" });

  await page.getByRole("button", { name: "Add folder", exact: true }).click();
  await page.getByRole("button", { name: "Preview Song in Brisel" }).click({ timeout: 30000 });
  const panel = page.getByRole("complementary", { name: "Brisel Preview" }).getByRole("region", { name: "Project collection" });

  // The inspection runs when the panel opens; its reading names the loose FLP.
  await panel.getByText("Original source stays read-only").waitFor({ timeout: 30000 });
  const inspected = await panel.locator("dl.facts").innerText();
  await panel.getByRole("radio", { name: /^ZIP/ }).check();
  await panel.getByRole("button", { name: "Review collection" }).click();
  await panel.locator("dl.plan-grid").waitFor({ timeout: 30000 });
  const planned = await panel.locator("dl.plan-grid").innerText();
  await panel.getByRole("button", { name: "Choose destination & collect" }).click();
  const result = panel.getByRole("status").filter({ hasText: "Collected" });
  await result.waitFor({ timeout: 30000 });
  const alerts = await panel.getByRole("alert").count();
  console.log(JSON.stringify({ inspected, planned, saves, result: await result.innerText(), alerts }));
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
