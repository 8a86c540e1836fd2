// Journey: the verification of a flash fails (PELMOR_FORCE_VERIFY_FAIL), and with its dialog open
// the card is pulled and put back. While the card is out the listing moves the target to the USB
// stick disk3, and it stays there once the card is back; "Re-flash" then asks the erase question as
// a first start does, naming the stick, and declining it leaves the stick as it was. Then, with the
// stick gone, the card fails its verification again and is pulled: the page lists no disk. Another
// card of the same model goes in under the card's name disk2 and the page selects it by itself;
// "Re-flash" asks the erase question for it, although it looks the same, and declined it leaves
// that card as it was. Started again without the switch, "Start flashing" pressed twice in a row
// gives one question and one flash.

import { join } from 'node:path';
import { diskFingerprint, makeCardImage, samePrefix } from './card.mjs';
import { readDialogsOf } from './accessibility.mjs';
import {
  answerConfirm,
  assert,
  assertEqual,
  chooseLocalImage,
  chooseOption,
  noConfirmOpen,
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
import { journey, sleep } from './journey.mjs';
import { checkFlashProgress } from './progress.mjs';

const MIB = 1024 * 1024;
const IMAGE_MIB = 40;
const CARD = '34.4 GB · Likely SD card · SD Card Reader (/dev/disk2)';
const STICK = '17.2 GB · USB storage · Flash Drive (/dev/disk3)';

const targetLine = (question) => question.text.split('\n').find((line) => line.startsWith('Target: '));

await journey('reseated-card', async (j) => {
  const image = await makeCardImage(j.files, { version: '2.1.1', fillMiB: 24 });
  const card = join(j.world, 'disks/disk2.img');
  const stick = join(j.world, 'disks/disk3.img');
  const driver = () => j.driver;
  const dialogs = await readDialogsOf(j);
  await j.startCatalogue();

  await j.step('started with PELMOR_FORCE_VERIFY_FAIL, the image is chosen for the SD card', async () => {
    await j.launch({ env: { PELMOR_FORCE_VERIFY_FAIL: '1' } });
    await waitForForm(driver());
    await waitForVersions(driver());
    await chooseLocalImage(driver(), image);
    const page = await readPage(driver());
    assertEqual([page.target.value, page.target.text], ['disk2', CARD], 'target');
  });

  await j.step('the flash of the card is confirmed, and its verification fails', async () => {
    await pressStart(driver());
    await answerConfirm(true);
    const dialog = await waitForDialog(driver(), 'Verification failed');
    assertEqual(dialog.details, 'Verification failed: Forced verification failure for test.', 'details');
    assertEqual(dialog.buttons, ['Re-flash', 'Close'], 'buttons');
  });

  await j.step('with the dialog open the card is pulled: the listing moves the target to the stick', async () => {
    await j.sim('detach', 'disk2');
    const page = await waitForPage(
      driver(),
      (p) => p.target.options.every((o) => o.value !== 'disk2'),
      'a listing without the card',
      60000,
    );
    assertEqual([page.target.value, page.target.text], ['disk3', STICK], 'target');
    assertEqual(page.dialog?.title, 'Verification failed', 'the open dialog');
  });

  let stickBefore;
  await j.step('the card is put back as disk2; the target stays on the stick', async () => {
    stickBefore = await diskFingerprint(stick);
    await j.sim('attach', 'disk2');
    const page = await waitForPage(
      driver(),
      (p) => p.target.options.some((o) => o.value === 'disk2'),
      'the card listed again',
      60000,
    );
    assertEqual([page.target.value, page.target.text], ['disk3', STICK], 'target');
    assertEqual(page.dialog?.title, 'Verification failed', 'the open dialog');
  });

  await j.step('"Re-flash" asks the erase question, naming the stick; it is declined', async () => {
    await startRecording(driver());
    await pressDialogButton(driver(), 'Re-flash');
    await answerConfirm(false, {
      onDialog: async () => {
        const question = await dialogs.waitForDialog('the erase question');
        assertEqual(targetLine(question), `Target: ${STICK}`, 'target line of the question');
        assertEqual(question.buttons, ['Cancel', 'Start flashing'], 'buttons of the question');
        await j.screenshotDialog('confirm-stick');
      },
    });
  });

  await j.step('declined, the re-flash ends with "Flashing canceled." and the stick as it was', async () => {
    const page = await waitForPage(driver(), (p) => p.status === 'Flashing canceled.', 'the canceled status');
    assertEqual([page.dialog, page.button, page.errors], [null, 'Start flashing', []], 'dialog, button and errors');
    assertEqual((await recorded(driver())).flash, [], 'flash events');
    assertEqual(await diskFingerprint(stick), stickBefore, 'the stick');
  });

  await j.step('with the stick pulled, the card is the target; its flash fails its verification again', async () => {
    await j.sim('detach', 'disk3');
    const page = await waitForPage(
      driver(),
      (p) => p.target.options.every((o) => o.value !== 'disk3'),
      'a listing without the stick',
      60000,
    );
    assertEqual([page.target.value, page.target.text], ['disk2', CARD], 'target');
    await pressStart(driver());
    await answerConfirm(true);
    const dialog = await waitForDialog(driver(), 'Verification failed');
    assertEqual(dialog.buttons, ['Re-flash', 'Close'], 'buttons');
  });

  await j.step('with the dialog open the only card is pulled: the page lists no disk', async () => {
    await j.sim('detach', 'disk2');
    const page = await waitForPage(
      driver(),
      (p) => p.target.options.every((o) => o.value === ''),
      'a listing without any disk',
      60000,
    );
    assertEqual(page.dialog?.title, 'Verification failed', 'the open dialog');
  });

  let otherCard;
  await j.step('another card of the same model goes in as disk2, and the page selects it by itself', async () => {
    await j.sim('add-card', '--device', 'disk2', '--size', '32G', '--media-name', 'SD Card Reader', '--bus', 'USB');
    const page = await waitForPage(driver(), (p) => p.target.value === 'disk2', 'the other card chosen', 60000);
    assertEqual(page.target.text, CARD, 'target');
    assertEqual(page.dialog?.title, 'Verification failed', 'the open dialog');
    otherCard = await diskFingerprint(card);
  });

  await j.step('"Re-flash" asks the erase question for the other card; declined, it is as it was', async () => {
    await startRecording(driver());
    await pressDialogButton(driver(), 'Re-flash');
    await answerConfirm(false, {
      onDialog: async () => {
        const question = await dialogs.waitForDialog('the erase question');
        assertEqual(targetLine(question), `Target: ${CARD}`, 'target line of the question');
        await j.screenshotDialog('confirm-other-card');
      },
    });
    const page = await waitForPage(driver(), (p) => p.status === 'Flashing canceled.', 'the canceled status');
    assertEqual([page.dialog, page.button, page.errors], [null, 'Start flashing', []], 'dialog, button and errors');
    assertEqual((await recorded(driver())).flash, [], 'flash events');
    assertEqual(await diskFingerprint(card), otherCard, 'the other card');
  });

  await j.step('started again without the switch, "Start flashing" pressed twice gives one question', async () => {
    await j.current.stop();
    await j.launch();
    await waitForPage(driver(), (p) => !p.splash && p.image?.text === `Custom: ${image.split('/').pop()}`, 'the stored image');
    await waitForForm(driver());
    await chooseOption(driver(), 'target-heading', 'disk2');
    await startRecording(driver());
    const css = '.flash-actions .primary-action';
    // Counts the presses that reach the button, so that the second one is known to have come.
    await driver().execute(
      `window.__e2ePresses = 0;
       document.querySelector(arguments[0]).addEventListener('click', () => window.__e2ePresses++);`,
      [css],
    );
    const start = await driver().findElement(css);
    await driver().click(start);
    await sleep(60);
    await driver().click(start);
    await answerConfirm(true, {
      onDialog: async () => {
        // Both presses came while the first start waited for its question: there is one.
        assertEqual(await driver().execute('return window.__e2ePresses;'), 2, 'presses of "Start flashing"');
        const question = await dialogs.waitForDialog('the erase question');
        assertEqual(targetLine(question), `Target: ${CARD}`, 'target line of the question');
        await j.screenshotDialog('confirm');
      },
    });
  });

  await j.step('one flash completes, and no second question comes', async () => {
    const dialog = await waitForDialog(driver(), 'Flash completed');
    assertEqual(dialog.message, 'At first boot, connect to the Wi-Fi network "pelmor".', 'completion message');
    assert(await noConfirmOpen(), 'a second erase question is open');
    assertEqual(await dialogs.dialogs(), [], 'native dialogs');
    checkFlashProgress(await recorded(driver()), { wifi: false, totalBytes: IMAGE_MIB * MIB });
    assert(await samePrefix(card, image, 4 * MIB), 'the card does not begin as the image');
    await pressDialogButton(driver(), 'Close');
  });

  await j.current.stop();
});
