// Journey: a catalogue version that needs credentials. The credentials dialog asks for them, the
// download shows its progress with speed and time left, a cancel stops it at once while the server
// holds it and keeps the partial file, the next start of the flash asks again and resumes from
// that file, the finished file is proved against the hash in its name before it takes that name,
// and the image is then flashed with wifi.txt without being hashed again. Neither the credentials
// nor the Wi-Fi password appear anywhere but in wifi.txt (the password) afterwards.

import { execFile } from 'node:child_process';
import { stat } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { listCard, readCardFile, samePrefix } from './card.mjs';
import { findLeaks } from './secrets.mjs';
import {
  CUSTOM_SSID,
  answerConfirm,
  assert,
  assertEqual,
  chooseOption,
  pressCancel,
  pressDialogButton,
  pressStart,
  recorded,
  recordedSinceStart,
  startRecording,
  storedPreferences,
  typeInto,
  waitForDialog,
  waitForForm,
  waitForPage,
  waitForVersions,
} from './page.mjs';
import { isMissing, journey, poll } from './journey.mjs';
import { checkCachedChecksum, checkDownloadProgress, checkFlashProgress } from './progress.mjs';

const run = promisify(execFile);
const VERSION = '1.3.0-beta.2';
const USER = 'e2e catalogue-user';
const USER_PASSWORD = 'Cq5-catalogue-pass-Tz9';
const SSID = 'Workshop 5G';
const WIFI_PASSWORD = 'Zq8-wifi-secret-Lm3';

// Fills in the open credentials dialog as a person does (the user name with stray blanks, which
// the page removes) and presses OK, which is disabled until both fields hold something.
async function enterCredentials(driver) {
  const dialog = await waitForDialog(driver, 'Credentials required');
  assertEqual(dialog.message, `Enter credentials for ${VERSION}.`, 'credentials message');
  assertEqual(dialog.disabled, ['OK'], 'disabled buttons of the empty dialog');
  await typeInto(driver, '#auth-username', `  e2e   catalogue-user `);
  await typeInto(driver, '#auth-password', USER_PASSWORD);
  await waitForPage(driver, (p) => p.dialog?.disabled.length === 0, 'OK enabled');
  await pressDialogButton(driver, 'OK');
}

