// Journey: the first start of the program on a fresh Mac. The splash goes, the window and the page
// carry the version in their title, the cards are listed with the SD card first and chosen, and
// hotspot mode is the Wi-Fi choice.

import { waitForWindow } from './x11.mjs';
import { HOTSPOT, assertEqual, readPage, waitForStored, waitForForm, waitForPage } from './page.mjs';
import { journey } from './journey.mjs';

await journey('first-start', async (j) => {
  await j.launch();
  const driver = () => j.driver;

  await j.step('the splash goes and the window is titled with the version', async () => {
    await waitForPage(driver(), (page) => !page.splash && page.title !== 'Pelmor Zodizer', 'the splash to go');
    assertEqual(await driver().title(), 'Pelmor Zodizer v1.2.1', 'page title');
    await waitForWindow('^Pelmor Zodizer v1\\.2\\.1$');
  });

  await j.step('the cards are listed, the SD card first and chosen', async () => {
    const page = await waitForForm(driver());
    assertEqual(
      page.target.options.map((o) => [o.value, o.text]),
      [
        ['disk2', '34.4 GB · Likely SD card · SD Card Reader (/dev/disk2)'],
        ['disk3', '17.2 GB · USB storage · Flash Drive (/dev/disk3)'],
      ],
      'target options',
    );
    assertEqual(page.target.value, 'disk2', 'chosen target');
    assertEqual(page.target.disabled, false, 'target select disabled');
  });

  await j.step('hotspot mode is the Wi-Fi choice and no password is asked', async () => {
    const page = await readPage(driver());
    assertEqual(page.wifi.value, HOTSPOT, 'Wi-Fi choice');
    assertEqual(page.wifi.text, 'Hotspot mode (no Wi-Fi config)', 'Wi-Fi choice shown');
    assertEqual(page.password.disabled, true, 'password field disabled');
    assertEqual(page.status, 'Waiting to start...', 'status line');
  });

  await j.step('only the choices made so far are stored', async () => {
    await waitForPage(driver(), (page) => page.target.value === 'disk2', 'the chosen target');
    await waitForStored(driver(), { 'pelmor.lastTargetDevice': 'disk2', 'pelmor.lastWifiSelectedOption': HOTSPOT });
  });

  await j.current.stop();
});
