// The native side of the window as a person meets it: its GTK dialogs, found by title and answered
// from the keyboard through xdotool, and pictures of the whole screen. Needs DISPLAY.

import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

const run = promisify(execFile);

async function xdotool(...args) {
  const { stdout } = await run('xdotool', args, { timeout: 10000 });
  return stdout.trim();
}

// The ids of the visible windows whose title matches `pattern` (a regular expression); none is
// an empty list, as xdotool answers that with a failure status.
export async function windowsNamed(pattern) {
  try {
    return (await xdotool('search', '--onlyvisible', '--name', pattern)).split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

async function poll(check, what, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

export async function waitForWindow(pattern, timeoutMs = 15000) {
  return poll(async () => (await windowsNamed(pattern))[0], `a window named ${pattern}`, timeoutMs);
}

export async function waitForNoWindow(pattern, timeoutMs = 15000) {
  return poll(async () => (await windowsNamed(pattern)).length === 0, `no window named ${pattern}`, timeoutMs);
}

// Gives `window` the keyboard and waits until the X server says it has it, so that no key meant
// for a dialog can reach the window under it.
export async function focusWindow(window, timeoutMs = 5000) {
  await poll(
    async () => {
      await xdotool('windowfocus', '--sync', window).catch(() => {});
      return (await xdotool('getwindowfocus', '-f')) === window;
    },
    `the keyboard focus on window ${window}`,
    timeoutMs,
  );
}

// Keys as xdotool names them ("Return", "ctrl+l"), to the window that has the keyboard.
export async function pressKeys(...keys) {
  await xdotool('key', '--clearmodifiers', ...keys);
}

export async function typeText(text) {
  await xdotool('type', '--clearmodifiers', '--delay', '20', text);
}

// Answers the GTK file chooser titled `pattern` with `path`, typed into its location field. The
// chooser checks a typed path in the background and ignores Return until it has, so Return is
// pressed again while the chooser stays open; before each press the chooser is given the
// keyboard, so that no Return can reach the window under it.
export async function chooseFile(pattern, path, timeoutMs = 15000) {
  const chooser = await waitForWindow(pattern, timeoutMs);
  await focusWindow(chooser);
  await pressKeys('ctrl+l');
  await typeText(path);
  const deadline = Date.now() + timeoutMs;
  while ((await windowsNamed(pattern)).includes(chooser)) {
    if (Date.now() > deadline) throw new Error(`the file chooser did not take ${path}`);
    await focusWindow(chooser);
    await pressKeys('Return');
    await waitForNoWindow(pattern, 1000).catch(() => {});
  }
}

// A picture of the whole screen, native dialogs included (WebDriver's shows only the page).
export async function screenshotScreen(file) {
  await run('import', ['-window', 'root', file], { timeout: 15000 });
}
