// Journey: the SD card is pulled out while it is being flashed. The world tool detaches the card
// while the flash waits for the administrator's permission (the stand-in authopen holds its dialog
// open until then); the flash then ends with a clear error, nothing hangs, the listing no longer
// offers the card, and the USB stick becomes the target.

import { makeCardImage } from './card.mjs';
import {
  answerConfirm,
  assert,
  assertEqual,
  chooseLocalImage,
  pressDialogButton,
  pressStart,
  waitForDialog,
  waitForForm,
  waitForPage,
  waitForVersions,
} from './page.mjs';
import { journey } from './journey.mjs';

await journey('card-pulled', async (j) => {
  const image = await makeCardImage(j.files, { version: '2.0.3', fillMiB: 8 });
  const driver = () => j.driver;
  await j.startCatalogue();
  // The administrator dialog of the stand-in stays open until the card has been pulled out.
  await j.sim('authopen', 'disk2', 'wait');

  await j.step('the image is chosen and the flash of the SD card is confirmed', async () => {
    await j.launch();
    await waitForForm(driver());
    await waitForVersions(driver());
    await chooseLocalImage(driver(), image);
    await pressStart(driver());
    await answerConfirm(true);
  });

  await j.step('the card is pulled out while the flash asks for permission', async () => {
    await waitForPage(driver(), (p) => p.status === 'Preparing SD card...', 'the flash to wait for permission', 30000);
    await j.sim('detach', 'disk2');
    await j.sim('authopen', 'disk2', 'approve');
  });

  let failure;
  await j.step('the flash ends with a clear error', async () => {
    failure = await waitForDialog(driver(), 'Flashing failed', 60000);
    assertEqual(failure.message, 'The flashing process failed.', 'message');
    assert(failure.details.includes('disk2'), `the error does not name the card: ${failure.details}`);
    const page = await waitForPage(driver(), (p) => p.button === 'Start flashing', 'the Start button back');
    assertEqual(page.status, 'Flashing failed.', 'status');
  });

  await j.step('the next listing no longer offers the card', async () => {
    await pressDialogButton(driver(), 'Close');
    const page = await waitForPage(
      driver(),
      (p) => p.target.options.every((o) => o.value !== 'disk2'),
      'a listing without the card',
    );
    assertEqual(page.target.options.map((o) => o.value), ['disk3'], 'targets');
    assertEqual(page.target.value, 'disk3', 'chosen target');
    assert(!(await j.sim('list')).includes('disk2   attached'), 'the world still has the card attached');
  });

  await j.step('the program closes without hanging', async () => {
    assert(await j.current.stop(), 'the program did not end within 10 s of its window closing');
  });
  console.log(`     (the error shown: ${failure.details})`);
});
