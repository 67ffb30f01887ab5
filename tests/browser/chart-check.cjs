#!/usr/bin/env node
// tqh-trace's HTML chart in a real browser: headless Chromium (Debian's
// package) driven by puppeteer-core, which downloads nothing. For each
// trace given, the chart is written by the real tool and loaded; then, as
// laid out by the browser:
//   - no two labels' boxes overlap, and no label meets an arrow;
//   - every drawn message shows its command (or says it had none);
//   - the page logs no error, throws nothing and fetches nothing;
//   - the filters by fate and by command hide exactly what they name, and
//     zoom and pan change the view.
// A trace named "long" must also show what a long session needs: idle
// gaps marked on the axis, the failed attempt, the losses, arrows around
// every link's end rather than only at the start.
//
//   NODE_PATH=BUILD/npm/node_modules node chart-check.cjs --tool TQH_TRACE --chromium PATH \
//     [--screenshots DIR] NAME=TRACE...
//
// (install-packages BUILD/npm puts puppeteer-core there.)
// Prints one line a check and "N passed, N failed"; status 0 when all
// passed. The scratch folder it writes the charts into is removed however
// it ends.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const { execFileSync } = require("child_process");
const puppeteer = require("puppeteer-core");

// Generous bounds: the machine may be busy with builds.
const PATIENCE_MS = 180000;

function parseArgs(argv) {
  const options = { traces: [] };
  for (let i = 0; i < argv.length; ++i) {
    const arg = argv[i];
    if (arg === "--tool" || arg === "--chromium" || arg === "--screenshots") {
      if (i + 1 >= argv.length) throw new Error(arg + " needs a value");
      options[arg.slice(2)] = argv[++i];
    } else if (arg.includes("=")) {
      const at = arg.indexOf("=");
      options.traces.push({ name: arg.slice(0, at), file: arg.slice(at + 1) });
    } else {
      throw new Error("unexpected argument " + arg);
    }
  }
  if (!options.tool || !options.chromium || options.traces.length === 0)
    throw new Error("usage: chart-check.cjs --tool TQH_TRACE --chromium PATH [--screenshots DIR] NAME=TRACE...");
  return options;
}

let passed = 0;
let failed = 0;
function check(name, ok, detail) {
  if (ok) {
    ++passed;
    console.log("ok   " + name);
  } else {
    ++failed;
    console.log("FAIL " + name + (detail ? ": " + detail : ""));
  }
}

// Everything measured in the page, in page pixels.
function measure() {
  const svg = document.getElementById("chart");
  const visible = (e) => {
    for (let n = e; n && n !== svg; n = n.parentNode) if (n.classList && n.classList.contains("hidden")) return false;
    return true;
  };
  const box = (e) => {
    const r = e.getBoundingClientRect();
    return { left: r.left + scrollX, top: r.top + scrollY, right: r.right + scrollX, bottom: r.bottom + scrollY };
  };
  const texts = Array.from(svg.querySelectorAll("text"))
    .filter((t) => visible(t) && t.textContent.trim() !== "")
    .map((t) => Object.assign(box(t), { text: t.textContent }));
  // Arrows and the other lines of a row: their line, as thick as drawn.
  const arrows = Array.from(svg.querySelectorAll("path.arrow, path.leg, path.attempt-line, path.lost-mark"))
    .filter(visible)
    .map((p) => {
      const b = box(p);
      const mid = (b.top + b.bottom) / 2;
      return { left: b.left, right: b.right, top: Math.min(b.top, mid - 0.75), bottom: Math.max(b.bottom, mid + 0.75),
               id: p.dataset.message || p.getAttribute("class") };
    });
  // Each arrowhead (markers are not in a path's box): the last 8 units of
  // the line, 4 each side of it.
  const origin = svg.getBoundingClientRect();
  for (const p of svg.querySelectorAll("path.arrow, path.leg")) {
    if (!visible(p)) continue;
    const d = /M([\d.]+),([\d.]+) L([\d.]+),([\d.]+)/.exec(p.getAttribute("d"));
    if (!d) continue;
    const [x1, y, x2] = [Number(d[1]), Number(d[2]), Number(d[3])];
    const left = x2 > x1 ? x2 - 8 : x2, top = y - 4;
    arrows.push({ left: origin.left + scrollX + left, right: origin.left + scrollX + left + 8,
                  top: origin.top + scrollY + top, bottom: origin.top + scrollY + top + 8, id: "head of " + p.dataset.message });
  }
  // The links' bars beside the device column: no label may cross them.
  for (const bar of svg.querySelectorAll("g.link rect")) arrows.push(Object.assign(box(bar), { id: "link bar" }));
  const messages = Array.from(svg.querySelectorAll("g.msg")).map((g) => ({
    id: g.dataset.message, fate: g.dataset.fate, command: g.dataset.command,
    label: (g.querySelector("text.label") || { textContent: "" }).textContent,
    top: box(g).top,
  }));
  const linkEnds = Array.from(svg.querySelectorAll("g.lane")).filter((g) => /link \d+ down/.test(g.textContent))
    .map((g) => ({ text: g.textContent, top: box(g).top }));
  return {
    texts, arrows, messages, linkEnds,
    gaps: Array.from(svg.querySelectorAll("g.gap text")).map((t) => t.textContent),
    attempts: svg.querySelectorAll("g.attempt").length,
    axis: Array.from(svg.querySelectorAll("g.axis text")).map((t) => t.textContent),
    width: svg.getBoundingClientRect().width,
  };
}

