// The page in a real headless Chromium, against a small stand-in API whose answers the
// test controls: a pass, a failure whose text holds markup, a late answer and a body
// that is not JSON.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.join(here, "../../misc/other/networkdiagnostic/ui");
const files = {
  "/": ["text/html; charset=utf-8", fs.readFileSync(path.join(ui, "index.html"))],
  "/index.js": ["text/javascript; charset=utf-8", fs.readFileSync(path.join(ui, "index.js"))],
};

const EMPTY_HELP = { Caveat: "", Problem: "", Solution: "" };
const FAIL_HELP = { Caveat: "", Problem: "It failed <i>badly</i>", Solution: "line one\nline two" };
let releaseLate;
const late = new Promise((resolve) => (releaseLate = resolve));

const answers = {
  "/list-api": async () => JSON.stringify(["Pass", "Fail", "Late", "NotJson"]) + "\n",
  "/api/Pass": async () => JSON.stringify({ Help: EMPTY_HELP }) + "\n",
  "/api/Fail": async () => JSON.stringify({ Error: "<b>x</b> & more", Help: FAIL_HELP }) + "\n",
  "/api/Late": async () => {
    await late;
    return JSON.stringify({ Help: { Caveat: "", Problem: "ignored", Solution: "" } }) + "\n";
  },
  "/api/NotJson": async () => "this is not json",
};

let server, base, browser;

before(async () => {
  server = http.createServer(async (req, res) => {
    if (files[req.url]) {
      res.writeHead(200, { "Content-Type": files[req.url][0] });
      return res.end(files[req.url][1]);
    }
    if (answers[req.url]) {
      const body = await answers[req.url]();
      res.writeHead(200, { "Content-Type": "text/plain; charset=utf-8" });
      return res.end(body);
    }
    res.writeHead(404);
    res.end("404 page not found\n");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run", "--disable-quic"],
  });
});

after(async () => {
  releaseLate();
  await browser?.close();
  server?.closeAllConnections();
  await new Promise((r) => server.close(r));
});

const colour = (page, id) => page.$eval(`[id="${id}"]`, (e) => e.style.color);
const outcome = (page, id) => page.$eval(`[id="${id}"]`, (e) => e.querySelector("pre")?.textContent ?? null);

test("lines turn green or red with the outcome; late and broken answers stay grey", async () => {
  const page = await browser.newPage();
  await page.goto(base + "/");
  await page.waitForFunction(() => document.querySelectorAll("pre").length >= 2);
  const ids = await page.$$eval("body > div", (els) => els.map((e) => [e.id, e.firstChild.textContent]));
  assert.deepEqual(ids, [["Pass", "Pass"], ["Fail", "Fail"], ["Late", "Late"], ["NotJson", "NotJson"]]);

  assert.equal(await colour(page, "Pass"), "green");
  assert.equal(await outcome(page, "Pass"), "OK");

  assert.equal(await colour(page, "Fail"), "red");
  assert.equal(await outcome(page, "Fail"), "<b>x</b> & more\n" + JSON.stringify(FAIL_HELP));
  assert.ok((await outcome(page, "Fail")).includes("line one\\nline two"), "help line breaks show as \\n");
  assert.equal(await page.$$eval("b, i", (els) => els.length), 0, "texts are never markup");

  assert.equal(await colour(page, "Late"), "grey");
  assert.equal(await outcome(page, "Late"), null);
  assert.equal(await colour(page, "NotJson"), "grey");

  releaseLate();
  await page.waitForFunction(() => document.getElementById("Late").style.color === "green");
  assert.equal(await outcome(page, "Late"), "OK", "no Error member: OK whatever the help holds");
  assert.equal(await colour(page, "NotJson"), "grey");
  assert.equal(await outcome(page, "NotJson"), null);
  await page.close();
});

test("with scripts disabled only the notice shows", async () => {
  const context = await browser.newContext({ javaScriptEnabled: false });
  const page = await context.newPage();
  await page.goto(base + "/");
  assert.equal((await page.innerText("body")).trim(), "You need to enable JavaScript to run this app.");
  assert.equal(await page.title(), "Network Diagnostics");
  await context.close();
});
