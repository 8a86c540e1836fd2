// End to end: the real program, started by WebKitWebDriver against a simulated Mac, shows its
// page, answers the page's commands through the real bridge and lists the simulated cards.
//
//   node smoke.mjs <program> <webdriver port> <screenshot folder>

import { writeFile } from 'node:fs/promises';
import { isDeepStrictEqual } from 'node:util';
import { join } from 'node:path';
import { WebDriver } from './webdriver.mjs';

const [program, port, outDir] = process.argv.slice(2);
const driver = new WebDriver(`http://127.0.0.1:${port}`);
const results = [];

async function check(name, body) {
  try {
    await body();
    results.push({ name, ok: true });
    console.log(`ok   ${name}`);
  } catch (error) {
    results.push({ name, ok: false });
    console.log(`FAIL ${name}: ${error.message}`);
  }
}

function assertEqual(actual, expected, what) {
  if (!isDeepStrictEqual(actual, expected)) {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

const invoke = (command, args = {}) =>
  driver.execute(
    `const [command, args] = arguments;
     return window.__shell.invoke(command, args).then(
       (value) => ({ ok: true, value }), (error) => ({ ok: false, error }));`,
    [command, args],
  );

try {
  await driver.start(program);

  await check('the window shows the page with the version in its title', async () => {
    await driver.waitFor(
      `return document.title.startsWith('Pelmor Zodizer v') && document.title`,
      'the page title',
    );
    assertEqual(await driver.title(), 'Pelmor Zodizer v1.2.1', 'title');
  });

  await check('the target list shows the simulated cards, SD card first', async () => {
    const labels = await driver.waitFor(
      `const options = [...document.querySelectorAll('select[aria-labelledby="target-heading"] option')]
         .map((o) => o.textContent);
       return options.some((t) => t.includes('SD Card Reader')) && options;`,
      'the simulated SD card in a list',
    );
    const sd = labels.findIndex((t) => t.includes('SD Card Reader'));
    const stick = labels.findIndex((t) => t.includes('Flash Drive'));
    if (stick < 0) throw new Error(`no USB stick in ${JSON.stringify(labels)}`);
    if (sd > stick) throw new Error(`SD card listed after the stick: ${JSON.stringify(labels)}`);
  });

  await check('immediate commands answer through the bridge', async () => {
    assertEqual(await invoke('is_flash_elevated'), { ok: true, value: true }, 'is_flash_elevated');
    assertEqual(await invoke('relaunch_as_admin'), { ok: true, value: null }, 'relaunch_as_admin');
    assertEqual(
      await invoke('should_reset_preferences'),
      { ok: true, value: false },
      'should_reset_preferences',
    );
    assertEqual(
      await invoke('Is_flash_elevated'),
      { ok: false, error: 'Command Is_flash_elevated not found' },
      'a name in the wrong case',
    );
  });

  await check('list_flash_targets answers the simulated disks', async () => {
    const answer = await invoke('list_flash_targets');
    if (!answer.ok) throw new Error(JSON.stringify(answer));
    assertEqual(
      answer.value.map((t) => [t.device, t.storageKind]),
      [
        ['disk2', 'likelySdCard'],
        ['disk3', 'usbStorage'],
      ],
      'targets',
    );
  });

  await check('a long command answers a missing argument with the argument error', async () => {
    assertEqual(
      await invoke('list_cached_pelmor_versions', {}),
      {
        ok: false,
        error:
          'invalid args `requests` for command `list_cached_pelmor_versions`: ' +
          'command list_cached_pelmor_versions missing required key requests',
      },
      'list_cached_pelmor_versions without requests',
    );
  });

  // The view draws asynchronously: let the last changes reach the screen before the picture.
  await driver.waitFor(
    `return document.querySelector('select[aria-labelledby="target-heading"]')?.textContent.includes('SD Card Reader')`,
    'the SD card in the target select',
  );
  await new Promise((resolve) => setTimeout(resolve, 1000));
  await writeFile(join(outDir, 'e2e-start.png'), await driver.screenshot());
} catch (error) {
  results.push({ name: 'session', ok: false });
  console.log(`FAIL session: ${error.message}`);
} finally {
  await driver.stop();
}

const failed = results.filter((r) => !r.ok).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
