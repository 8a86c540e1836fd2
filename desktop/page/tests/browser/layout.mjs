// Loads the built page in headless Chromium with a fake shell bridge, at the window's default size
// and at a wide size, and checks the layout, the font, the console and the start-up gate of a web
// view that reports Windows. Screenshots go to test-output/. Prints one "ok" or "not ok" line per
// case, writes the counts to test-output/browser-results.json and exits non-zero when a case failed.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const pageDir = resolve(here, "../..");
const distDir = resolve(pageDir, "../dist");
const outputDir = join(pageDir, "test-output");
mkdirSync(outputDir, { recursive: true });

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".ttf": "font/ttf",
  ".txt": "text/plain; charset=utf-8",
};

// Serves the build output; a path that names no file gets the page document, as the shell does.
function serve() {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://127.0.0.1").pathname);
    let file = normalize(join(distDir, path));
    if (!file.startsWith(distDir) || !existsSync(file) || path.endsWith("/")) file = join(distDir, "index.html");
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((resolveServer) => server.listen(0, "127.0.0.1", () => resolveServer(server)));
}

// Injected before the page's scripts: answers the page's commands with a small, plausible world.
function fakeBridge() {
  const answers = {
    should_reset_preferences: false,
    "plugin:app|version": "1.2.1",
    "plugin:window|set_title": null,
    "plugin:window|inner_size": { width: window.innerWidth, height: window.innerHeight },
    "plugin:window|outer_size": { width: window.innerWidth, height: window.innerHeight + 28 },
    "plugin:window|scale_factor": 1,
    "plugin:window|current_monitor": null,
    "plugin:window|set_size": null,
    list_flash_targets: [
      { device: "disk6", displayName: "Apple SDXC Reader Media", sizeBytes: 31914983424, storageKind: "sdCard", arrival: 1 },
      { device: "disk4", displayName: "USB Stick", sizeBytes: 16008609792, storageKind: "usbStorage", arrival: 2 },
    ],
    list_wifi_networks: {
      networks: [
        { ssid: "home", signalDbm: -52, bssid: "aa:bb:cc:dd:ee:ff", bandGhz: 5 },
        { ssid: "cafe", signalDbm: -71, bssid: null, bandGhz: 2.4 },
      ],
      connectedSsid: "home",
    },
    find_default_pelmor_image_path: null,
    list_pelmor_versions: [
      { versionName: "2.1.0", url: "https://images.invalid/2.1.0.img", requiresAuth: false },
      { versionName: "2.0.3", url: "https://images.invalid/2.0.3.img", requiresAuth: true },
    ],
    list_cached_pelmor_versions: { downloadedVersions: ["2.0.3"], resumableVersions: [] },
    is_flash_elevated: true,
  };
  window.__shell = {
    invoke: (command) =>
      command in answers ? Promise.resolve(answers[command]) : Promise.reject(`Command ${command} not found`),
    listen: () => Promise.resolve(() => {}),
  };
}

const sizes = [
  { width: 600, height: 660, columns: 1 },
  { width: 1000, height: 720, columns: 2 },
];

