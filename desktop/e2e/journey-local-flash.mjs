// Journey: a local image chosen in the real file dialog is flashed onto the SD card. The erase is
// confirmed in the real dialog, the progress passes every phase to "Flash completed", and the card
// then holds the image with wifi.txt on it; the Wi-Fi password appears nowhere else.

import { join } from 'node:path';
import { listCard, makeCardImage, readCardFile, samePrefix } from './card.mjs';
import { findLeaks } from './secrets.mjs';
import {
  answerConfirm,
  assert,
  assertEqual,
  chooseLocalImage,
  chooseOption,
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
import { journey } from './journey.mjs';
import { checkFlashProgress } from './progress.mjs';

const SSID = 'Pelmor Lab';
// The access point that the simulated Mac sees for it.
const BSSID = 'f0:9f:c2:00:00:00';
const PASSWORD = 'Zq8-wifi-secret-Lm3';

await journey('local-flash', async (j) => {
  const image = await makeCardImage(j.files, {
    version: '2.0.1',
    files: { 'config.txt': 'pelmor e2e image 2.0.1\n' },
    fillMiB: 24,
  });
  const card = join(j.world, 'disks/disk2.img');
  const driver = () => j.driver;
  await j.startCatalogue();

  await j.step('the program starts with the SD card listed', async () => {
    await j.launch();
    await waitForForm(driver());
    await waitForVersions(driver());
  });

  await j.step('the image is chosen in the native file dialog', async () => {
    await chooseLocalImage(driver(), image, { onDialog: () => j.screenshotDialog('file-dialog') });
  });

  await j.step('a network of the list is chosen and its password entered', async () => {
    await waitForPage(driver(), (p) => p.wifi.options.some((o) => o.value === SSID), 'the network listed', 20000);
    await chooseOption(driver(), 'wifi-heading', SSID);
    await typeInto(driver(), '#password', PASSWORD);
    const page = await waitForPage(driver(), (p) => p.wifi.value === SSID && p.password.value === PASSWORD, 'the choice');
    assertEqual(page.target.value, 'disk2', 'target');
  });

  await j.step('"Start flashing" asks for the erase in the native dialog, which is confirmed', async () => {
    await startRecording(driver());
    await pressStart(driver());
    await answerConfirm(true, { onDialog: () => j.screenshotDialog('confirm') });
  });

  await j.step('the progress passes every phase to "Flash completed"', async () => {
    const dialog = await waitForDialog(driver(), 'Flash completed', 120000);
    assertEqual(dialog.message, 'Done.', 'completion message');
    const page = await waitForPage(driver(), (p) => p.status === 'Flash completed.', 'the final status');
    assertEqual(page.percent, '100%', 'percent');
    const record = await recorded(driver());
    checkFlashProgress(record, { wifi: true, totalBytes: 40 * 1024 * 1024 });
  });

  await j.step('the card holds the image and wifi.txt', async () => {
    await pressDialogButton(driver(), 'Close');
    // The partition table and everything before the partition as in the image.
    assert(await samePrefix(card, image, 4 * 1024 * 1024), 'the card does not begin as the image');
    assertEqual(await listCard(card), ['config.txt', 'filler.bin', 'wifi.txt'], 'files on the card');
    assertEqual(String(await readCardFile(card, 'config.txt')), 'pelmor e2e image 2.0.1\n', 'config.txt');
    const filler = await readCardFile(card, 'filler.bin');
    assert(filler?.equals(await readCardFile(image, 'filler.bin')), 'filler.bin differs from the image');
    assertEqual(String(await readCardFile(card, 'wifi.txt')), `${SSID}\n${PASSWORD}\n${BSSID}\n`, 'wifi.txt');
    // The card is listed again once the flash is over.
    await waitForPage(driver(), (p) => p.target.options.some((o) => o.value === 'disk2'), 'the card listed');
  });

  await j.step('the Wi-Fi password appears nowhere but in wifi.txt', async () => {
    const record = await recordedSinceStart(driver());
    const stored = await storedPreferences(driver());
    await j.current.stop();
    const leaks = await findLeaks({
      secrets: { 'the Wi-Fi password': PASSWORD },
      wifiFile: `${SSID}\n${PASSWORD}\n${BSSID}\n`,
      outputs: await Promise.all(j.runs.map((r) => r.output())),
      events: [record.flash, record.download],
      stored,
      folders: [j.world, j.home, join(j.scratch, 'tmp'), join(j.scratch, 'runtime')],
      diskImages: [card, join(j.world, 'disks/disk0.img'), join(j.world, 'disks/disk3.img')],
    });
    assertEqual(leaks, [], 'places holding a secret');
  });
});
