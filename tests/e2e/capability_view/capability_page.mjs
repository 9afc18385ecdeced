// Drives the Device Capability view of the real client page in headless Chromium: signs in
// from People (the test plays the system browser), lets the start-up sync publish, reads the
// publication in the Device Capability view, publishes again under a new label, then accepts
// the People request of a second user (made by the test) and compares a project against that
// user's published capability. The project dialog is answered with the given file. The test
// creates <other ready file> once the second user's request and publication are in; the People
// view reads the directory at sign-in and on Refresh, so the script presses Refresh after that,
// as a user would. Prints one JSON line.
//   node capability_page.mjs <frontend folder> <page url> <project file> <other ready file>
import { existsSync, mkdtempSync, rmSync, watch } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";

const [frontend, url, projectFile, otherReady] = process.argv.slice(2);

// Resolves once `file` exists (it is created once and never removed); fails after `ms`.
function fileCreated(file, ms) {
  return new Promise((resolve, reject) => {
    let timer = null;
    const watcher = watch(dirname(file), () => {
      if (existsSync(file)) done();
    });
    const done = () => {
      clearTimeout(timer);
      watcher.close();
      resolve();
    };
    timer = setTimeout(() => {
      watcher.close();
      reject(new Error(`${file} was not created`));
    }, ms);
    if (existsSync(file)) done();
  });
}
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
    calls.push(call);
    if (call.cmd === "plugin:dialog|open") {
      await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value: projectFile }) });
    } else {
      await route.continue();
    }
  });
  await page.goto(url);
  await page.getByRole("dialog").getByRole("button", { name: "Skip setup" }).click({ timeout: 60000 });
  await page.getByRole("dialog").waitFor({ state: "detached" });

  // Sign in from People.
  const nav = page.getByRole("navigation", { name: "Brisel navigation" });
  await nav.getByRole("button", { name: /^People/ }).click();
  await page.waitForFunction(() => {
    const select = document.querySelector('[role="combobox"][aria-label="Identity provider"]');
    return select && !select.disabled && !select.querySelector(".select-value.placeholder");
  }, null, { timeout: 30000 });
  await page.getByRole("button", { name: "Continue in browser" }).click();
  await page.getByRole("region", { name: "Signed in as" }).waitFor({ timeout: 60000 });

  // The start-up sync runs after the sign-in and closes its line when it has published.
  const sync = page.getByTestId("capability-sync");
  await page.waitForFunction(() => !document.querySelector('[data-testid="capability-sync"]'), null, { timeout: 60000 }).catch(async (e) => {
    console.error(await sync.textContent().catch(() => "no line"));
    throw e;
  });
  const syncCaptures = calls.filter((c) => c.cmd === "capture_capability").length;

  // The view restores that publication.
  await nav.getByRole("button", { name: /^Device Capability/ }).click();
  const view = page.getByRole("region", { name: "Device Capability" });
  await view.getByTestId("capability-plugins").waitFor({ timeout: 30000 });
  const restored = {
    daws: await view.getByTestId("capability-daws").textContent(),
    plugins: await view.getByTestId("capability-plugins").textContent(),
    published: await view.getByTestId("capability-published").textContent(),
    button: await view.getByRole("button", { name: "Refresh & publish" }).count(),
    deviceId: await view.getByTestId("capability-device-id").textContent(),
  };

  // Publishing again under a new label.
  await view.getByRole("textbox", { name: "Device label" }).fill("  Mix room  ");
  await view.getByRole("button", { name: "Refresh & publish" }).click();
  await view.getByRole("button", { name: "Scanning local capability" }).waitFor({ state: "detached", timeout: 60000 });
  const capture = calls.filter((c) => c.cmd === "capture_capability").at(-1)?.args;
  const alerts = await view.getByRole("alert").count();

  // The second user's request is accepted, and the project is compared against their capability.
  await nav.getByRole("button", { name: /^People/ }).click();
  await fileCreated(otherReady, 60000);
  await page.getByRole("region", { name: "People", exact: true }).getByRole("button", { name: "Refresh", exact: true }).click();
  const incoming = page.getByRole("region", { name: "Incoming requests" });
  await incoming.getByRole("button", { name: "Accept" }).waitFor({ timeout: 60000 });
  await incoming.getByRole("button", { name: "Accept" }).click();
  const accepted = page.getByRole("region", { name: "Accepted collaborators" });
  const person = accepted.getByRole("button", { name: /User usr_other/ });
  await person.waitFor({ timeout: 30000 });
  await person.click();
  const detail = page.getByRole("region", { name: "User usr_other" });
  await detail.getByRole("button", { name: "Choose project" }).click();
  const compare = detail.getByRole("button", { name: "Compare locally" });
  await page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "Compare locally" && !b.disabled), null, { timeout: 30000 }).catch(async (e) => {
    console.error(await page.locator("main").textContent());
    throw e;
  });
  await compare.click();
  const panel = page.getByRole("region", { name: "Recipient compatibility" });
  await panel.waitFor({ timeout: 60000 });
  const comparison = await panel.textContent();
  console.log(JSON.stringify({ syncCaptures, restored, capture, alerts, comparison }));
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
