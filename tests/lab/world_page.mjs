// Drives the service's page in Debian's headless Chromium for the lab world tests; run
// with tests/ui/node_modules/.bin/node inside the namespace of the service.
//
// Reads one page address per line on stdin, optionally followed by a blank and a locale
// for the browser (its Accept-Language, e.g. "zh-CN"). For each it opens the page in a new
// context,
// waits until every probe line is green or red (at most LOAD_LIMIT_MS), and writes one
// JSON line: {"lines":[{"id","color","outcome"}...],"language":navigator.language}, or
// {"error":text}. Ends on EOF.
import { createInterface } from "node:readline";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
// playwright-core is installed with the page tests (tests/ui, npm ci).
const require = createRequire(path.join(here, "../ui/package.json"));
const { chromium } = require("playwright-core");

// The slowest probe of a lab world ends within a minute and a half (a 60 s fetch limit
// at worst); a page still unfinished after two minutes is reported as it stands.
const LOAD_LIMIT_MS = 120_000;

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--no-first-run", "--disable-quic"],
});

const out = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");

async function load(url, locale) {
  const context = await browser.newContext(locale ? { locale } : {});
  const page = await context.newPage();
  try {
    await page.goto(url);
    try {
      await page.waitForFunction(() => {
        const lines = document.querySelectorAll("body > div");
        return lines.length > 0 && [...lines].every((l) => l.style.color !== "grey");
      }, null, { timeout: LOAD_LIMIT_MS, polling: 100 });
    } catch {
      // Reported as it stands: grey lines show which probe did not finish.
    }
    const lines = await page.$$eval("body > div", (els) => els.map((e) => ({
      id: e.id,
      name: e.firstChild?.textContent ?? null,
      color: e.style.color,
      outcome: e.querySelector("pre")?.textContent ?? null,
    })));
    out({ lines, language: await page.evaluate(() => navigator.language) });
  } catch (err) {
    out({ error: String(err?.message ?? err) });
  } finally {
    await context.close();
  }
}

let queue = Promise.resolve();
const rl = createInterface({ input: process.stdin });
rl.on("line", (line) => {
  const [url, locale] = line.trim().split(/\s+/);
  if (url) queue = queue.then(() => load(url, locale));
});
rl.on("close", async () => {
  await queue;
  await browser.close();
  process.exit(0);
});
