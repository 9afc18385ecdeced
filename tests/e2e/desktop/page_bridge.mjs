// Drives the page served by the loopback bridge in headless Chromium: the shared window module
// invokes a command, listens to an event and ends the program. Prints one JSON line.
//   node page_bridge.mjs <frontend folder> <page url>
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
         "--disable-component-update", "--disable-sync"],
});
try {
  const page = await context.newPage();
  const response = await page.goto(url);
  const csp = response.headers()["content-security-policy"] ?? null;
  await page.waitForSelector("#root > *");
  const outcome = await page.evaluate(async () => {
    const href = document.querySelector('link[rel="modulepreload"]').href;
    const mod = await import(href);
    const events = [];
    const unlisten = await mod.listen("test://echoed", (e) => events.push(e.payload));
    const reply = await mod.invoke("test_echo", { text: "from chromium", n: 7 });
    let refused;
    try { await mod.invoke("plugin:window|set_size"); } catch (e) { refused = e; }
    for (let i = 0; i < 250 && events.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
    unlisten();
    return { reply, events, refused, title: document.title };
  });
  outcome.csp = csp;
  await page.evaluate(async () => {
    const mod = await import(document.querySelector('link[rel="modulepreload"]').href);
    await mod.invoke("test_quit");
  });
  console.log(JSON.stringify(outcome));
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
