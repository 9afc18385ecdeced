// Walks the pages of two signed-out clients (their loopback test bridges) in headless Chromium:
// signs the first in with Google and the second with GitHub, exchanges People codes, makes and
// accepts a Quick Handoff code, then shows every view of both in light and dark, English and
// Korean, at 1280×800 and 1000×700. Saves a picture of each with the layout faults it found
// and writes index.html and faults.json into the output folder.
//   node scripts/page_walk.mjs <frontend folder> <output folder> <first page url> <second page url>
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const { layoutFaults } = await import(join(dirname(fileURLToPath(import.meta.url)), "../tests/e2e/page_layout/layout_faults.mjs"));

const [frontend, out, ...urls] = process.argv.slice(2);
const { chromium } = createRequire(join(frontend, "package.json"))("playwright-core");
mkdirSync(out, { recursive: true });

const users = [
  { name: "avery", provider: "Google", url: urls[0] },
  { name: "blake", provider: "GitHub", url: urls[1] },
];
const views = [
  ["library", /^Project Library/],
  ["doctor", /^Project Doctor/],
  ["people", /^People/],
  ["handoff", /^Quick Handoff/],
  ["capability", /^Device Capability/],
  ["execution-node", /^Render Node/],
];
const sizes = [
  [1280, 800],
  [1000, 700],
];

const profile = mkdtempSync(join(tmpdir(), "brisel-walk-"));
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const shots = [];
const steps = [];
const step = async (what, fn) => {
  try {
    await fn();
    steps.push({ what, ok: true });
  } catch (e) {
    steps.push({ what, ok: false, error: String(e?.message ?? e).split("\n")[0] });
  }
};
const pages = [];
try {
  for (const user of users) {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    pages.push(page);
    await page.goto(user.url);
    const shot = async (label) => {
      const file = `${user.name}-${label}.png`;
      await page.screenshot({ path: join(out, file) });
      shots.push({ user: user.name, label, file, faults: await page.evaluate(layoutFaults) });
    };
    user.page = page;
    user.shot = shot;
    await step(`${user.name}: first-run setup`, async () => {
      const dialog = page.getByRole("dialog");
      // A home whose setup was already done shows no dialog.
      if (!(await dialog.waitFor({ timeout: 20000 }).then(() => true, () => false))) return;
      await shot("onboarding");
      for (let i = 0; i < 4; i++) await page.keyboard.press("Tab");
      shots.at(-1).faults.push(...(await page.evaluate(layoutFaults)).filter((f) => f.startsWith("focus")));
      await dialog.getByRole("button", { name: "Skip setup" }).click();
      await dialog.waitFor({ state: "detached" });
    });
    await step(`${user.name}: sign in with ${user.provider}`, async () => {
      await page.getByRole("navigation").getByRole("button", { name: /^People/ }).click();
      const select = page.getByRole("combobox", { name: "Identity provider" });
      await page.waitForFunction(() => {
        const s = document.querySelector('[role="combobox"][aria-label="Identity provider"]');
        return s && !s.disabled && !s.querySelector(".select-value.placeholder");
      }, null, { timeout: 30000 });
      await select.click();
      await page.getByRole("listbox", { name: "Identity provider" }).getByRole("option", { name: user.provider }).click();
      await page.getByRole("button", { name: "Continue in browser" }).click();
      await page.getByRole("region", { name: "Signed in as" }).getByText(/^P-/).waitFor({ timeout: 60000 });
    });
  }
  const [avery, blake] = users;
  await step("Blake sends Avery a People request, Avery accepts", async () => {
    const code = (await avery.page.getByRole("region", { name: "Signed in as" }).getByText(/^P-/).first().textContent()).trim();
    await blake.page.getByRole("textbox", { name: "Collaborator People code" }).fill(code);
    await blake.page.getByRole("button", { name: "Send request" }).click();
    await blake.page.getByText("Waiting for consent since", { exact: false }).first().waitFor({ timeout: 30000 });
    await blake.shot("people-outgoing");
    await avery.page.getByRole("button", { name: "Accept" }).first().waitFor({ timeout: 30000 });
    await avery.shot("people-incoming");
    await avery.page.getByRole("button", { name: "Accept" }).first().click();
    await blake.page.getByText("Waiting for consent since", { exact: false }).first().waitFor({ state: "detached", timeout: 30000 });
  });
  await step("Blake makes a Quick Handoff link, Avery previews and accepts it", async () => {
    await blake.page.getByRole("navigation").getByRole("button", { name: /^Quick Handoff/ }).click();
    await blake.page.getByRole("button", { name: "Create Handoff link" }).first().click();
    const link = await blake.page.locator(".share-card .code, .share .code").first().textContent({ timeout: 30000 });
    const code = link.slice(link.lastIndexOf("/") + 1).trim();
    await blake.shot("handoff-link");
    await avery.page.getByRole("navigation").getByRole("button", { name: /^Quick Handoff/ }).click();
    await avery.page.locator("details.management > summary").click();
    await avery.page.getByRole("textbox", { name: "Quick Handoff code" }).fill(code);
    await avery.page.getByRole("button", { name: "Preview" }).click();
    await avery.page.getByRole("button", { name: "Accept Handoff" }).click();
    await avery.page.getByRole("region", { name: "Temporary claim active" }).waitFor({ timeout: 30000 });
    await avery.page.getByRole("region", { name: "Temporary claim active" }).scrollIntoViewIfNeeded();
    await avery.shot("handoff-claim-receipt");
    await blake.page.getByRole("button", { name: "Refresh recipients" }).first().click();
    await blake.page.locator("details.management").evaluate((d) => (d.open = true));
    await blake.page.getByText("Temporary recipients (1)").waitFor({ timeout: 30000 });
    await blake.page.getByRole("region", { name: "Your Quick Handoff invites" }).scrollIntoViewIfNeeded();
    await blake.shot("handoff-owner-invites");
  });

  for (const theme of ["light", "dark"])
    for (const language of ["en", "ko"])
      for (const user of users) {
        const page = user.page;
        await step(`${user.name}: ${theme}, ${language}`, async () => {
          await page.evaluate(async ({ theme, language }) => {
            const mod = await import(document.querySelector('link[rel="modulepreload"]')?.href ?? "/assets/index.js");
            await mod.invoke("set_appearance_preference", { appearance: theme });
            await mod.invoke("set_language_preference", { language: language === "ko" ? "korean" : "english" });
          }, { theme, language });
          await page.reload();
          await page.waitForFunction((theme) => document.documentElement.dataset.theme === theme, theme, { timeout: 30000 });
        });
        for (const [width, height] of sizes) {
          await page.setViewportSize({ width, height });
          const items = page.locator(".destinations button");
          for (let i = 0; i < views.length; i++) {
            await step(`${user.name}: ${views[i][0]} ${theme} ${language} ${width}`, async () => {
              await items.nth(i).click();
              await page.waitForTimeout(400); // let the view's first reads draw; a picture, not a test
              await user.shot(`${views[i][0]}-${theme}-${language}-${width}x${height}`);
            });
          }
          for (const [label, menuItem] of [["account", 0], ["settings", 1]]) {
            await step(`${user.name}: ${label} ${theme} ${language} ${width}`, async () => {
              await page.locator(".account > button").click();
              await page.getByRole("menuitem").nth(menuItem).click();
              await page.waitForTimeout(400);
              await user.shot(`${label}-${theme}-${language}-${width}x${height}`);
            });
          }
        }
      }
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}

