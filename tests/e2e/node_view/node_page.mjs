// Drives the Render Node view of the real client page in headless Chromium for a signed-in
// owner: enables the device (consent first), waits for the job a requester addresses to it,
// approves, claims (the input is not offered peer to peer: it waits in the relay) and renders
// it, checking that the view takes one action at a time. Prints one JSON line.
//   node node_page.mjs <frontend folder> <page url>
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
  const calls = [];
  await page.route("**/__brisel/invoke", async (route) => {
    const call = JSON.parse(route.request().postData() ?? "{}");
    if (String(call.cmd).startsWith("node_runtime_")) calls.push(call.cmd);
    await route.continue();
  });
  await page.goto(url);
  await page.getByRole("dialog").getByRole("button", { name: "Skip setup" }).click({ timeout: 60000 });
  await page.getByRole("dialog").waitFor({ state: "detached" });

  const nav = page.getByRole("navigation", { name: "Brisel navigation" });
  await nav.getByRole("button", { name: /^Render Node/ }).click();
  const view = page.getByRole("region", { name: "Render Node" });
  const notice = view.getByTestId("node-notice");

  // Enabling asks for consent first.
  await view.getByRole("button", { name: "Enable Render Node" }).click({ timeout: 60000 });
  const dialog = view.getByRole("dialog", { name: "Use this device as a Render Node" });
  const confirm = dialog.getByRole("button", { name: "Enable Render Node" });
  const disabledBeforeConsent = await confirm.isDisabled();
  await dialog.getByRole("checkbox").check();
  await confirm.click();
  await notice.filter({ hasText: "Render Node is enabled." }).waitFor({ timeout: 120000 });
  const registration = await view.getByTestId("node-registration-state").textContent();
  const stateNote = await view.getByTestId("node-state-note").textContent();

  // The requester's job arrives; the list is refreshed until it shows.
  const rows = view.locator('[data-testid^="node-job-"]');
  for (let i = 0; i < 120 && (await rows.count()) === 0; ++i) {
    await view.getByRole("button", { name: "Refresh", exact: true }).click();
    await page.waitForTimeout(500);
  }
  const row = rows.first();
  const listed = await row.textContent();
  await row.getByRole("button", { name: "Approve" }).click();
  await row.getByRole("button", { name: "Claim & receive" }).waitFor({ timeout: 60000 });
  const approved = await row.textContent();

  await row.getByRole("button", { name: "Claim & receive" }).click();
  await row.getByRole("button", { name: "Render & return" }).waitFor({ timeout: 60000 });
  const claimedNotice = await notice.textContent();

  // While the render runs, every other action of the view waits.
  await row.getByRole("button", { name: "Render & return" }).click();
  await page.waitForTimeout(300);
  const whileRunning = {
    refresh: await view.getByRole("button", { name: "Refresh", exact: true }).isDisabled(),
    disable: await view.getByRole("button", { name: "Disable Render Node" }).isDisabled(),
    cancel: await row.getByRole("button", { name: "Cancel run" }).isDisabled().catch(() => true),
  };
  await notice.filter({ hasText: "The verified WAV package was returned and committed." }).waitFor({ timeout: 240000 }).catch(async (e) => {
    console.error(await view.textContent());
    throw e;
  });
  await page.waitForFunction(() => {
    const r = document.querySelector('[data-testid^="node-job-"]');
    return r && r.textContent.includes("committed");
  }, null, { timeout: 30000 });
  const rendered = await rows.first().textContent();
  const actionsAfter = await rows.first().getByRole("button").count();
  console.log(JSON.stringify({ disabledBeforeConsent, registration, stateNote, listed, approved, claimedNotice,
                               whileRunning, rendered, actionsAfter, calls }));
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
