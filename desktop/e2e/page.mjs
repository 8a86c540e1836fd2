// What a person sees and does on the program's page, for the journeys: the four panels read as
// they are shown, choices made with the mouse and the keyboard, the native dialogs answered, and a
// record of the progress events and of every status line the page showed.

import { isDeepStrictEqual } from 'node:util';
import { chooseFile, focusWindow, pressKeys, waitForNoWindow, waitForWindow, windowsNamed } from './x11.mjs';

export const CUSTOM_IMAGE = '__CUSTOM_IMAGE__';
export const HOTSPOT = '__HOTSPOT__';
export const CUSTOM_SSID = '__CUSTOM__';
export const CONFIRM_TITLE = '^Confirm flashing$';
export const FILE_DIALOG_TITLE = '^Open File$';

export function assertEqual(actual, expected, what) {
  if (!isDeepStrictEqual(actual, expected)) {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

export function assert(condition, what) {
  if (!condition) throw new Error(what);
}

// The page as shown: each panel's select (value, shown option, all options), the status line, the
// percent, the error lines and the open dialog.
const READ_PAGE = `
  const select = (heading) => {
    const element = document.querySelector('select[aria-labelledby="' + heading + '"]');
    if (element === null) return null;
    return {
      value: element.value,
      text: element.selectedOptions[0]?.textContent ?? '',
      disabled: element.disabled,
      options: [...element.options].map((o) => ({ value: o.value, text: o.textContent, disabled: o.disabled })),
    };
  };
  // A dialog that a button of it was pressed in is on its way out (see pressDialogButton).
  const dialog = document.querySelector('.modal-backdrop:not([data-e2e-answered])');
  const text = (css) => document.querySelector(css)?.textContent ?? null;
  const input = (css) => {
    const element = document.querySelector(css);
    return element === null ? null : { value: element.value, disabled: element.disabled, type: element.type };
  };
  return {
    splash: document.getElementById('boot-splash') !== null,
    title: document.title,
    image: select('image-heading'),
    target: select('target-heading'),
    wifi: select('wifi-heading'),
    customSsid: input('#custom-ssid'),
    password: input('#password'),
    status: text('.flash-status'),
    percent: text('.progress-value'),
    button: text('.flash-actions button')?.trim() ?? null,
    errors: [...document.querySelectorAll('.error')].map((e) => e.textContent),
    notes: [...document.querySelectorAll('.flash-panel .panel-note')].map((e) => e.textContent),
    dialog: dialog === null ? null : {
      title: dialog.getAttribute('aria-label'),
      message: dialog.querySelector('.modal-message')?.textContent ?? null,
      details: dialog.querySelector('pre')?.textContent ?? null,
      buttons: [...dialog.querySelectorAll('button')].map((b) => b.textContent.trim()),
      disabled: [...dialog.querySelectorAll('button')].filter((b) => b.disabled).map((b) => b.textContent.trim()),
    },
  };`;

export const readPage = (driver) => driver.execute(READ_PAGE);

// Waits until `check` holds for the page as shown; answers that page.
export async function waitForPage(driver, check, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let page;
  for (;;) {
    page = await readPage(driver);
    if (check(page)) return page;
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}; the page: ${JSON.stringify(page)}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 150));
  }
}

// The form is up: the splash has gone and the first target listing has been shown.
export const waitForForm = (driver, timeoutMs = 20000) =>
  waitForPage(
    driver,
    (page) => !page.splash && page.target !== null && page.target.options.some((o) => o.value !== ''),
    'the form with the listed targets',
    timeoutMs,
  );

// The version list has finished its first loading (its select is enabled again).
export const waitForVersions = (driver, timeoutMs = 20000) =>
  waitForPage(driver, (page) => page.image !== null && !page.image.disabled, 'the version list', timeoutMs);

function cssString(text) {
  return `"${text.replace(/["\\]/g, '\\$&')}"`;
}

