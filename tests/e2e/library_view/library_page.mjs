// Drives the library view of the real client page in headless Chromium. The folder dialog is
// answered by the test (the page's dialog call is fulfilled with the given folder); every other
// call reaches the program. Adds the folder, opens the project's preview and loads its audio
// through the asset address, then writes another project into the folder and waits for it to
// appear without a refresh. Prints one JSON line.
//   node library_page.mjs <frontend folder> <page url> <project folder>
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [frontend, url, folder] = process.argv.slice(2);
const { chromium } = createRequire(join(frontend, "package.json"))("playwright-core");
const profile = mkdtempSync(join(tmpdir(), "brisel-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--lang=en-US", "--autoplay-policy=no-user-gesture-required"],
});
try {
  const page = await context.newPage();
  const calls = [];
  await page.route("**/__brisel/invoke", async (route) => {
    const call = JSON.parse(route.request().postData() ?? "{}");
    calls.push(call.cmd);
    if (call.cmd === "plugin:dialog|open") {
      await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value: [folder] }) });
    } else {
      await route.continue();
    }
  });
  await page.goto(url);
  await page.getByRole("dialog").getByRole("button", { name: "Skip setup" }).click({ timeout: 60000 });
  await page.getByRole("dialog").waitFor({ state: "detached" });

  await page.getByRole("button", { name: "Add folder", exact: true }).click();
  const row = page.getByRole("button", { name: "Preview Song in Brisel" });
  await row.waitFor({ timeout: 30000 });
  const watching = await page.getByText("Watching for FLP and ZIP changes").count();
  await row.click();
  const drawer = page.getByRole("complementary", { name: "Brisel Preview" });
  await drawer.getByTestId("preview-audio-name").waitFor({ timeout: 30000 });
  const audioName = await drawer.getByTestId("preview-audio-name").textContent();
  // The player's element is added to the document; its address is under the asset scheme.
  const audio = await page.waitForFunction(() => {
    const el = document.querySelector("audio");
    return el && el.readyState >= 1 ? { src: el.getAttribute("src"), duration: el.duration } : null;
  }, null, { timeout: 30000 }).then((h) => h.jsonValue());
  const served = await page.evaluate(async (src) => {
    const r = await fetch(src);
    return { status: r.status, type: r.headers.get("content-type"), bytes: (await r.arrayBuffer()).byteLength };
  }, audio.src);
  const status = await drawer.getByRole("status").filter({ hasText: /Ready|Playing|Playback ended/ }).first().textContent();

  // A project written on disk now appears without a refresh.
  const refreshesBefore = calls.filter((c) => c === "refresh_project_library" || c === "get_project_library").length;
  writeFileSync(join(folder, "Later.flp"), "FLhd later project");
  await page.getByRole("button", { name: "Preview Later in Brisel" }).waitFor({ timeout: 30000 });
  const refreshesAfter = calls.filter((c) => c === "refresh_project_library" || c === "get_project_library").length;
  const count = await page.getByTestId("project-count").textContent();
  console.log(JSON.stringify({ watching, audioName, audio, served, status, count, refreshed: refreshesAfter - refreshesBefore }));
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
