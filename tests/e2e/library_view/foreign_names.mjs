// A project folder whose name is not UTF-8, through the real client page in headless Chromium:
// the folder is added through the program's own folder dialog (the page's call goes on to the
// program, opened at the folder, which the test accepts in the window), then its project is
// previewed with its audio, collected, analysed by Project Doctor and packaged for Handoff.
// Only the save dialog is answered by the test. Prints one JSON line.
//   node foreign_names.mjs <frontend folder> <page url> <folder as the program's path text> <destination as path text>
// The paths come as the program's lossless text (U+10FF80 to U+10FFFF for the bytes that are
// not UTF-8), since an argument here is read as UTF-8.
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
         "--disable-component-update", "--disable-sync", "--lang=en-US", "--autoplay-policy=no-user-gesture-required"],
});
const privateUse = /[\u{10FF80}-\u{10FFFF}]/u;
try {
  const page = await context.newPage();
  const answers = {};
  await page.route("**/__brisel/invoke", async (route) => {
    const call = JSON.parse(route.request().postData() ?? "{}");
    if (call.cmd === "plugin:dialog|open") {
      // The program's dialog, started in the folder; the test accepts it on the display.
      const options = { ...(call.args?.options ?? {}), defaultPath: folder };
      const reply = await route.fetch({ postData: JSON.stringify({ ...call, args: { ...call.args, options } }) });
      answers.dialog = await reply.json();
      await route.fulfill({ response: reply });
    } else if (call.cmd === "plugin:dialog|save") {
      await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value: destination }) });
    } else {
      await route.continue();
    }
  });
  await page.goto(url);
  await page.getByRole("dialog").getByRole("button", { name: "Skip setup" }).click({ timeout: 60000 });
  await page.getByRole("dialog").waitFor({ state: "detached" });

  await page.getByRole("button", { name: "Add folder", exact: true }).click();
  const chevron = page.getByRole("button", { name: /^Preview Demo .t. in Brisel$/ });
  await chevron.waitFor({ timeout: 90000 });
  const chip = await page.locator(".root-chips .path").first().textContent();
  const row = await page.locator("[data-project-id]").first().innerText();

  // The preview and its audio through the asset address.
  await chevron.click();
  const drawer = page.getByRole("complementary", { name: "Brisel Preview" });
  await drawer.getByTestId("preview-audio-name").waitFor({ timeout: 30000 });
  const audio = await page.waitForFunction(() => document.querySelector("audio")?.getAttribute("src"), null, { timeout: 30000 }).then((h) => h.jsonValue());
  const served = await page.evaluate(async (src) => (await fetch(src)).status, audio);

  // Collected, as a ZIP at the destination the save dialog gives.
  const panel = drawer.getByRole("region", { name: "Project collection" });
  await panel.getByText("Original source stays read-only").waitFor({ timeout: 30000 });
  await panel.getByRole("radio", { name: /^ZIP/ }).check();
  await panel.getByRole("button", { name: "Review collection" }).click();
  await panel.locator("dl.plan-grid").waitFor({ timeout: 30000 });
  await panel.getByRole("button", { name: "Choose destination & collect" }).click();
  const collected = panel.getByRole("status").filter({ hasText: "Collected" });
  await collected.waitFor({ timeout: 30000 });
  const collectedText = await collected.innerText();
  const collectAlerts = await panel.getByRole("alert").allInnerTexts();

  // Project Doctor from the drawer.
  await drawer.getByRole("button", { name: "Project Doctor", exact: true }).click();
  const report = page.getByTestId("doctor-report");
  const doctorFailure = page.locator(".doctor .failure, [role='alert']");
  await Promise.race([report.waitFor({ timeout: 60000 }), doctorFailure.first().waitFor({ timeout: 60000 })]);
  const doctor = (await report.count()) ? await page.getByTestId("doctor-filename").textContent() : await doctorFailure.first().innerText();

  // The Handoff package of the same project, with the path the library gave the page.
  const packaged = await page.evaluate(async () => {
    const invoke = async (cmd, args) => (await fetch("/__brisel/invoke", { method: "POST", body: JSON.stringify({ cmd, args }) })).json();
    const library = await invoke("get_project_library", {});
    const project = library.value.projects[0];
    const prepared = await invoke("prepare_handoff_package", { path: project.path, candidateId: null });
    const discarded = prepared.ok ? await invoke("discard_handoff_package", { path: prepared.value.destination }) : null;
    return { prepared, discarded };
  });

  const shown = await page.locator("body").innerText();
  console.log(JSON.stringify({
    dialog: answers.dialog, chip, row, audio, served, collected: collectedText, collectAlerts, doctor,
    packaged, privateUseShown: privateUse.test(shown),
  }));
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
