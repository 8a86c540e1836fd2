// Journey: the SD card is swapped for another disk after its erase was asked for, and the new disk
// takes the card's device name, as macOS gives a freed name to the next disk that appears. First
// while the question is open: the card (disk2) is pulled and a Backup Drive takes disk2 before the
// question is confirmed. Then, with the card put back (it comes back as disk4), again under the
// question, for a card of the same model: same reader, same label, same size, which only its
// arrival tells apart. Last, with the card back as disk5, while the administrator's dialog is open
// (the stand-in authopen holds it open until the swap is done): a Photo Archive takes disk5. Each
// time the flash fails saying that the card changed since it was confirmed and that nothing was
// written, and no disk holds anything new.

import { join } from 'node:path';
import { diskFingerprint, makeCardImage } from './card.mjs';
import { readDialogsOf } from './accessibility.mjs';
import {
  answerConfirm,
  assert,
  assertEqual,
  chooseLocalImage,
  chooseOption,
  pressDialogButton,
  pressStart,
  readPage,
  recorded,
  startRecording,
  waitForDialog,
  waitForForm,
  waitForPage,
  waitForVersions,
} from './page.mjs';
import { journey } from './journey.mjs';

const CARD_BYTES = 34359738368;
const cardLabel = (disk) => `34.4 GB · Likely SD card · SD Card Reader (/dev/${disk})`;
const NOTHING = '; nothing was written. Select the SD card again.';
const changed = (disk, now, bytes) =>
  `Invalid input: selected SD card changed since it was confirmed: ${disk} is now ${now} (/dev/${disk}) of ${bytes} ` +
  `bytes, not the confirmed SD Card Reader (/dev/${disk}) of ${CARD_BYTES} bytes${NOTHING}`;
const twin = (disk) =>
  `Invalid input: selected SD card changed since it was confirmed: ${disk} is now another SD Card Reader ` +
  `(/dev/${disk}) of ${CARD_BYTES} bytes, not the one that was confirmed${NOTHING}`;

const targetLine = (question) => question.text.split('\n').find((line) => line.startsWith('Target: '));

// The flash failed for the swap as the page shows it, and it wrote nothing: no byte was counted and
// it never reached the verification.
async function checkFailed(driver, details) {
  const failure = await waitForDialog(driver, 'Flashing failed', 60000);
  assertEqual(failure, { title: 'Flashing failed', message: 'The flashing process failed.', details, buttons: ['Close'], disabled: [] }, 'dialog');
  const page = await waitForPage(driver, (p) => p.button === 'Start flashing', 'the Start button back');
  assertEqual(page.status, 'Flashing failed.', 'status');
  const events = (await recorded(driver)).flash;
  assert(
    events.every((e) => e.phase === 'prepare' || (e.phase === 'flash' && e.bytesWritten === 0)),
    `the flash got further than its preparation: ${JSON.stringify(events.map((e) => [e.phase, e.message, e.bytesWritten]))}`,
  );
}