writeFileSync(join(out, "faults.json"), `${JSON.stringify({ steps, shots: shots.map(({ file, faults }) => ({ file, faults })) }, null, 2)}\n`);
const esc = (s) => String(s).replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]);
const faulty = shots.filter((s) => s.faults.length).length;
const html = `<!doctype html><meta charset="utf-8"><title>Brisel page gallery</title>
<style>body{font:14px system-ui;margin:24px}figure{display:inline-block;margin:0 16px 24px 0;vertical-align:top;max-width:420px}
img{width:400px;border:1px solid #ccc}figcaption{font-size:12px}.bad{color:#b00}li.fail{color:#b00}</style>
<h1>Brisel page gallery</h1><p>${shots.length} pictures, ${faulty} with layout faults.</p>
<h2>Steps</h2><ul>${steps.map((s) => `<li class="${s.ok ? "" : "fail"}">${esc(s.what)}${s.ok ? "" : ` — ${esc(s.error)}`}</li>`).join("")}</ul>
<h2>Pictures</h2>${shots
  .map(
    (s) => `<figure><a href="${esc(s.file)}"><img src="${esc(s.file)}" loading="lazy"></a><figcaption>${esc(s.user)} · ${esc(s.label)}${
      s.faults.length ? `<ul class="bad">${[...new Set(s.faults)].slice(0, 8).map((f) => `<li>${esc(f)}</li>`).join("")}</ul>` : ""
    }</figcaption></figure>`,
  )
  .join("\n")}`;
writeFileSync(join(out, "index.html"), html);
console.log(JSON.stringify({ out, pictures: shots.length, faulty, failedSteps: steps.filter((s) => !s.ok).length }));
