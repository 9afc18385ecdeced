// Drives the Project Doctor view of the real client page in headless Chromium. File dialogs are
// answered by the test (the page's dialog call is fulfilled with the next prepared path); every
// other call reaches the program, which runs the Engine stand-in. Analyses a project chosen in
// the dialog, chooses it again (the saved report), a ZIP of three FLPs (the candidate panel),
// a project the Engine answers with a report that lacks its issues (the failure panel), and a
// project started from the library (its summary is recorded). Prints one JSON line.
//   node doctor_page.mjs <frontend folder> <page url> <project folder> <scenario file>
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [frontend, url, folder, scenario] = process.argv.slice(2);
const { chromium } = createRequire(join(frontend, "package.json"))("playwright-core");
const profile = mkdtempSync(join(tmpdir(), "brisel-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--lang=en-US"],
});
const invoke = (page, cmd, args = {}) =>
  page.evaluate(async ([cmd, args]) => {
    const r = await fetch("/__brisel/invoke", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ cmd, args }) });
    return r.json();
  }, [cmd, args]);
try {
  const page = await context.newPage();
  const calls = [];
  let answer = null;
  await page.route("**/__brisel/invoke", async (route) => {
    const call = JSON.parse(route.request().postData() ?? "{}");
    calls.push(call.cmd);
    if (call.cmd === "plugin:dialog|open") {
      await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value: answer }) });
    } else {
      await route.continue();
    }
  });
  await page.goto(url);
  await page.getByRole("dialog").getByRole("button", { name: "Skip setup" }).click({ timeout: 60000 });
  await page.getByRole("dialog").waitFor({ state: "detached" });
  await page.getByRole("navigation").getByRole("button", { name: /^Project Doctor/ }).click();

  const report = page.getByTestId("doctor-report");
  const notice = page.getByRole("region", { name: "Analysis source" });
  const chooseFile = async (path, button = "Choose project") => {
    answer = [path];
    await page.getByRole("button", { name: button, exact: true }).first().click();
  };

  // 1. A project chosen in the dialog is analysed.
  await chooseFile(join(folder, "Song.flp"));
  await report.waitFor({ timeout: 60000 });
  const first = {
    filename: await page.getByTestId("doctor-filename").textContent(),
    notice: await notice.textContent(),
    issues: await page.getByTestId("doctor-issue-count").textContent(),
    inserts: await page.locator("[data-insert-index]").evaluateAll((cards) => cards.map((c) => c.getAttribute("aria-label"))),
  };
  const findings = await page.getByRole("region", { name: "Evidence summary" }).textContent();

  // 2. The same project again: the saved report, with the cache notice.
  await page.getByRole("button", { name: "Close project" }).click();
  await report.waitFor({ state: "detached" });
  await chooseFile(join(folder, "Song.flp"));
  await notice.getByText("Source verified unchanged").waitFor({ timeout: 60000 });
  const again = await notice.textContent();

  // 3. A ZIP of three FLPs stops at the candidate panel until one is chosen.
  await page.getByRole("button", { name: "Close project" }).click();
  await chooseFile(join(folder, "Pack.zip"));
  const panel = page.getByRole("region", { name: "ZIP project source" });
  await panel.waitFor({ timeout: 60000 });
  const analyze = panel.getByRole("button", { name: "Analyze selected FLP" });
  const enabledBefore = await analyze.isEnabled();
  await panel.getByRole("combobox", { name: "Project inside ZIP" }).click();
  const options = await page.getByRole("listbox", { name: "Project inside ZIP" }).getByRole("option").locator(".select-label").allTextContents();
  await page.getByRole("listbox", { name: "Project inside ZIP" }).getByRole("option", { name: "Beat 2.flp" }).click();
  const enabledAfter = await analyze.isEnabled();
  await analyze.click();
  await report.waitFor({ timeout: 60000 });
  const zipFilename = await page.getByTestId("doctor-filename").textContent();

  // 4. A report the client refuses ends in the failure panel.
  const base = JSON.parse(readFileSync(scenario, "utf8"));
  const hostile = { match: ["doctor"], builtin: true, merge_patch: { issues: null } };
  writeFileSync(scenario, JSON.stringify({ ...base, rules: [hostile] }));
  await page.getByRole("button", { name: "Close project" }).click();
  await chooseFile(join(folder, "Hostile.flp"));
  const failure = page.getByRole("alert").filter({ hasText: "Analysis stopped" });
  await failure.waitFor({ timeout: 60000 }).catch(async (e) => {
    console.error(await page.locator("main").textContent());
    throw e;
  });
  const failureText = await failure.textContent();
  const retryShown = await failure.getByRole("button", { name: "Try again" }).count();
  writeFileSync(scenario, JSON.stringify(base));

  // 5. A run started from the library records the project's analysis summary.
  await page.getByRole("navigation").getByRole("button", { name: /^Project Library/ }).click();
  answer = [folder];
  await page.getByRole("button", { name: "Add folder", exact: true }).click();
  const row = page.getByRole("button", { name: "Preview Fresh in Brisel" });
  await row.waitFor({ timeout: 30000 });
  await row.click({ button: "right" });
  await page.getByRole("menuitem", { name: "Project Doctor" }).click();
  await report.waitFor({ timeout: 60000 });
  const title = await page.getByTestId("destination-title").textContent();
  let summary = null;
  for (let i = 0; i < 50 && !summary; i += 1) {
    const library = await invoke(page, "get_project_library");
    const fresh = (library.value?.projects ?? []).find((p) => p.display_name === "Fresh");
    summary = fresh?.analysis_summary ?? null;
    if (!summary) await page.waitForTimeout(200);
  }
  const count = (cmd) => calls.filter((c) => c === cmd).length;
  console.log(JSON.stringify({
    first, findings, again, enabledBefore, enabledAfter, options, zipFilename, failureText, retryShown, title, summary,
    counts: { analyze: count("analyze_project"), cached: count("get_cached_project_analysis"), prepare: count("prepare_library_project_analysis"), record: count("record_project_analysis") },
  }));
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