const overlaps = (a, b, slack) =>
  a.left < b.right - slack && b.left < a.right - slack && a.top < b.bottom - slack && b.top < a.bottom - slack;

// Pairs of boxes that overlap: a sweep down the page.
function collisions(boxes, others, slack) {
  const all = boxes.map((b) => ({ b, text: true })).concat((others || []).map((b) => ({ b, text: false })));
  all.sort((x, y) => x.b.top - y.b.top);
  const found = [];
  const open = [];
  for (const item of all) {
    for (let i = open.length - 1; i >= 0; --i) if (open[i].b.bottom <= item.b.top) open.splice(i, 1);
    for (const o of open) {
      if ((o.text || item.text) && (others ? o.text !== item.text : true) && overlaps(o.b, item.b, slack))
        found.push([o.b.text || o.b.id, item.b.text || item.b.id]);
    }
    open.push(item);
  }
  return found;
}

async function checkChart(browser, tool, name, file, html, screenshots) {
  const page = await browser.newPage();
  page.setDefaultTimeout(PATIENCE_MS);
  const problems = [];
  const url = "file://" + html;
  page.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warn" || m.type() === "warning") problems.push("console " + m.type() + ": " + m.text());
  });
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  page.on("requestfailed", (r) => problems.push("request failed: " + r.url()));
  page.on("request", (r) => {
    if (r.url() !== url) problems.push("fetched " + r.url());
  });
  await page.setViewport({ width: 1280, height: 1000 });
  await page.goto(url, { waitUntil: "load", timeout: PATIENCE_MS });

  const m = await page.evaluate(measure);
  check(name + ": the chart has drawn messages", m.messages.length > 0, m.messages.length + " messages");
  const textHits = collisions(m.texts, null, 0.5);
  check(name + ": no two labels overlap (" + m.texts.length + " labels)", textHits.length === 0,
        JSON.stringify(textHits.slice(0, 5)));
  const arrowHits = collisions(m.texts, m.arrows, 0.25);
  check(name + ": no label meets an arrow, a cross or a link's bar (" + m.arrows.length + ")", arrowHits.length === 0,
        JSON.stringify(arrowHits.slice(0, 5)));
  const unnamed = m.messages.filter((g) => g.command ? !g.label.includes(g.command)
                                                     : !/undecodable|\(no command\)/.test(g.label));
  check(name + ": every drawn message shows its command", unnamed.length === 0, JSON.stringify(unnamed.slice(0, 5)));
  check(name + ": the axis is in units, not six decimals", m.axis.length > 0 &&
        m.axis.every((t) => /^\d+ ms$|^\d+\.\d{3} s$|^\d+ min \d\d\.\d s$|^\d+ h \d\d min \d\d s$/.test(t)),
        JSON.stringify(m.axis.slice(0, 8)));

  if (name === "long") {
    check(name + ": idle gaps are marked on the axis", m.gaps.length >= 3, JSON.stringify(m.gaps));
    check(name + ": the failed attempt is drawn", m.attempts >= 1);
    // Every lost message of the trace has its arrow (how many a real run
    // loses depends on timing; the session is made to lose some).
    const summary = JSON.parse(execFileSync(tool, ["--summary", "--json", file]).toString());
    const lost = summary.parent.fates.lost;
    const lostDrawn = new Set(m.messages.filter((g) => g.fate === "lost").map((g) => g.id)).size;
    check(name + ": every lost message is drawn (" + lost + " lost)", lostDrawn === lost, lostDrawn + " drawn");
    // Every link's end has arrows just before it, not only the first burst.
    const bare = m.linkEnds.filter((end) => !m.messages.some((g) => g.top < end.top && g.top > end.top - 400));
    check(name + ": arrows around every link's end (" + m.linkEnds.length + " ends)", m.linkEnds.length >= 4 &&
          bare.length === 0, JSON.stringify(bare));
    const ids = new Set(m.messages.map((g) => g.id));
    check(name + ": the arrow budget is spent", ids.size >= 400, ids.size + " drawn");
  }

  // The filters: by fate, then by command; each hides what it names.
  const fates = [...new Set(m.messages.map((g) => g.fate))];
  const fate = fates[0];
  const afterFate = await page.evaluate((f) => {
    const box = document.querySelector('.fate-filter[value="' + f + '"]');
    box.click();
    const all = Array.from(document.querySelectorAll("g.msg"));
    const wrong = all.filter((g) => g.classList.contains("hidden") !== (g.dataset.fate === f)).length;
    box.click();
    const back = all.filter((g) => g.classList.contains("hidden")).length;
    return { wrong, back };
  }, fate);
  check(name + ": the fate filter hides exactly the '" + fate + "' messages, and shows them again",
        afterFate.wrong === 0 && afterFate.back === 0, JSON.stringify(afterFate));
  const afterCommand = await page.evaluate(() => {
    const select = document.getElementById("command-filter");
    const keep = select.options[select.options.length - 1].value;
    for (const o of select.options) o.selected = o.value === keep;
    select.dispatchEvent(new Event("change"));
    const all = Array.from(document.querySelectorAll("g.msg"));
    const wrong = all.filter((g) => g.classList.contains("hidden") !== (g.dataset.command !== keep)).length;
    document.getElementById("command-all").click();
    return { keep, wrong, back: all.filter((g) => g.classList.contains("hidden")).length };
  });
  check(name + ": the command filter shows only '" + afterCommand.keep + "', and all again",
        afterCommand.wrong === 0 && afterCommand.back === 0, JSON.stringify(afterCommand));
  // Zoom and pan.
  await page.click("#zoom-in");
  await page.click("#zoom-in");
  const zoomed = await page.evaluate(() => document.getElementById("chart").getBoundingClientRect().width);
  check(name + ": zoom in makes the chart larger", zoomed > m.width * 1.4, m.width + " -> " + zoomed);
  const view = await page.$("#view");
  const vb = await view.boundingBox();
  const before = await page.evaluate(() => [document.getElementById("view").scrollLeft, document.getElementById("view").scrollTop]);
  await page.mouse.move(vb.x + vb.width / 2, vb.y + vb.height / 2);
  await page.mouse.down();
  await page.mouse.move(vb.x + vb.width / 2 - 150, vb.y + vb.height / 2 - 150, { steps: 5 });
  await page.mouse.up();
  const after = await page.evaluate(() => [document.getElementById("view").scrollLeft, document.getElementById("view").scrollTop]);
  check(name + ": dragging pans the view", after[0] > before[0] && after[1] > before[1],
        JSON.stringify([before, after]));
  const selected = await page.evaluate(() => String(window.getSelection()));
  check(name + ": dragging selects no text", selected === "", JSON.stringify(selected.slice(0, 80)));
  await page.click("#zoom-reset");
  // A labels check again at the larger scale would only repeat the first;
  // the page must still be quiet after all of it.
  check(name + ": the page logged no error and fetched nothing", problems.length === 0, JSON.stringify(problems));
  if (screenshots) {
    // The long session's picture is taken where its link broke and lost
    // messages, the short one's from the top.
    await page.evaluate(() => {
      const view = document.getElementById("view");
      const lost = document.querySelector("path.arrow.fate-lost");
      const top = lost ? lost.getBoundingClientRect().top - view.getBoundingClientRect().top + view.scrollTop - 350 : 0;
      view.scrollTo(0, Math.max(0, top));
    });
    await page.screenshot({ path: path.join(screenshots, "chart-" + name + ".png") });
  }
  await page.close();
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "tqh-chart-check-"));
  let browser = null;
  try {
    browser = await puppeteer.launch({
      executablePath: options.chromium,
      headless: true,
      // As root (CI) Chromium needs --no-sandbox; /dev/shm may be small.
      args: ["--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"],
      protocolTimeout: PATIENCE_MS,
      timeout: PATIENCE_MS,
    });
    for (const trace of options.traces) {
      const html = path.join(scratch, trace.name + ".html");
      execFileSync(options.tool, ["--chart", html, trace.file], { stdio: ["ignore", "ignore", "inherit"] });
      await checkChart(browser, options.tool, trace.name, trace.file, html, options.screenshots);
    }
  } finally {
    if (browser) await browser.close();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  console.log(passed + " passed, " + failed + " failed");
  return failed === 0 ? 0 : 1;
}

main().then((status) => { process.exitCode = status; }, (e) => {
  console.log("FAIL " + (e && e.stack ? e.stack : e));
  console.log(passed + " passed, " + (failed + 1) + " failed");
  process.exitCode = 1;
});
