// Walks the pages of two signed-out clients (their loopback test bridges) in headless Chromium:
// signs the first in with Google and the second with GitHub, exchanges People codes, makes and
// accepts a Quick Handoff code; then the steps between the views: a Project Doctor run finished
// while another view is shown (the open task list), its report, a damaged project's failure, a
// review and a send in progress, the received workspace and a failed open of it, a remote
// render request on both sides and the open account menu; then shows every view of both in
// light and dark, English and Korean, at 1280×800 and 1000×700. Saves a picture of each with
// the layout faults it found and writes index.html and faults.json into the output folder.
// The first client's Engine holds each Project Doctor run until the release file exists.
//   node scripts/page_walk.mjs <frontend folder> <output folder> <release file> <first page url> <second page url>
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const { layoutFaults } = await import(join(dirname(fileURLToPath(import.meta.url)), "../tests/e2e/page_layout/layout_faults.mjs"));

const [frontend, out, release, ...urls] = process.argv.slice(2);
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
const saved = mkdtempSync(join(tmpdir(), "brisel-walk-saved-"));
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

  const nav = (user, name) => user.page.getByRole("navigation").getByRole("button", { name }).click();
  const fromLibrary = async (user, project, item) => {
    await nav(user, /^Project Library/);
    const row = user.page.getByRole("button", { name: `Preview ${project} in Brisel` });
    await row.waitFor({ timeout: 30000 });
    await row.click({ button: "right" });
    await user.page.getByRole("menuitem", { name: item }).click();
  };
  // Native dialogs answered in the page: a save dialog gets a path in a scratch folder.
  for (const user of users)
    await user.page.route("**/__brisel/invoke", async (route) => {
      const call = JSON.parse(route.request().postData() ?? "{}");
      if (call.cmd === "plugin:dialog|save")
        await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value: join(saved, `${user.name}-${Date.now()}`) }) });
      else await route.continue();
    });
  const invoke = (user, cmd, args = {}) =>
    user.page.evaluate(
      async ([cmd, args]) => (await fetch("/__brisel/invoke", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ cmd, args }) })).json(),
      [cmd, args],
    );
  await step("Avery's Project Doctor run finishes while People is shown: the open task list", async () => {
    await fromLibrary(avery, "Midnight Drive", "Project Doctor");
    const toggle = avery.page.locator(".tasks > button");
    await toggle.filter({ hasText: "running" }).waitFor({ timeout: 30000 });
    await nav(avery, /^People/);
    if (!existsSync(release)) writeFileSync(release, "");
    await toggle.filter({ hasText: "unread" }).waitFor({ timeout: 60000 });
    await toggle.click();
    await avery.shot("task-list-open");
    await avery.page.locator(".tasks li strong").first().click({ timeout: 5000 });
    await avery.page.getByTestId("doctor-report").waitFor({ timeout: 30000 });
    await avery.shot("doctor-report");
  });
  await step("Avery's Project Doctor on a damaged project", async () => {
    await fromLibrary(avery, "Damaged", "Project Doctor");
    await avery.page.getByRole("alert").filter({ hasText: "Analysis stopped" }).waitFor({ timeout: 60000 });
    await avery.shot("doctor-failure");
  });
  await step("the open account menu", async () => {
    for (const user of users) {
      await user.page.locator(".account > button").click();
      await user.page.getByRole("menu").waitFor();
      await user.shot("account-menu-open");
      await user.page.keyboard.press("Escape");
    }
  });
  await step("Avery reviews Summer Sketch for Blake and sends it", async () => {
    await fromLibrary(avery, "Summer Sketch", "Handoff");
    // The recipient list with the link block under it, before a recipient is chosen.
    await avery.page.locator(".recipient-chooser .link-block").scrollIntoViewIfNeeded();
    await avery.shot("handoff-recipients");
    await avery.page.locator(".recipients button").filter({ hasText: "Blake" }).first().click();
    const review = avery.page.getByRole("region", { name: "Review" });
    await review.getByRole("button", { name: "Handoff", exact: true }).waitFor({ timeout: 60000 });
    await avery.shot("handoff-review");
    await review.getByRole("button", { name: "Handoff", exact: true }).click();
    await review.locator(".progress-box").waitFor({ timeout: 30000 });
    await avery.shot("handoff-send-in-progress");
    await review.getByRole("heading", { name: "Handoff sent" }).waitFor({ timeout: 120000 });
    await avery.shot("handoff-sent");
  });
  await step("Blake receives it, and the system cannot open the received project", async () => {
    await nav(blake, /^Quick Handoff/);
    await blake.page.locator("details.management").evaluate((d) => (d.open = true));
    const incoming = blake.page.getByRole("region", { name: "Incoming Handoffs" });
    await incoming.getByText("Summer Sketch from Avery").waitFor({ timeout: 60000 });
    await incoming.scrollIntoViewIfNeeded();
    await blake.shot("incoming-waiting");
    await incoming.getByRole("button", { name: "Receive" }).first().click();
    await incoming.getByRole("button", { name: "Open project" }).waitFor({ timeout: 60000 });
    await blake.shot("received-workspace");
    await incoming.getByRole("button", { name: "Open project" }).click();
    await incoming.getByRole("alert").waitFor({ timeout: 30000 });
    await blake.shot("received-open-failed");
  });
  await step("Avery asks for a remote full export on Blake's Render Node; both sides see it", async () => {
    await invoke(blake, "node_runtime_opt_in");
    await fromLibrary(avery, "Vocal Chops", "Handoff");
    await avery.page.locator(".recipients button").filter({ hasText: "Blake" }).first().click();
    const review = avery.page.getByRole("region", { name: "Review" });
    await review.getByRole("button", { name: "Handoff", exact: true }).waitFor({ timeout: 60000 });
    await review.locator("details.remote-render").evaluate((d) => {
      d.open = true;
      d.dispatchEvent(new Event("toggle"));
    });
    const request = review.getByRole("button", { name: "Remote Full Export" });
    await avery.page.waitForFunction(() => {
      const b = [...document.querySelectorAll("details.remote-render button")].find((x) => x.textContent?.trim() === "Remote Full Export");
      return b && !b.disabled;
    }, null, { timeout: 60000 });
    await request.click();
    await review.locator(".render-row").first().waitFor({ timeout: 60000 });
    await avery.shot("remote-render-requested");
    await nav(blake, /^Render Node/);
    await blake.page.locator('[data-testid^="node-job-"]').getByRole("button", { name: "Approve" }).first().waitFor({ timeout: 60000 });
    await blake.page.waitForTimeout(400); // the selection indicator's slide; a picture, not a test
    await blake.shot("render-node-request");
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
          if (width !== 1000) continue;
          // Settings is shown: its start-up card, below the first screen; and the Library's row
          // menu (Blake's library is empty: only Avery's has rows).
          await step(`${user.name}: start-up card ${theme} ${language}`, async () => {
            await page.locator("#settings-windows").evaluate((heading) => heading.closest("article")?.scrollIntoView({ block: "start" }));
            await user.shot(`settings-startup-${theme}-${language}-${width}x${height}`);
          });
          if (user.name !== "avery") continue;
          await step(`${user.name}: library row menu ${theme} ${language}`, async () => {
            await items.nth(0).click();
            await page.locator("[data-project-id]").first().click({ button: "right" });
            await page.getByRole("menu").waitFor();
            await user.shot(`library-menu-${theme}-${language}-${width}x${height}`);
            await page.keyboard.press("Escape");
          });
        }
      }
} finally {
  await browser.close();
  rmSync(saved, { recursive: true, force: true });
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