await journey('credentials', async (j) => {
  const catalogue = await j.startCatalogue({ rateKib: 3072, user: USER, password: USER_PASSWORD });
  const url = catalogue[VERSION]?.url;
  assert(url && catalogue[VERSION].requiresAuth, `no version needing credentials: ${JSON.stringify(catalogue)}`);
  const imageName = url.split('/').pop();
  const image = join(j.downloads, imageName);
  const partial = `${image}.part`;
  const served = (await stat(join(j.catalogueDir, imageName))).size;
  const card = join(j.world, 'disks/disk2.img');
  const driver = () => j.driver;

  await j.step('the catalogue versions are listed, newest first', async () => {
    await j.launch();
    await waitForForm(driver());
    const page = await waitForVersions(driver());
    assertEqual(
      page.image.options.map((o) => o.value),
      ['1.3.0', VERSION, '1.2.1', '__CUSTOM_IMAGE__'],
      'versions',
    );
  });

  await j.step('the version needing credentials and a network are chosen', async () => {
    await chooseOption(driver(), 'image-heading', VERSION);
    await chooseOption(driver(), 'wifi-heading', CUSTOM_SSID);
    await waitForPage(driver(), (page) => page.customSsid !== null, 'the custom SSID field');
    await typeInto(driver(), '#custom-ssid', SSID);
    await typeInto(driver(), '#password', WIFI_PASSWORD);
    await waitForPage(
      driver(),
      (p) => p.image.value === VERSION && p.password.value === WIFI_PASSWORD && p.target.value === 'disk2',
      'the choices shown',
    );
  });

  await j.step('"Start flashing" asks for the credentials', async () => {
    await startRecording(driver());
    await pressStart(driver());
    await waitForDialog(driver(), 'Credentials required');
  });

  await j.step('the download runs with its progress, speed and time left', async () => {
    // The download holds at a half until the cancel has been asked for.
    await j.holdCatalogue(Math.floor(served / 2));
    await enterCredentials(driver());
    await waitForPage(
      driver(),
      (p) => p.button === 'Cancel' && / MB\/s – ETA: /.test(p.status) && parseInt(p.percent, 10) >= 20,
      'the download a fifth done, with speed and time left',
      30000,
    );
  });

  let kept;
  await j.step('a cancel stops the download that the server holds, at once, and keeps the partial file', async () => {
    // The server sends nothing past the half and keeps the connection open, so the download waits
    // for more (up to its 90 s time-out) when the cancel comes; the cancel must end that wait.
    // The server holds at the first of its 64 KiB send pieces that reaches the half.
    const held = Math.floor(served / 2);
    const piece = 64 * 1024;
    await poll(async () => (await stat(partial).catch(() => null))?.size >= held, 'the download held at a half', 60000);
    await pressCancel(driver());
    const page = await waitForPage(driver(), (p) => p.status === 'Download canceled.', 'the canceled download', 30000);
    await j.releaseCatalogue();
    assertEqual([page.percent, page.dialog, page.button], ['0%', null, 'Start flashing'], 'after the cancel');
    kept = (await stat(partial)).size;
    assert(kept >= held && kept < held + piece, `the partial file keeps ${kept} bytes, not those sent before the hold`);
    assert(await isMissing(image), 'the image is complete after the cancel');
    const record = await recorded(driver());
    checkDownloadProgress(record, { totalBytes: record.download.at(-1).totalBytes, complete: false });
  });

  let total;
  await j.step('the next start asks again and resumes from the partial file', async () => {
    await startRecording(driver());
    await pressStart(driver());
    await enterCredentials(driver());
    const record = await poll(
      async () => {
        const r = await recorded(driver());
        return r.download.length > 0 && r;
      },
      'the resumed download',
    );
    const first = record.download[0];
    assertEqual(
      [first.message, first.bytesReceived],
      ['Resuming Pelmor image download', kept],
      'first event of the resumed download',
    );
    total = first.totalBytes;
  });

  const expanded = join(j.files, 'expanded.img');
  let size;
  await j.step('the download completes and proves its checksum, and the erase is confirmed', async () => {
    await answerConfirm(true, { onDialog: () => j.screenshotDialog('confirm') });
    assertEqual((await stat(image)).size, total, 'downloaded image size');
    assert(await isMissing(partial), 'the partial file is left after the download');
    // The checksum of a zip counts the expanded image.
    await run('sh', ['-c', 'unzip -p "$1" > "$2"', 'sh', image, expanded]);
    size = (await stat(expanded)).size;
    checkDownloadProgress(await recorded(driver()), { totalBytes: total, fromBytes: kept, checksumBytes: size });
  });

  await j.step('the image is flashed with wifi.txt', async () => {
    const dialog = await waitForDialog(driver(), 'Flash completed', 120000);
    assertEqual(dialog.message, 'Done.', 'completion message');
    const record = await recorded(driver());
    checkFlashProgress(record, { wifi: true, totalBytes: size });
    // The download proved the image just before; the flash takes that from its cache.
    checkCachedChecksum(record);
    assert(await samePrefix(card, expanded, 4 * 1024 * 1024), 'the card does not begin as the image');
    assertEqual(await listCard(card), [...(await listCard(expanded)), 'wifi.txt'].sort(), 'files on the card');
    assertEqual(String(await readCardFile(card, 'wifi.txt')), `${SSID}\n${WIFI_PASSWORD}\n\n`, 'wifi.txt');
    await pressDialogButton(driver(), 'Close');
  });

  await j.step('neither the credentials nor the Wi-Fi password appear anywhere else', async () => {
    const record = await recordedSinceStart(driver());
    const stored = await storedPreferences(driver());
    assertEqual(stored['pelmor.lastImagePath'], image, 'stored image path');
    await j.current.stop();
    const leaks = await findLeaks({
      secrets: {
        'the catalogue user name': USER,
        'the catalogue password': USER_PASSWORD,
        'the Wi-Fi password': WIFI_PASSWORD,
      },
      wifiFile: `${SSID}\n${WIFI_PASSWORD}\n\n`,
      outputs: await Promise.all(j.runs.map((r) => r.output())),
      events: [record.flash, record.download],
      stored,
      folders: [j.world, j.home, join(j.scratch, 'tmp'), join(j.scratch, 'runtime')],
      diskImages: [card, join(j.world, 'disks/disk0.img'), join(j.world, 'disks/disk3.img')],
    });
    assertEqual(leaks, [], 'places holding a secret');
  });
});
