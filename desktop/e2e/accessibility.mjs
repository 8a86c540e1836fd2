// What the program's native dialogs say, read as a screen reader reads them: through the
// accessibility bus (AT-SPI), as xdotool sees only a window's title. A journey that reads them
// gives the program a session bus of its own, on which the accessibility bus is started; the
// program's GTK then publishes its windows there. Needs dbus-daemon, at-spi2-core and gdbus.

import { execFile, spawn } from 'node:child_process';
import { open, readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { poll } from './journey.mjs';

const run = promisify(execFile);
const REGISTRY = 'org.a11y.atspi.Registry';
const ROOT = '/org/a11y/atspi/accessible/root';

// The strings of a reply as gdbus prints it (GVariant text), in order: object paths and bus names
// among them.
function gvariantStrings(text) {
  const escapes = { n: '\n', t: '\t', r: '\r', a: '\x07', b: '\b', f: '\f', v: '\v', '\\': '\\', "'": "'", '"': '"' };
  const found = [];
  for (let i = 0; i < text.length; ) {
    const quote = text[i];
    if (quote !== "'" && quote !== '"') {
      i++;
      continue;
    }
    let value = '';
    for (i++; text[i] !== quote; ) {
      if (i >= text.length) throw new Error(`an unended string in ${text}`);
      if (text[i] !== '\\') {
        value += text[i++];
      } else if (text[i + 1] in escapes) {
        value += escapes[text[i + 1]];
        i += 2;
      } else if (text[i + 1] === 'u' || text[i + 1] === 'U') {
        const digits = text[i + 1] === 'u' ? 4 : 8;
        value += String.fromCodePoint(parseInt(text.slice(i + 2, i + 2 + digits), 16));
        i += 2 + digits;
      } else {
        throw new Error(`an unknown escape in ${text}`);
      }
    }
    found.push(value);
    i++;
  }
  return found;
}

export class DialogReader {
  constructor(sessionBus) {
    this.sessionBus = sessionBus;
    this.accessibilityBus = null;
  }

  async call(address, destination, path, method, ...args) {
    const { stdout } = await run(
      'gdbus',
      ['call', '--address', address, '--timeout', '20', '--dest', destination, '--object-path', path, '--method', method, ...args],
      { timeout: 30000 },
    );
    return gvariantStrings(stdout);
  }

  // The accessibility bus, started on the session bus when it is first asked for.
  async bus() {
    if (this.accessibilityBus === null) {
      [this.accessibilityBus] = await this.call(this.sessionBus, 'org.a11y.Bus', '/org/a11y/bus', 'org.a11y.Bus.GetAddress');
    }
    return this.accessibilityBus;
  }

  async children({ name, path }) {
    const strings = await this.call(await this.bus(), name, path, 'org.a11y.atspi.Accessible.GetChildren');
    const children = [];
    for (let i = 0; i + 1 < strings.length; i += 2) children.push({ name: strings[i], path: strings[i + 1] });
    return children;
  }

  async role(node) {
    return (await this.call(await this.bus(), node.name, node.path, 'org.a11y.atspi.Accessible.GetRoleName'))[0];
  }

  async text(node) {
    const args = ['org.a11y.atspi.Accessible', 'Name'];
    return (await this.call(await this.bus(), node.name, node.path, 'org.freedesktop.DBus.Properties.Get', ...args))[0];
  }

  // The labels and buttons under `node`, in the order shown.
  async contents(node, into = { labels: [], buttons: [] }) {
    for (const child of await this.children(node)) {
      const role = await this.role(child);
      if (role === 'label') {
        const text = await this.text(child);
        if (text !== '') into.labels.push(text);
      } else if (role === 'push button') {
        into.buttons.push(await this.text(child));
      } else {
        await this.contents(child, into);
      }
    }
    return into;
  }

  // The message dialogs (GTK's alerts) that the program shows now: for each, its texts joined
  // by line breaks and its buttons' labels.
  async dialogs() {
    const dialogs = [];
    for (const application of await this.children({ name: REGISTRY, path: ROOT })) {
      for (const window of await this.children(application)) {
        if ((await this.role(window)) !== 'alert') continue;
        const { labels, buttons } = await this.contents(window);
        dialogs.push({ text: labels.join('\n'), buttons });
      }
    }
    return dialogs;
  }

  // The one message dialog open, once it is published with its text.
  async waitForDialog(what, timeoutMs = 30000) {
    const dialogs = await poll(
      async () => {
        const open = await this.dialogs();
        return open.length > 0 && open.every((d) => d.text !== '') ? open : null;
      },
      `${what} on the accessibility bus`,
      timeoutMs,
    );
    if (dialogs.length !== 1) throw new Error(`${dialogs.length} dialogs open: ${JSON.stringify(dialogs)}`);
    return dialogs[0];
  }
}

// The processes of process group `group` that have not ended, from /proc.
async function groupMembers(group) {
  const members = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await readFile(`/proc/${entry}/stat`, 'utf8').catch(() => '');
    // After the command name in parentheses: the state, the parent and the process group.
    const [state, , pgrp] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(pgrp) === group && state !== 'Z') members.push(Number(entry));
  }
  return members;
}

// Ends the session bus and what it started: the accessibility bus and its registry, which outlive
// the session bus for a while by themselves, all in the bus's process group.
async function endBus(bus) {
  const signal = (name) => {
    try {
      process.kill(-bus.pid, name);
    } catch {
      // The whole group has ended.
    }
  };
  signal('SIGTERM');
  const ended = async () => (await groupMembers(bus.pid)).length === 0;
  if (!(await poll(ended, 'the session bus to end', 10000).catch(() => false))) {
    signal('SIGKILL');
    await poll(ended, 'the killed session bus to end', 5000);
  }
}

// Gives the journey's program starts a session bus of their own, with their accessibility on, and
// answers the reader of their dialogs. The bus, in a process group of its own with everything it
// starts, ends with the journey.
export async function readDialogsOf(journey) {
  const log = await open(join(journey.scratch, 'session-bus.log'), 'w');
  let bus;
  try {
    bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], {
      env: journey.env,
      stdio: ['ignore', 'pipe', log.fd],
      detached: true,
    });
  } finally {
    await log.close();
  }
  journey.atEnd(() => endBus(bus));
  const address = await new Promise((resolve, reject) => {
    let printed = '';
    const timer = setTimeout(() => reject(new Error('the session bus gave no address within 30 s')), 30000);
    bus.once('error', reject);
    bus.once('exit', (code) => reject(new Error(`the session bus ended at its start (status ${code})`)));
    bus.stdout.on('data', (chunk) => {
      printed += chunk;
      if (printed.includes('\n')) {
        clearTimeout(timer);
        resolve(printed.trim());
      }
    });
  });
  journey.env.DBUS_SESSION_BUS_ADDRESS = address;
  delete journey.env.NO_AT_BRIDGE;
  return new DialogReader(address);
}