async function checkLayout(context, base, size) {
  const page = await context.newPage();
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console error: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("response", (response) => {
    if (response.status() >= 400) problems.push(`HTTP ${response.status()} for ${response.url()}`);
  });
  await page.setViewportSize({ width: size.width, height: size.height });
  await page.goto(base, { waitUntil: "load" });
  await page.waitForSelector("main.app-shell");
  await page.waitForFunction(() => document.querySelectorAll("select option").length > 3);
  await page.evaluate(() => document.fonts.ready);

  const facts = await page.evaluate(() => {
    const panels = Array.from(document.querySelectorAll("main.app-shell > section.panel")).map((panel) => {
      const box = panel.getBoundingClientRect();
      return { x: Math.round(box.x), y: Math.round(box.y), width: Math.round(box.width) };
    });
    const hero = document.querySelector(".hero").getBoundingClientRect();
    const fontLoaded = Array.from(document.fonts).some(
      (face) => face.family.replace(/"/g, "") === "Share Tech Mono" && face.status === "loaded",
    );
    return {
      panels,
      heroWidth: Math.round(hero.width),
      splash: document.getElementById("boot-splash") !== null,
      fontLoaded,
      fontFamily: getComputedStyle(document.body).fontFamily,
      background: getComputedStyle(document.body).backgroundColor,
      title: document.title,
    };
  });
  await page.screenshot({ path: join(outputDir, `page-${size.width}x${size.height}.png`) });
  await page.close();

  if (facts.panels.length !== 4) problems.push(`expected 4 panels, found ${facts.panels.length}`);
  const [p1, p2, p3, p4] = facts.panels;
  if (size.columns === 1 && facts.panels.length === 4) {
    const oneColumn = facts.panels.every((p) => p.x === p1.x && p.width === p1.width) && p1.y < p2.y && p2.y < p3.y && p3.y < p4.y;
    if (!oneColumn) problems.push(`panels are not one column: ${JSON.stringify(facts.panels)}`);
  }
  if (size.columns === 2 && facts.panels.length === 4) {
    const twoColumns = p1.y === p2.y && p3.y === p4.y && p1.x === p3.x && p2.x === p4.x && p1.x < p2.x && p1.y < p3.y;
    if (!twoColumns) problems.push(`panels are not two columns: ${JSON.stringify(facts.panels)}`);
    if (facts.heroWidth < p1.width * 2) problems.push("the header does not span both columns");
  }
  if (facts.splash) problems.push("the boot splash is still there");
  if (!facts.fontLoaded) problems.push("the page font did not load");
  if (!facts.fontFamily.includes("Share Tech Mono")) problems.push(`page font family is ${facts.fontFamily}`);
  if (facts.background !== "rgb(23, 26, 31)") problems.push(`background is ${facts.background}`);
  if (facts.title !== "Pelmor Zodizer v1.2.1") problems.push(`title is ${facts.title}`);
  return problems;
}

// In a web view that reports Windows, the start-up gate stands alone in the middle of the window
// while the administrator check is unanswered, at a one-column and a two-column width alike.
async function checkGate(context, base, size) {
  const page = await context.newPage();
  await page.addInitScript(() => {
    Object.defineProperty(navigator, "userAgent", { get: () => "Mozilla/5.0 (Windows NT 10.0; Win64; x64)" });
    const invoke = window.__shell.invoke;
    window.__shell = {
      invoke: (command, args) => (command === "is_flash_elevated" ? new Promise(() => {}) : invoke(command, args)),
      listen: window.__shell.listen,
    };
  });
  await page.setViewportSize({ width: size.width, height: size.height });
  await page.goto(base, { waitUntil: "load" });
  await page.waitForSelector(".startup-gate");
  const box = await page.evaluate(() => {
    const r = document.querySelector(".startup-gate").getBoundingClientRect();
    return { left: r.left, right: innerWidth - r.right, top: r.top, bottom: innerHeight - r.bottom, width: r.width };
  });
  await page.close();
  const problems = [];
  if (Math.abs(box.left - box.right) > 1 || Math.abs(box.top - box.bottom) > 1) {
    problems.push(`the start-up gate is not centred: ${JSON.stringify(box)}`);
  }
  if (box.width > 480) problems.push(`the start-up gate is ${box.width} px wide`);
  return problems;
}

let passed = 0;
let failed = 0;
const server = await serve();
const base = `http://127.0.0.1:${server.address().port}/`;
const userDataDir = mkdtempSync(join(tmpdir(), "pelmor-page-chromium-"));
let context;
const cases = [
  ...sizes.map((size) => ({
    name: `layout at ${size.width} x ${size.height} (${size.columns === 1 ? "one column" : "two columns"})`,
    check: () => checkLayout(context, base, size),
  })),
  ...sizes.map((size) => ({
    name: `start-up gate centred at ${size.width} x ${size.height}`,
    check: () => checkGate(context, base, size),
  })),
];
try {
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
    ],
  });
  await context.addInitScript(fakeBridge);
  for (const { name, check } of cases) {
    try {
      const problems = await check();
      if (problems.length === 0) {
        passed += 1;
        console.log(`ok - ${name}`);
      } else {
        failed += 1;
        console.log(`not ok - ${name}\n  ${problems.join("\n  ")}`);
      }
    } catch (error) {
      failed += 1;
      console.log(`not ok - ${name}\n  ${error}`);
    }
  }
} catch (error) {
  failed = cases.length - passed;
  console.log(`not ok - Chromium could not be started: ${error}`);
} finally {
  await context?.close();
  server.close();
  rmSync(userDataDir, { recursive: true, force: true });
}

writeFileSync(join(outputDir, "browser-results.json"), JSON.stringify({ passed, failed }));
process.exit(failed === 0 ? 0 : 1);
