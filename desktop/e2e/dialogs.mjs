// End to end: the page's dialogs hold the keyboard in the real window. A local image and the
// simulated SD card are chosen, "Start flashing" is pressed from the keyboard and the erase is
// confirmed in the native dialog; the flash fails (its command is not built yet), and the result
// dialog must then take the focus, keep Tab inside it and close on Enter without the covered
// "Start flashing" being pressed again.
//
//   node dialogs.mjs <program> <webdriver port> <screenshot folder>

import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { Keys, WebDriver } from './webdriver.mjs';
import {
  chooseFile,
  focusWindow,
  pressKeys,
  screenshotScreen,
  waitForNoWindow,
  waitForWindow,
  windowsNamed,
} from './x11.mjs';

const [program, port, outDir] = process.argv.slice(2);
const driver = new WebDriver(`http://127.0.0.1:${port}`);
const results = [];
const CONFIRM = '^Confirm flashing$';

// The steps build on each other: after a failed one, the rest fail without being tried.
let broken = false;
async function check(name, body) {
  if (broken) {
    results.push({ name, ok: false });
    console.log(`FAIL ${name}: not tried, an earlier step failed`);
    return;
  }
  try {
    await body();
    results.push({ name, ok: true });
    console.log(`ok   ${name}`);
  } catch (error) {
    broken = true;
    results.push({ name, ok: false });
    console.log(`FAIL ${name}: ${error.message}`);
  }
}

function assertEqual(actual, expected, what) {
  if (!isDeepStrictEqual(actual, expected)) {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

// Where the keyboard is: the focused element's text or id, and whether it lies in the open dialog.
const FOCUS = `
  const element = document.activeElement;
  const dialog = document.querySelector('.modal-backdrop');
  return {
    focused: element === null || element === document.body
      ? '(nothing)' : (element.id ? '#' + element.id : element.textContent.trim()),
    inDialog: dialog !== null && dialog.contains(element),
    dialog: dialog === null ? null : dialog.getAttribute('aria-label'),
  };`;
const focus = () => driver.execute(FOCUS);

// Resolves once the page has drawn its last change, so a screenshot shows it.
const drawn = () =>
  driver.execute(
    'return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true))));',
  );

async function screenshot(name) {
  await drawn();
  await writeFile(join(outDir, name), await driver.screenshot());
}

const folder = await mkdtemp(join(tmpdir(), 'pelmor-e2e-'));
const image = join(folder, 'pelmor-1.0-0123456789abcdef.img');
await writeFile(image, Buffer.alloc(64 * 1024));

try {
  // --reset: whatever an earlier session stored is forgotten.
  await driver.start(program, ['--reset']);

  await check('a local image is chosen in the native file dialog and the SD card is the target', async () => {
    await driver.waitFor(
      `const image = document.querySelector('select[aria-labelledby="image-heading"]');
       const target = document.querySelector('select[aria-labelledby="target-heading"]');
       return image !== null && !image.disabled && target?.value === 'disk2';`,
      'the version list loaded and the SD card selected',
    );
    await driver.click(
      await driver.findElement('select[aria-labelledby="image-heading"] option[value="__CUSTOM_IMAGE__"]'),
    );
    await chooseFile('^Open File$', image);
    const label = await driver.waitFor(
      `const select = document.querySelector('select[aria-labelledby="image-heading"]');
       const text = select.selectedOptions[0]?.textContent ?? '';
       return text.startsWith('Custom: ') && text;`,
      'the chosen image in the version select',
    );
    assertEqual(label, 'Custom: pelmor-1.0-0123456789abcdef.img', 'image choice');
  });

  await check('"Start flashing" from the keyboard asks for the erase in a native dialog', async () => {
    // The chosen file goes away before the start, so the flash fails at once, leaving the card.
    await rm(image);
    await driver.execute(`document.querySelector('.flash-actions .primary-action').focus();`);
    assertEqual((await focus()).focused, 'Start flashing', 'focus before the start');
    await driver.pressKey(Keys.ENTER);
    const confirm = await waitForWindow(CONFIRM);
    await screenshotScreen(join(outDir, 'e2e-dialogs-confirm.png'));
    await focusWindow(confirm);
    await pressKeys('Return');
    await waitForNoWindow(CONFIRM);
  });

  await check('the failure dialog opens and takes the focus on Close', async () => {
    const details = await driver.waitFor(
      `const dialog = document.querySelector('.modal-backdrop[aria-label="Flashing failed"]');
       return dialog !== null && dialog.querySelector('pre').textContent;`,
      'the failure dialog',
    );
    assertEqual(details, `Image file not found: ${image}`, 'details');
    assertEqual(await focus(), { focused: 'Close', inDialog: true, dialog: 'Flashing failed' }, 'focus');
    await screenshot('e2e-dialogs-failure.png');
  });

  await check('Tab and Shift+Tab stay inside the dialog', async () => {
    const seen = [];
    for (const shift of [false, false, true, true]) {
      await driver.pressKey(Keys.TAB, { shift });
      seen.push(await focus());
    }
    const inside = { focused: 'Close', inDialog: true, dialog: 'Flashing failed' };
    assertEqual(seen, [inside, inside, inside, inside], 'focus after Tab, Tab, Shift+Tab, Shift+Tab');
  });

  await check('Enter closes the dialog, gives the focus back to Start and starts nothing', async () => {
    await driver.pressKey(Keys.ENTER);
    await driver.waitFor(
      `return document.querySelector('.modal-backdrop') === null;`,
      'the dialog to close',
    );
    assertEqual(await focus(), { focused: 'Start flashing', inDialog: false, dialog: null }, 'focus');
    assertEqual(
      await driver.execute(`return document.querySelector('.flash-status').textContent;`),
      'Flashing failed.',
      'status line',
    );
    // A start would ask for the erase again at once. Its absence cannot be waited for, only
    // watched for long enough: two seconds, hundreds of times what the question takes to appear.
    const deadline = Date.now() + 2000;
    while (Date.now() < deadline) {
      const confirms = await windowsNamed(CONFIRM);
      if (confirms.length > 0) throw new Error('the erase confirmation was asked again');
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    await screenshot('e2e-dialogs-closed.png');
  });
} catch (error) {
  results.push({ name: 'session', ok: false });
  console.log(`FAIL session: ${error.message}`);
} finally {
  // A confirmation left open (after a failure) would keep the program from ending with the session.
  for (const window of await windowsNamed(CONFIRM)) {
    await focusWindow(window).then(() => pressKeys('Escape')).catch(() => {});
  }
  await driver.stop();
  await rm(folder, { recursive: true, force: true });
}

const failed = results.filter((r) => !r.ok).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