// Chooses an option of a panel's select with the mouse, as a person picks it from the list. A
// select that is disabled for a moment (the Wi-Fi list while it is scanning), or that does not
// hold the option yet (a list still loading), is waited for.
export async function chooseOption(driver, heading, value, timeoutMs = 15000) {
  const css = `select[aria-labelledby="${heading}"]`;
  const option = `${css} option[value=${cssString(value)}]`;
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const state = await driver.execute(
      `const select = document.querySelector(arguments[0]);
       return select === null
         ? null
         : { disabled: select.disabled, value: select.value, listed: document.querySelector(arguments[1]) !== null };`,
      [css, option],
    );
    if (state?.value === value) return;
    if (Date.now() > deadline) throw new Error(`could not choose ${value} in ${heading}: ${JSON.stringify(state)}`);
    if (state !== null && !state.disabled && state.listed) {
      await driver.click(await driver.findElement(option));
    } else {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
}

// Types into a field after emptying it.
export async function typeInto(driver, css, text) {
  const element = await driver.findElement(css);
  await driver.clear(element);
  if (text !== '') await driver.sendKeys(element, text);
}

// A local image chosen in the native file dialog, through "Custom image file..." (or "Browse..."
// when the custom source is already chosen). Waits until the page shows it.
export async function chooseLocalImage(driver, path, { onDialog } = {}) {
  const page = await readPage(driver);
  if (page.image?.value === CUSTOM_IMAGE) {
    await driver.click(await driver.findElement('.image-file-action'));
  } else {
    await chooseOption(driver, 'image-heading', CUSTOM_IMAGE);
  }
  await waitForWindow(FILE_DIALOG_TITLE);
  if (onDialog) await onDialog();
  await chooseFile(FILE_DIALOG_TITLE, path);
  const name = path.split('/').pop();
  return waitForPage(
    driver,
    (p) => p.image?.value === CUSTOM_IMAGE && p.image.text === `Custom: ${name}`,
    `the chosen image ${name} in the version select`,
  );
}

export async function pressStart(driver) {
  await driver.click(await driver.findElement('.flash-actions .primary-action'));
}

export async function pressCancel(driver) {
  await driver.click(await driver.findElement('.flash-actions .cancel-action'));
}

// Answers the native erase question: Return confirms, Escape declines. `onDialog` runs while the
// question is open (for its screenshot).
export async function answerConfirm(accept, { onDialog, timeoutMs = 60000 } = {}) {
  const window = await waitForWindow(CONFIRM_TITLE, timeoutMs);
  if (onDialog) await onDialog();
  await focusWindow(window);
  await pressKeys(accept ? 'Return' : 'Escape');
  await waitForNoWindow(CONFIRM_TITLE);
}

export async function noConfirmOpen() {
  return (await windowsNamed(CONFIRM_TITLE)).length === 0;
}

// The open result dialog, once it has the given title.
export async function waitForDialog(driver, title, timeoutMs = 60000) {
  const page = await waitForPage(driver, (p) => p.dialog !== null, `the dialog "${title}"`, timeoutMs);
  if (page.dialog.title !== title) {
    throw new Error(`expected the dialog "${title}", got ${JSON.stringify(page.dialog)}; status: ${page.status}`);
  }
  return page.dialog;
}

// Presses a button of the open dialog by its text. From then on the page is read as if that dialog
// had closed, so that the next dialog waited for is a new one.
export async function pressDialogButton(driver, label) {
  const found = await driver.execute(
    `const [label] = arguments;
     const button = [...document.querySelectorAll('.modal-backdrop button')].find((b) => b.textContent.trim() === label);
     if (!button) return false;
     button.setAttribute('data-e2e-press', '1');
     button.closest('.modal-backdrop').setAttribute('data-e2e-answered', '1');
     return true;`,
    [label],
  );
  if (!found) throw new Error(`no button "${label}" in the open dialog`);
  await driver.click(await driver.findElement('.modal-backdrop button[data-e2e-press="1"]'));
  await driver.execute(`document.querySelector('button[data-e2e-press]')?.removeAttribute('data-e2e-press');`);
}

// Records, from now on, every "flash-progress" and "download-progress" event that reaches the page
// and every status line that the page shows (each change of the line, as drawn). Each call starts
// a new record; every event since the first call is also kept in the page's whole record (see
// recordedSinceStart).
export async function startRecording(driver) {
  await driver.execute(`
    const at = () => Math.round(performance.now());
    window.__e2eRecord = { flash: [], download: [], lines: [], times: [] };
    const status = document.querySelector('.flash-status');
    window.__e2eRecord.lines.push(status.textContent);
    window.__e2eRecord.times.push(at());
    if (window.__e2eAll) return true;
    const all = { flash: [], download: [] };
    window.__e2eAll = all;
    window.__shell.listen('flash-progress', (p) => {
      all.flash.push(p);
      window.__e2eRecord.flash.push({ ...p, at: at() });
    });
    window.__shell.listen('download-progress', (p) => {
      all.download.push(p);
      window.__e2eRecord.download.push({ ...p, at: at() });
    });
    new MutationObserver(() => {
      const record = window.__e2eRecord;
      const line = status.textContent;
      if (record.lines[record.lines.length - 1] === line) return;
      record.lines.push(line);
      record.times.push(at());
    }).observe(status, { childList: true, characterData: true, subtree: true });
    return true;`);
}

// Every event recorded since the first startRecording of this program run.
export const recordedSinceStart = (driver) => driver.execute('return window.__e2eAll;');

export const recorded = (driver) => driver.execute('return window.__e2eRecord;');

// What the page keeps in its local storage.
export const storedPreferences = (driver) =>
  driver.execute(`
    const stored = {};
    for (let i = 0; i < localStorage.length; i++) {
      const key = localStorage.key(i);
      stored[key] = localStorage.getItem(key);
    }
    return stored;`);

// Waits until the local storage holds exactly `expected` (the page stores a change right after
// drawing it).
export async function waitForStored(driver, expected, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const stored = await storedPreferences(driver);
    if (isDeepStrictEqual(stored, expected)) return;
    if (Date.now() > deadline) assertEqual(stored, expected, 'local storage');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}
