// Journey: the program is killed (SIGKILL) in the middle of a download and, later, in the middle of
// a flash. The next start after the first kill resumes the download from its partial file, proves
// the finished file against the hash in its name, and starts the flash without hashing it again;
// the next start after the second lists the card again and flashes it completely, without trouble
// from the flash that was cut off (its mount guard, its authopen, the card it had unmounted). Last,
// a partial file that the server's image cannot continue does not keep a version from downloading.

import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { stat, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { listCard, samePrefix } from './card.mjs';
import {
  answerConfirm,
  assert,
  assertEqual,
  chooseOption,
  pressDialogButton,
  pressStart,
  recorded,
  startRecording,
  waitForDialog,
  waitForForm,
  waitForPage,
  waitForVersions,
} from './page.mjs';
import { isMissing, journey } from './journey.mjs';
import { checkCachedChecksum, checkDownloadProgress, checkFlashProgress } from './progress.mjs';

const run = promisify(execFile);
const VERSION = '1.3.0';
const PLAIN_VERSION = '1.2.1';
const HOTSPOT_DONE = 'At first boot, connect to the Wi-Fi network "pelmor".';

await journey('killed', async (j) => {
  const catalogue = await j.startCatalogue({ rateKib: 3072 });
  const url = catalogue[VERSION]?.url;
  assert(url, `no version ${VERSION}: ${JSON.stringify(catalogue)}`);
  const image = join(j.downloads, url.split('/').pop());
  const served = (await stat(join(j.catalogueDir, url.split('/').pop()))).size;
  const partial = `${image}.part`;
  const card = join(j.world, 'disks/disk2.img');
  const driver = () => j.driver;

  // The version select once the catalogue is loaded, with the version's label.
  const versionShown = (label) =>
    waitForPage(
      driver(),
      (p) => !p.splash && p.image !== null && !p.image.disabled && p.image.value === VERSION && p.image.text === label,
      `the version shown as "${label}"`,
    );

  // Presses "Start flashing" for the version shown, confirms the erase once the download is done,
  // and checks the download's first event (its message and count); gives what the page recorded.
  const downloadAndConfirm = async (first) => {
    await startRecording(driver());
    await pressStart(driver());
    await answerConfirm(true);
    const record = await recorded(driver());
    assertEqual(
      [record.download[0]?.message, record.download[0]?.bytesReceived],
      first,
      'first event of the download',
    );
    return record;
  };

  await j.step('the download of a catalogue version is started', async () => {
    // The download holds at a quarter until the program has been killed.
    await j.holdCatalogue(Math.floor(served / 4));
    await j.launch();
    await waitForForm(driver());
    await waitForVersions(driver());
    await versionShown(VERSION);
    await pressStart(driver());
    await waitForPage(
      driver(),
      (p) => p.button === 'Cancel' && p.status.startsWith('Downloading Pelmor image') && parseInt(p.percent, 10) >= 20,
      'the download a fifth done',
      30000,
    );
  });

  let kept;
  await j.step('the program is killed in the middle of the download', async () => {
    await j.current.kill();
    kept = (await stat(partial)).size;
    assert(kept > 0, 'the partial file is empty');
    assert(await isMissing(image), 'the image is complete after the kill');
    await j.releaseCatalogue();
  });

  await j.step('the next start offers to resume and resumes from the partial file', async () => {
    // The flash that follows is to be killed while it waits for the administrator's permission:
    // the stand-in's dialog stays open until the kill (whose clean-up then ends it).
    await j.sim('authopen', 'disk2', 'hang');
    await j.launch();
    await versionShown(`${VERSION} [resumable]`);
    const record = await downloadAndConfirm(['Resuming Pelmor image download', kept]);
    // The checksum of a gzip image counts the compressed bytes it reads: it runs to the file's length.
    const total = record.download[0].totalBytes;
    checkDownloadProgress(record, { totalBytes: total, fromBytes: kept, checksumBytes: total });
    assertEqual((await stat(image)).size, total, 'downloaded image size');
    assert(await isMissing(partial), 'the partial file is left after the download');
  });

  await j.step('the program is killed in the middle of the flash', async () => {
    await waitForPage(driver(), (p) => p.status === 'Preparing SD card...', 'the flash under way', 60000);
    // The flash after the download took the checksum that the download had proved.
    checkCachedChecksum(await recorded(driver()));
    await j.current.kill();
    await j.sim('authopen', 'disk2', 'default');
  });

  await j.step('the next start lists the card and flashes it completely', async () => {
    await j.launch();
    await versionShown(`${VERSION} [downloaded]`);
    await waitForPage(driver(), (p) => p.target?.value === 'disk2', 'the card');
    await startRecording(driver());
    await pressStart(driver());
    await answerConfirm(true);
    const dialog = await waitForDialog(driver(), 'Flash completed', 120000);
    assertEqual(dialog.message, HOTSPOT_DONE, 'completion message');
    const expanded = join(j.files, 'expanded.img');
    await run('sh', ['-c', 'gzip -dc "$1" > "$2"', 'sh', image, expanded]);
    checkFlashProgress(await recorded(driver()), { wifi: false, totalBytes: (await stat(expanded)).size });
    assert(await samePrefix(card, expanded, 4 * 1024 * 1024), 'the card does not begin as the image');
    assertEqual(await listCard(card), await listCard(expanded), 'files on the card');
  });

  await j.step('a partial file longer than the image, left by an earlier build of it, is fetched again', async () => {
    // The image was made anew under the same name, shorter than what an earlier download of it
    // left: the server answers the partial file's range with 416 and the shorter length, and the
    // download starts over from byte 0 instead of failing on every start.
    const plainUrl = catalogue[PLAIN_VERSION]?.url;
    assert(plainUrl, `no version ${PLAIN_VERSION}: ${JSON.stringify(catalogue)}`);
    const plainName = plainUrl.split('/').pop();
    const plain = join(j.downloads, plainName);
    const plainSize = (await stat(join(j.catalogueDir, plainName))).size;
    await pressDialogButton(driver(), 'Close');
    await j.current.stop();
    await writeFile(`${plain}.part`, randomBytes(plainSize + 500));
    await j.launch();
    await waitForVersions(driver());
    await chooseOption(driver(), 'image-heading', PLAIN_VERSION);
    await waitForPage(driver(), (p) => p.image.text === `${PLAIN_VERSION} [resumable]`, 'the version shown as resumable');
    const record = await downloadAndConfirm(['Downloading Pelmor image', 0]);
    checkDownloadProgress(record, { totalBytes: plainSize, checksumBytes: plainSize });
    assertEqual((await stat(plain)).size, plainSize, 'downloaded image size');
    assert(await isMissing(`${plain}.part`), 'the partial file is left after the download');
    const dialog = await waitForDialog(driver(), 'Flash completed', 120000);
    assertEqual(dialog.message, HOTSPOT_DONE, 'completion message');
    assert(await samePrefix(card, plain, 4 * 1024 * 1024), 'the card does not begin as the image');
  });

  await j.current.stop();
});
