// The frame of a user journey: a fresh simulated Mac and fresh home folders, the program started
// (and started again) through a WebKitWebDriver of its own, so that each start carries the
// environment it is given, a screenshot after every step, and everything that was started stopped
// again on every way out.
//
//   node <journey>.mjs <program> <build folder> <screenshot folder>
//
// Needs DISPLAY (an X server with a window manager). Prints one line per step and ends with
// "1 passed, 0 failed" or "0 passed, 1 failed": a journey counts as one test.

import { execFile, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { copyFile, link, mkdir, mkdtemp, open, readFile, readdir, readlink, realpath, rename, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { WebDriver } from './webdriver.mjs';
import { screenshotScreen } from './x11.mjs';

const run = promisify(execFile);
export const repositoryRoot = join(dirname(fileURLToPath(import.meta.url)), '../..');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Whether nothing exists at `path`.
export const isMissing = (path) =>
  stat(path).then(
    () => false,
    () => true,
  );

// Calls `check` until it answers something truthy, and answers that; fails after `timeoutMs`.
export async function poll(check, what, timeoutMs = 15000, intervalMs = 100) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(intervalMs);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Whether `pid` still runs. A process that has ended but was not reaped (a zombie: its parent has
// not waited for it yet, or it was handed to an init that never does) counts as ended.
export function isAlive(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  let stat;
  try {
    stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return false;
  }
  return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
}

// The processes whose parent is `pid`, from /proc.
async function childrenOf(pid) {
  const children = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await readFile(`/proc/${entry}/stat`, 'utf8').catch(() => '');
    // The command name in parentheses may hold blanks; the parent follows the state after it.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[1]) === pid) children.push(Number(entry));
  }
  return children;
}

async function descendantsOf(pid) {
  const found = [];
  for (const child of await childrenOf(pid)) found.push(child, ...(await descendantsOf(child)));
  return found;
}

// Waits until every process of `pids` has ended; what is still there after `timeoutMs` is
// killed, and its end awaited.
async function endAll(pids, timeoutMs = 5000) {
  const ended = () => pids.every((pid) => !isAlive(pid));
  try {
    await poll(ended, 'the processes to end', timeoutMs);
  } catch {
    for (const pid of pids) if (isAlive(pid)) process.kill(pid, 'SIGKILL');
    await poll(ended, 'the killed processes to end', 5000).catch(() => {});
  }
}

// One start of the program: its own WebKitWebDriver, its session, and the program's process.
export class ProgramRun {
  constructor(journey, index) {
    this.journey = journey;
    this.index = index;
    this.log = join(journey.scratch, `program-${index}.log`);
    this.webdriver = null;
    this.driver = null;
    this.pid = null;
  }

  async start({ args = [], env = {} } = {}) {
    const port = await freePort();
    const log = await open(this.log, 'w');
    try {
      this.webdriver = spawn('WebKitWebDriver', [`--port=${port}`], {
        cwd: this.journey.scratch,
        env: { ...this.journey.env, ...env },
        stdio: ['ignore', log.fd, log.fd],
      });
    } finally {
      await log.close();
    }
    this.webdriverGone = new Promise((resolve) => this.webdriver.once('exit', resolve));
    await poll(
      async () => {
        if (this.webdriver.exitCode !== null) throw new Error('WebKitWebDriver ended at its start');
        return fetch(`http://127.0.0.1:${port}/status`).then((r) => r.ok).catch(() => false);
      },
      'WebKitWebDriver to answer',
      10000,
    );
    this.driver = new WebDriver(`http://127.0.0.1:${port}`);
    await this.driver.start(this.journey.app, args);
    const program = await realpath(this.journey.app);
    this.pid = await poll(
      async () => {
        for (const child of await childrenOf(this.webdriver.pid)) {
          const exe = await readlink(`/proc/${child}/exe`).catch(() => '');
          if (exe === program) return child;
        }
        return null;
      },
      'the program process',
      10000,
    );
    return this;
  }

  // Ends the session as a person closes the window, and the WebKitWebDriver with it. Answers
  // whether the program ended by itself within `timeoutMs` (it is ended otherwise).
  async stop(timeoutMs = 10000) {
    if (this.driver) await this.driver.stop();
    this.driver = null;
    const pid = this.pid;
    const ended = pid === null || (await poll(() => !isAlive(pid), 'the program to end', timeoutMs).catch(() => false));
    await this.cleanUp();
    return ended;
  }

  // SIGKILL for the program, as a crash or a forced quit ends it.
  async kill() {
    const pid = this.pid;
    const helpers = await descendantsOf(pid);
    process.kill(pid, 'SIGKILL');
    await poll(() => !isAlive(pid), 'the killed program to end', 5000);
    // Its web processes notice that it has gone and end by themselves.
    await endAll(helpers);
    if (this.driver) this.driver.session = null;
    this.driver = null;
    await this.cleanUp();
  }

  // Stops whatever of this run still lives: the program and its helpers, then the WebKitWebDriver.
  async cleanUp() {
    if (this.pid !== null) {
      const pids = isAlive(this.pid) ? [this.pid, ...(await descendantsOf(this.pid))] : [];
      if (pids.length > 0) {
        if (isAlive(this.pid)) process.kill(this.pid, 'SIGTERM');
        await endAll(pids);
      }
      this.pid = null;
    }
    if (this.webdriver && this.webdriver.exitCode === null) {
      this.webdriver.kill('SIGTERM');
      await Promise.race([this.webdriverGone, sleep(5000)]);
      if (this.webdriver.exitCode === null) this.webdriver.kill('SIGKILL');
      await this.webdriverGone;
    }
    this.webdriver = null;
  }

  async output() {
    return readFile(this.log, 'utf8').catch(() => '');
  }
}

export class Journey {
  constructor(name, [program, build, outDir]) {
    this.name = name;
    this.program = program;
    this.build = build;
    this.outDir = outDir;
    this.runs = [];
    this.current = null;
    this.stepNumber = 0;
    this.steps = [];
    this.helpers = [];
    this.endings = [];
  }

  async setUp() {
    this.scratch = await mkdtemp(join(tmpdir(), `pelmor-e2e-${this.name}-`));
    this.world = join(this.scratch, 'world');
    this.home = join(this.scratch, 'home');
    this.files = join(this.scratch, 'files');
    const runtime = join(this.scratch, 'runtime');
    const tmp = join(this.scratch, 'tmp');
    for (const dir of [this.home, this.files, runtime, tmp]) await mkdir(dir, { recursive: true, mode: 0o700 });
    this.simTool = join(this.build, 'standins-root/bin/pelmor-sim');
    // The program runs from a folder of the journey's own, named "target" as in a development
    // build: what it looks for beside itself (a default image, the development catalogue) is then
    // only what the journey puts there. A hard link where the file system allows one.
    this.appDir = join(this.scratch, 'target');
    this.app = join(this.appDir, 'pelmor-zodizer');
    await mkdir(this.appDir);
    await link(this.program, this.app).catch(() => copyFile(this.program, this.app));
    await run('chmod', ['755', this.app]);
    // A Mac user has a Downloads folder, where catalogue images go.
    this.downloads = join(this.home, 'Downloads');
    await mkdir(this.downloads);
    await run(join(repositoryRoot, 'scripts/demo-world'), [this.world], {
      env: { ...process.env, PELMOR_SIM_TOOL: this.simTool },
    });
    const inherited = Object.fromEntries(
      Object.entries(process.env).filter(([name]) => !name.startsWith('PELMOR_')),
    );
    this.env = {
      ...inherited,
      HOME: this.home,
      XDG_DATA_HOME: join(this.home, 'data'),
      XDG_CONFIG_HOME: join(this.home, 'config'),
      XDG_CACHE_HOME: join(this.home, 'cache'),
      XDG_RUNTIME_DIR: runtime,
      TMPDIR: tmp,
      GSETTINGS_BACKEND: 'memory',
      NO_AT_BRIDGE: '1',
      PELMOR_SIM_WORLD: this.world,
      PATH: `${join(this.build, 'standins-root/bin')}:${process.env.PATH}`,
    };
    await mkdir(this.outDir, { recursive: true });
    for (const old of await readdir(this.outDir)) {
      if (old.startsWith(`${this.name}-`)) await rm(join(this.outDir, old), { force: true });
    }
  }

  // Runs the world tool on this journey's world; answers its standard output.
  async sim(...args) {
    const { stdout } = await run(this.simTool, ['--world', this.world, ...args], { timeout: 30000 });
    return stdout;
  }

  // Waits until a run of a stand-in is stopped at a known point: a hold of `pelmor-sim hold`, or
  // authopen's dialog while its setting is "wait" (`held('authopen', '-stdoutpipe', '-w',
  // '/dev/rdisk2')`). The program stays there until the hold is released or the setting changes.
  async held(...stopped) {
    const timeoutMs = 300000;
    await run(this.simTool, ['--world', this.world, 'held', '--timeout', String(timeoutMs), ...stopped], {
      timeout: timeoutMs + 30000,
    });
  }

  // Starts the local demo catalogue, whose versions.yaml (naming this server) goes beside the
  // program. Options: the rate per connection in KiB/s, and the user name and password that the
  // version needing credentials asks for. Answers the catalogue as the server wrote it: version
  // name → { url, requiresAuth }. Its images are made once per test run, in the folder that
  // PELMOR_E2E_CATALOGUE_DIR names (else in the journey's scratch folder). Its transfers can be
  // held at a point (holdCatalogue) and let go again (releaseCatalogue).
  async startCatalogue({ rateKib, user, password } = {}) {
    const tool = join(this.build, 'standins-root/bin/pelmor-demo-catalogue');
    const versionsFile = join(this.appDir, 'versions.yaml');
    const dir = process.env.PELMOR_E2E_CATALOGUE_DIR ?? join(this.scratch, 'catalogue');
    this.catalogueDir = dir;
    this.catalogueHold = join(this.scratch, 'catalogue.hold');
    const args = ['--dir', dir, '--versions-out', versionsFile, '--hold-file', this.catalogueHold];
    if (rateKib) args.push('--rate-kib', String(rateKib));
    if (user !== undefined) args.push('--auth-user', user, '--auth-password', password);
    const log = await open(join(this.scratch, 'catalogue.log'), 'w');
    let server;
    try {
      server = this.track(spawn(tool, args, { stdio: ['ignore', log.fd, log.fd] }));
    } finally {
      await log.close();
    }
    const text = await poll(
      async () => {
        if (server.exitCode !== null) throw new Error('the demo catalogue ended at its start');
        return readFile(versionsFile, 'utf8').catch(() => '');
      },
      'the demo catalogue to listen',
      60000,
    );
    return parseDemoCatalogue(text);
  }

  // Makes every transfer of the demo catalogue stop sending once it reaches byte `atByte` of its
  // image, and stay there (its connection open) until releaseCatalogue; so a download is still
  // running when the journey acts, however slow the machine.
  async holdCatalogue(atByte) {
    await writeFile(`${this.catalogueHold}.tmp`, `${atByte}\n`);
    await rename(`${this.catalogueHold}.tmp`, this.catalogueHold);
  }

  async releaseCatalogue() {
    await rm(this.catalogueHold, { force: true });
  }

  // Starts the program (a fresh start of the same user: the same world and home folders).
  async launch(options) {
    const programRun = new ProgramRun(this, this.runs.length + 1);
    this.runs.push(programRun);
    this.current = programRun;
    await programRun.start(options);
    return programRun;
  }

  get driver() {
    if (!this.current?.driver) throw new Error('the program is not running');
    return this.current.driver;
  }

  // Something to end with the journey (`end` is awaited), once its program runs have stopped and
  // before its helper processes.
  atEnd(end) {
    this.endings.push(end);
  }

  // A helper process of the journey (a server, say), ended with the journey.
  track(child) {
    this.helpers.push(child);
    return child;
  }

  // One step of the journey: its body, then a picture of the page (or of the whole screen when
  // the program is not running), numbered in order. A failed step ends the journey.
  async step(title, body) {
    const number = String(++this.stepNumber).padStart(2, '0');
    this.steps.push(`${number} ${title}`);
    try {
      await body();
    } catch (error) {
      console.log(`FAIL ${this.name}: ${number} ${title}: ${error.message}`);
      await this.screenshotScreen(`${number}-failed`).catch(() => {});
      error.reported = true;
      throw error;
    }
    await this.screenshot(number);
    console.log(`ok   ${this.name}: ${number} ${title}`);
  }

  // The page as WebDriver draws it, once the page has drawn its last change.
  async screenshot(label) {
    const driver = this.current?.driver;
    if (!driver) return this.screenshotScreen(label);
    await driver.execute(
      'return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true))));',
    );
    await writeFile(join(this.outDir, `${this.name}-${label}.png`), await driver.screenshot());
  }

  // The whole screen, native dialogs included.
  async screenshotScreen(label) {
    await screenshotScreen(join(this.outDir, `${this.name}-${label}.png`));
  }

  // The picture of a native dialog taken within the current step.
  async screenshotDialog(what) {
    await this.screenshotScreen(`${String(this.stepNumber).padStart(2, '0')}-${what}`);
  }

  async tearDown() {
    for (const programRun of this.runs) await programRun.stop().catch(() => programRun.cleanUp());
    for (const end of this.endings) await end().catch((error) => console.log(`tear-down: ${error.message}`));
    for (const child of this.helpers) {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await Promise.race([new Promise((resolve) => child.once('exit', resolve)), sleep(5000)]);
        if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      }
    }
    await writeFile(join(this.outDir, `${this.name}-steps.txt`), this.steps.join('\n') + '\n').catch(() => {});
    if (process.env.PELMOR_E2E_KEEP) {
      console.log(`kept ${this.scratch}`);
    } else {
      // The program's helpers may still be writing their caches for a while after its session
      // ended (longer on a busy machine): the removal is tried again, up to 30 s.
      for (let attempt = 1; ; attempt++) {
        try {
          await rm(this.scratch, { recursive: true, force: true });
          break;
        } catch (error) {
          if (attempt >= 30) throw error;
          await sleep(1000);
        }
      }
    }
  }
}

// The versions.yaml that the demo catalogue writes: under "pelmor", a name with its URL, or a name
// with a mapping of url and requiresAuth.
function parseDemoCatalogue(text) {
  const versions = {};
  let current = null;
  for (const line of text.split('\n')) {
    let m;
    if ((m = /^  "([^"]+)":\s*(\S+)?$/.exec(line))) {
      current = m[1];
      versions[current] = { url: m[2] ?? null, requiresAuth: false };
    } else if ((m = /^    url:\s*(\S+)$/.exec(line)) && current) {
      versions[current].url = m[1];
    } else if ((m = /^    requiresAuth:\s*(\S+)$/.exec(line)) && current) {
      versions[current].requiresAuth = m[1] === 'true';
    }
  }
  return versions;
}

// Runs one journey from the command line's arguments and exits with its outcome.
export async function journey(name, body) {
  const j = new Journey(name, process.argv.slice(2));
  let ok = false;
  const stop = async (signal) => {
    console.log(`FAIL ${name}: ended by ${signal}`);
    await j.tearDown().catch(() => {});
    console.log('0 passed, 1 failed');
    process.exit(1);
  };
  process.once('SIGTERM', () => stop('SIGTERM'));
  process.once('SIGINT', () => stop('SIGINT'));
  try {
    await j.setUp();
    await body(j);
    ok = true;
  } catch (error) {
    if (!error.reported) {
      console.log(`FAIL ${name}: ${error.message}`);
      await j.screenshotScreen('failed').catch(() => {});
    }
    for (const programRun of j.runs) {
      const output = (await programRun.output()).trim();
      if (output) console.log(`--- output of start ${programRun.index}\n${output.split('\n').slice(-15).join('\n')}`);
    }
  } finally {
    await j.tearDown().catch((error) => console.log(`tear-down: ${error.message}`));
  }
  console.log(ok ? '1 passed, 0 failed' : '0 passed, 1 failed');
  process.exit(ok ? 0 : 1);
}
