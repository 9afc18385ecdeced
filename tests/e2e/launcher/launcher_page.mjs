// Drives the launcher page served by the loopback bridge in headless Chromium, against a real
// launcher whose update check fails: the failed status, its buttons and palette, and "Launch
// current version". Prints one JSON line; saves a screenshot beside the page's URL file.
//   node launcher_page.mjs <frontend folder> <page url> <screenshot file>
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [frontend, url, screenshot] = process.argv.slice(2);
const { chromium } = createRequire(join(frontend, "package.json"))("playwright-core");
const profile = mkdtempSync(join(tmpdir(), "brisel-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  viewport: { width: 520, height: 360 },
  colorScheme: "dark",
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
try {
  const page = await context.newPage();
  const response = await page.goto(url);
  const csp = response.headers()["content-security-policy"] ?? null;
  await page.waitForFunction(() => document.getElementById("launcher-title").textContent === "Update could not be completed",
                             null, { timeout: 60000 });
  const shown = (id) => {
    const el = document.getElementById(id);
    return !el.hidden && !el.closest("[hidden]");
  };
  const outcome = await page.evaluate((shownText) => {
    const shown = new Function("id", `return (${shownText})(id)`);
    const style = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
    return {
      title: document.title,
      message: document.getElementById("launcher-message").textContent,
      version: document.getElementById("launcher-version").textContent,
      retry: shown("launcher-retry"),
      current: shown("launcher-current"),
      exit: shown("launcher-exit"),
      progress: shown("launcher-progress"),
      background: style("body", "backgroundColor"),
      accent: style("#launcher-retry", "backgroundColor"),
      titlebar: style(".launcher-titlebar", "height"),
      size: [window.innerWidth, window.innerHeight],
      scrolls: document.documentElement.scrollHeight > window.innerHeight,
    };
  }, shown.toString());
  outcome.csp = csp;
  await page.screenshot({ path: screenshot });
  await page.click("#launcher-current");
  console.log(JSON.stringify(outcome));
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
