// Journey: a flash whose verification fails. With PELMOR_FORCE_VERIFY_FAIL set, the written card
// fails its check: the dialog offers "Re-flash", which flashes again without asking for the erase
// (and fails again while the switch is on); the card begins with zeros. Started again without the
// switch, the program flashes the card completely. With PELMOR_FORCE_FLASH_FAIL, which fails only
// the first flash of a program run, "Re-flash" itself succeeds.

import { join } from 'node:path';
import { makeCardImage, readAt, readCardFile, samePrefix } from './card.mjs';
import {
  answerConfirm,
  assert,
  assertEqual,
  chooseLocalImage,
  noConfirmOpen,
  pressDialogButton,
  pressStart,
  recorded,
  startRecording,
  waitForDialog,
  waitForForm,
  waitForPage,
  waitForVersions,
} from './page.mjs';
import { journey, sleep } from './journey.mjs';
import { checkFlashProgress } from './progress.mjs';

const MIB = 1024 * 1024;
const IMAGE_MIB = 40;
const HOTSPOT_DONE = 'At first boot, connect to the Wi-Fi network "pelmor".';
const REFLASH_MESSAGE = 'Verification failed. The SD card cannot be used. Would you like to re-flash it now?';

// Waits for the verification dialog while making sure that no erase question comes up.
async function waitForVerificationDialog(driver, details) {
  const deadline = Date.now() + 60000;
  for (;;) {
    assert(await noConfirmOpen(), 'the erase was asked again for a re-flash');
    const page = await waitForPage(driver, () => true, 'the page');
    if (page.dialog !== null && page.button === 'Start flashing') {
      assertEqual(
        page.dialog,
        { title: 'Verification failed', message: REFLASH_MESSAGE, details, buttons: ['Re-flash', 'Close'], disabled: [] },
        'dialog',
      );
      assertEqual(page.status, 'Verification failed.', 'status');
      return;
    }
    if (Date.now() > deadline) throw new Error(`no verification dialog; the page: ${JSON.stringify(page)}`);
    await sleep(100);
  }
}

await journey('verify-failure', async (j) => {
  const image = await makeCardImage(j.files, {
    version: '2.0.2',
    files: { 'config.txt': 'pelmor e2e image 2.0.2\n' },
    fillMiB: 24,
  });
  const card = join(j.world, 'disks/disk2.img');
  const driver = () => j.driver;
  await j.startCatalogue();

  await j.step('started with PELMOR_FORCE_VERIFY_FAIL, the image is chosen in the file dialog', async () => {
    await j.launch({ env: { PELMOR_FORCE_VERIFY_FAIL: '1' } });
    await waitForForm(driver());
    await waitForVersions(driver());
    await chooseLocalImage(driver(), image);
  });

  await j.step('the flash is confirmed and its verification fails with the offer to re-flash', async () => {
    await pressStart(driver());
    await answerConfirm(true, { onDialog: () => j.screenshotDialog('confirm') });
    await waitForVerificationDialog(driver(), 'Verification failed: Forced verification failure for test.');
  });

  await j.step('the card begins with zeros and holds the rest of the image', async () => {
    const start = await readAt(card, 0, 16 * MIB);
    assert(start.every((byte) => byte === 0), 'the first 16 MiB of the card are not zeros');
    const rest = await readAt(card, 16 * MIB, (IMAGE_MIB - 16) * MIB);
    assert(rest.equals(await readAt(image, 16 * MIB, (IMAGE_MIB - 16) * MIB)), 'the rest of the card differs');
  });

  await j.step('"Re-flash" flashes again without asking, and fails again while the switch is on', async () => {
    await startRecording(driver());
    await pressDialogButton(driver(), 'Re-flash');
    await waitForVerificationDialog(driver(), 'Verification failed: Forced verification failure for test.');
    const phases = (await recorded(driver())).flash.map((e) => e.phase);
    assert(phases.includes('flash') && phases.includes('verify'), `the re-flash did not write: ${phases}`);
  });

  await j.step('started again without the switch, the card is flashed completely', async () => {
    await pressDialogButton(driver(), 'Close');
    await j.current.stop();
    await j.launch();
    await waitForPage(driver(), (p) => !p.splash && p.image?.text === `Custom: ${image.split('/').pop()}`, 'the stored image');
    await waitForForm(driver());
    await startRecording(driver());
    await pressStart(driver());
    await answerConfirm(true);
    const dialog = await waitForDialog(driver(), 'Flash completed');
    assertEqual(dialog.message, HOTSPOT_DONE, 'completion message');
    checkFlashProgress(await recorded(driver()), { wifi: false, totalBytes: IMAGE_MIB * MIB });
    assert(await samePrefix(card, image, 4 * MIB), 'the card does not begin as the image');
    assertEqual(String(await readCardFile(card, 'config.txt')), 'pelmor e2e image 2.0.2\n', 'config.txt');
    assertEqual(await readCardFile(card, 'wifi.txt'), null, 'wifi.txt in hotspot mode');
  });

  await j.step('with PELMOR_FORCE_FLASH_FAIL the first flash fails and "Re-flash" succeeds', async () => {
    await pressDialogButton(driver(), 'Close');
    await j.current.stop();
    await j.launch({ env: { PELMOR_FORCE_FLASH_FAIL: '1' } });
    await waitForPage(driver(), (p) => !p.splash && p.image?.text === `Custom: ${image.split('/').pop()}`, 'the stored image');
    await waitForForm(driver());
    await pressStart(driver());
    await answerConfirm(true);
    await waitForVerificationDialog(driver(), 'Verification failed: Forced flash failure for test.');
    await startRecording(driver());
    await pressDialogButton(driver(), 'Re-flash');
    const dialog = await waitForDialog(driver(), 'Flash completed');
    assert(await noConfirmOpen(), 'the erase was asked for the re-flash');
    assertEqual(dialog.message, HOTSPOT_DONE, 'completion message');
    checkFlashProgress(await recorded(driver()), { wifi: false, totalBytes: IMAGE_MIB * MIB });
    assert(await samePrefix(card, image, 4 * MIB), 'the card does not begin as the image');
  });

  await j.current.stop();
});
