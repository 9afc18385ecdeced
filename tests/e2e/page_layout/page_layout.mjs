// Drives the real client page in headless Chromium and reads its layout faults: Tab in the
// first-run dialog, then, signed in against the production-service stand-in with a request of
// each direction and an accepted collaborator, every view at 1280×800 and 1000×700; then the
// open task list with a finished Project Doctor run (held by the Engine stand-in until the
// release file is written, so that it finishes while another view is shown) and the open
// account menu, in English and Korean. Prints one JSON line
// {dialogFocus, views: {<view at size>: [faults]}, openedTask}.
//   node page_layout.mjs <frontend folder> <page url> <service origin> <project folder> <release file> <check release file>
// The service's certificate authority comes in NODE_EXTRA_CA_CERTS.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { layoutFaults } from "./layout_faults.mjs";

const [frontend, url, origin, projects, release, releaseCheck] = process.argv.slice(2);
const { chromium } = createRequire(join(frontend, "package.json"))("playwright-core");
const profile = mkdtempSync(join(tmpdir(), "brisel-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  viewport: { width: 1280, height: 800 },
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--lang=en-US"],
});
const control = async (path, body) => {
  const reply = await fetch(
    `${origin}${path}`,
    body === undefined
      ? {}
      : {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(body),
        },
  );
  if (!reply.ok) throw new Error(`${path}: ${reply.status}`);
  return reply.json();
};
try {
  const page = await context.newPage();
  await page.goto(url);
  const dialog = page.getByRole("dialog");
  await dialog.waitFor({ timeout: 60000 });
  // The dialog's first check (held by the Engine stand-in until its release file exists) disables
  // every button while it runs: the focus stays inside the dialog.
  await page.waitForFunction(() => [...document.querySelectorAll('[role="dialog"] button')].every((b) => b.disabled), null, { timeout: 60000 });
  const focusAfterCheck = await page.evaluate(() => document.querySelector('[role="dialog"]').contains(document.activeElement));
  writeFileSync(releaseCheck, "");
  await page.waitForFunction(() => [...document.querySelectorAll('[role="dialog"] button')].some((b) => !b.disabled), null, { timeout: 60000 });
  for (let i = 0; i < 8; i++) await page.keyboard.press("Tab");
  const dialogFocus = await page.evaluate(() => document.querySelector('[role="dialog"]').contains(document.activeElement));
  await dialog.getByRole("button", { name: "Skip setup" }).click();
  await dialog.waitFor({ state: "detached" });

  await page
    .getByRole("navigation")
    .getByRole("button", { name: /^People/ })
    .click();
  await page.waitForFunction(
    () => {
      const s = document.querySelector('[role="combobox"][aria-label="Identity provider"]');
      return s && !s.disabled && !s.querySelector(".select-value.placeholder");
    },
    null,
    { timeout: 30000 },
  );
  await page.getByRole("button", { name: "Continue in browser" }).click();
  await page.getByRole("region", { name: "Signed in as" }).getByText(/^P-/).waitFor({ timeout: 60000 });

  // Two people: one asks this user, one accepted; this user asks a third.
  const state = await control("/__control/state");
  const me = state.users[0].id;
  for (const [other, requester, status] of [
    ["usr_ara", "usr_ara", "pending"],
    ["usr_jun", me, "accepted"],
    ["usr_min", me, "pending"],
  ]) {
    await control("/__control/sessions", {
      user_id: other,
      device_id: `dev_${other}`,
    });
    await control("/__control/relationships", {
      requester_id: requester,
      addressee_id: requester === me ? other : me,
      status,
    });
  }
  await page.getByRole("button", { name: "Refresh" }).first().click();
  await page.getByRole("button", { name: "Accept" }).first().waitFor({ timeout: 30000 });

  const views = {};
  for (const [width, height] of [
    [1280, 800],
    [1000, 700],
  ]) {
    await page.setViewportSize({ width, height });
    const items = page.locator(".destinations button");
    const count = await items.count();
    for (let i = 0; i < count; i++) {
      await items.nth(i).click();
      const title = (await page.getByTestId("destination-title").textContent()).trim();
      // The view's first reads settle: no button of it shows a running label's spinner.
      await page.waitForFunction(() => !document.querySelector("main.content .spinner"), null, { timeout: 30000 }).catch(() => undefined);
      views[`${title} ${width}x${height}`] = await page.evaluate(layoutFaults);
    }
  }

  // A Project Doctor run from the library, finished while People is shown: an unread task.
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.evaluate(async (path) => {
    const mod = await import(document.querySelector('link[rel="modulepreload"]')?.href ?? "/assets/index.js");
    await mod.invoke("register_project_root", { path });
  }, projects);
  await page.locator(".destinations button").nth(0).click();
  const row = page.getByRole("button", { name: "Preview Song in Brisel" });
  await row.waitFor({ timeout: 30000 });
  await row.click({ button: "right" });
  await page.getByRole("menuitem", { name: "Project Doctor" }).click();
  const toggle = page.locator(".tasks > button");
  await toggle.filter({ hasText: "running" }).waitFor({ timeout: 30000 });
  await page
    .getByRole("navigation")
    .getByRole("button", { name: /^People/ })
    .click();
  writeFileSync(release, "");
  await toggle.filter({ hasText: "unread" }).waitFor({ timeout: 60000 });
  await toggle.click();
  await page.locator(".tasks li").first().waitFor();
  views["open task list"] = await page.evaluate(layoutFaults);
  // A click on the task's title opens its result.
  const openedTask = await page
    .locator(".tasks li strong")
    .first()
    .click({ timeout: 5000 })
    .then(
      async () => (await page.getByTestId("destination-title").textContent()).trim(),
      (e) =>
        `not clicked: ${
          String(e.message)
            .split("\n")
            .find((l) => l.includes("intercepts")) ?? "timeout"
        }`,
    );

  for (const language of ["english", "korean"]) {
    if (language === "korean") {
      await page.evaluate(async () => {
        const mod = await import(document.querySelector('link[rel="modulepreload"]')?.href ?? "/assets/index.js");
        await mod.invoke("set_language_preference", { language: "korean" });
      });
      await page.reload();
      await page.waitForFunction(() => document.documentElement.lang === "ko", null, { timeout: 30000 });
    }
    await page.locator(".account > button").click();
    await page.getByRole("menu").waitFor();
    views[`open account menu ${language}`] = await page.evaluate(layoutFaults);
    await page.keyboard.press("Escape");
  }
  console.log(JSON.stringify({ dialogFocus, focusAfterCheck, views, openedTask }));
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