await journey('swapped-card', async (j) => {
  const image = await makeCardImage(j.files, { version: '2.1.0', fillMiB: 24 });
  const disk = (name) => join(j.world, `disks/${name}.img`);
  const driver = () => j.driver;
  const dialogs = await readDialogsOf(j);
  await j.startCatalogue();
  let card;

  await j.step('the image is chosen, and the SD card disk2 is the target', async () => {
    await j.launch();
    await waitForForm(driver());
    await waitForVersions(driver());
    await chooseLocalImage(driver(), image);
    const page = await readPage(driver());
    assertEqual([page.target.value, page.target.text], ['disk2', cardLabel('disk2')], 'target');
    card = await diskFingerprint(disk('disk2'));
  });

  let backupDrive;
  await j.step('the erase question names the card; while it is open a Backup Drive takes disk2', async () => {
    await startRecording(driver());
    await pressStart(driver());
    await answerConfirm(true, {
      onDialog: async () => {
        const question = await dialogs.waitForDialog('the erase question');
        assertEqual(targetLine(question), `Target: ${cardLabel('disk2')}`, 'target line of the question');
        assertEqual(question.buttons, ['Cancel', 'Start flashing'], 'buttons of the question');
        await j.sim('detach', 'disk2');
        await j.sim('add-card', '--size', '16G', '--media-name', 'Backup Drive', '--bus', 'USB', '--device', 'disk2');
        await j.screenshotDialog('confirm');
        const world = await j.sim('list');
        assert(/^disk2 +attached .* Backup Drive$/m.test(world), `disk2 is not the Backup Drive:\n${world}`);
        assert(/^disk4 +detached .* SD Card Reader$/m.test(world), `the card is not the detached disk4:\n${world}`);
        backupDrive = await diskFingerprint(disk('disk2'));
      },
    });
  });

  await j.step('the flash fails: disk2 is now the Backup Drive, and nothing was written to either disk', async () => {
    await checkFailed(driver(), changed('disk2', 'Backup Drive', 17179869184));
    assertEqual(await diskFingerprint(disk('disk2')), backupDrive, 'the Backup Drive');
    assertEqual(await diskFingerprint(disk('disk4')), card, 'the card');
  });

  await j.step('the card is put back, comes back as disk4 and is chosen', async () => {
    await pressDialogButton(driver(), 'Close');
    await j.sim('attach', 'disk4');
    await waitForPage(driver(), (p) => p.target.options.some((o) => o.value === 'disk4'), 'the card listed as disk4', 60000);
    await chooseOption(driver(), 'target-heading', 'disk4');
    card = await diskFingerprint(disk('disk4'));
  });

  let sameModel;
  await j.step('under the question a card of the same model takes disk4', async () => {
    await startRecording(driver());
    await pressStart(driver());
    await answerConfirm(true, {
      onDialog: async () => {
        const question = await dialogs.waitForDialog('the erase question');
        assertEqual(targetLine(question), `Target: ${cardLabel('disk4')}`, 'target line of the question');
        await j.sim('detach', 'disk4');
        await j.sim('add-card', '--size', '32G', '--media-name', 'SD Card Reader', '--bus', 'USB', '--device', 'disk4');
        const world = await j.sim('list');
        assert(/^disk4 +attached .* SD Card Reader$/m.test(world), `disk4 is not the other card:\n${world}`);
        assert(/^disk5 +detached .* SD Card Reader$/m.test(world), `the card is not the detached disk5:\n${world}`);
        sameModel = await diskFingerprint(disk('disk4'));
      },
    });
  });

  await j.step('the flash fails: disk4 is another card of that model, and nothing was written to either', async () => {
    await checkFailed(driver(), twin('disk4'));
    assertEqual(await diskFingerprint(disk('disk4')), sameModel, 'the other card');
    assertEqual(await diskFingerprint(disk('disk5')), card, 'the card');
  });

  await j.step('the card is put back as disk5 and chosen', async () => {
    await pressDialogButton(driver(), 'Close');
    await j.sim('attach', 'disk5');
    await waitForPage(driver(), (p) => p.target.options.some((o) => o.value === 'disk5'), 'the card listed as disk5', 60000);
    await chooseOption(driver(), 'target-heading', 'disk5');
    card = await diskFingerprint(disk('disk5'));
  });

  let archive;
  await j.step('the flash of disk5 is confirmed; with the administrator dialog open a Photo Archive takes disk5', async () => {
    // The administrator dialog stays open until the swap is done: the flash cannot write before.
    await j.sim('authopen', 'disk5', 'wait');
    await startRecording(driver());
    await pressStart(driver());
    await answerConfirm(true, {
      onDialog: async () => {
        const question = await dialogs.waitForDialog('the erase question');
        assertEqual(targetLine(question), `Target: ${cardLabel('disk5')}`, 'target line of the question');
      },
    });
    await j.held('authopen', '-stdoutpipe', '-w', '/dev/rdisk5');
    await j.sim('detach', 'disk5');
    await j.sim('add-card', '--size', '64G', '--media-name', 'Photo Archive', '--bus', 'USB', '--device', 'disk5');
    archive = await diskFingerprint(disk('disk5'));
    await j.sim('authopen', 'disk5', 'default');
  });

  await j.step('the flash fails: disk5 is now the Photo Archive, and nothing was written to either disk', async () => {
    await checkFailed(driver(), changed('disk5', 'Photo Archive', 68719476736));
    assertEqual(await diskFingerprint(disk('disk5')), archive, 'the Photo Archive');
    assertEqual(await diskFingerprint(disk('disk6')), card, 'the card');
  });

  await j.step('the program closes without hanging', async () => {
    assert(await j.current.stop(), 'the program did not end within 10 s of its window closing');
  });
});
