// Drives the Handoff view of the real client page in headless Chromium for a signed-in
// recipient with three incoming handoffs: receives the first with its progress box and opens
// its folder, receives the second (whose download the service refuses once) and restarts it
// from the interrupted transfers, receives the third (refused once as well) and cancels it.
// Save dialogs are answered with the given folders in turn. Prints one JSON line.
//   node handoff_page.mjs <frontend folder> <page url> <destination 1> <destination 2> <destination 3>
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [frontend, url, ...destinations] = process.argv.slice(2);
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
  const calls = [];
  const answers = [...destinations];
  await page.route("**/__brisel/invoke", async (route) => {
    const call = JSON.parse(route.request().postData() ?? "{}");
    calls.push(call.cmd);
    if (call.cmd === "plugin:dialog|save") {
      await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value: answers.shift() ?? null }) });
    } else {
      await route.continue();
    }
  });
  await page.goto(url);
  await page.getByRole("dialog").getByRole("button", { name: "Skip setup" }).click({ timeout: 60000 });
  await page.getByRole("dialog").waitFor({ state: "detached" });

  const nav = page.getByRole("navigation", { name: "Brisel navigation" });
  await nav.getByRole("button", { name: /^Quick Handoff/ }).click();
  // Received Handoffs live under the view's management section, which opens by itself once a
  // waiting Handoff is listed (a click on its summary would close it again).
  await page.locator("details.management[open]").waitFor({ timeout: 60000 });
  const panel = page.getByRole("region", { name: "Incoming Handoffs" });
  const row = (name) => panel.getByRole("listitem").filter({ hasText: name });
  await row("Night Drive").getByRole("button", { name: "Receive" }).waitFor({ timeout: 60000 });
  const listed = await panel.getByRole("listitem").locator("strong").allTextContents();

  // Every value the progress bar shows while the first receive runs, and the progress boxes seen.
  await page.evaluate(() => {
    window.__progress = [];
    window.__boxes = [];
    const seen = () => {
      for (const bar of document.querySelectorAll('[role="progressbar"]'))
        window.__progress.push({ now: bar.getAttribute("aria-valuenow"), text: bar.getAttribute("aria-valuetext") });
      for (const box of document.querySelectorAll('.progress-box[aria-label]')) {
        const bar = box.querySelector('[role="progressbar"]');
        window.__boxes.push({ label: box.getAttribute("aria-label"), text: bar?.getAttribute("aria-valuetext") ?? null });
      }
    };
    new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, attributes: true });
  });
  await row("Night Drive").getByRole("button", { name: "Receive" }).click();
  await row("Night Drive").getByRole("button", { name: "Open folder" }).waitFor({ timeout: 180000 });
  const progress = await page.evaluate(() => window.__progress);
  const receivedRow = await row("Night Drive").textContent();
  await row("Night Drive").getByRole("button", { name: "Open folder" }).click();

  // The second download is refused once: the row stays, the transfer waits as interrupted and is
  // listed without a Refresh.
  const notice = panel.locator("p.alert, p.ok");
  await row("Second Light").getByRole("button", { name: "Receive" }).click();
  await panel.getByRole("alert").waitFor({ timeout: 120000 });
  const failedText = await panel.getByRole("alert").textContent();
  const interrupted = page.getByRole("region", { name: "Interrupted transfers" });
  const waiting = (name) => interrupted.getByRole("listitem").filter({ hasText: name });
  await waiting("Second Light").waitFor({ timeout: 60000 });
  const interruptedRow = await waiting("Second Light").textContent();
  await page.evaluate(() => (window.__boxes = []));
  await waiting("Second Light").getByRole("button", { name: "Restart" }).click();
  await panel.getByText("The incoming Handoff was downloaded again, verified, and materialized atomically.").waitFor({ timeout: 180000 });
  const restartBoxes = await page.evaluate(() => window.__boxes);
  await waiting("Second Light").waitFor({ state: "detached", timeout: 30000 });
  const restartedRow = await row("Second Light").textContent();

  // The third is refused once too, and cancelled.
  await row("Third Wave").getByRole("button", { name: "Receive" }).click();
  await panel.getByRole("alert").waitFor({ timeout: 120000 });
  await panel.getByRole("button", { name: "Refresh" }).click();
  await waiting("Third Wave").waitFor({ timeout: 60000 });
  await waiting("Third Wave").getByRole("button", { name: "Cancel" }).click();
  await panel.getByText("The interrupted transfer was cancelled. You can prepare a new Handoff.").waitFor({ timeout: 60000 });
  const cancelledNotice = await notice.textContent();
  // The list reloads after the notice: the group goes once nothing is left in it.
  await interrupted.waitFor({ state: "detached", timeout: 30000 }).catch(() => {});
  const interruptedLeft = await interrupted.count();

  console.log(JSON.stringify({ listed, progress, receivedRow, failedText, interruptedRow, restartBoxes, restartedRow,
                               cancelledNotice, interruptedLeft, calls }));
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
