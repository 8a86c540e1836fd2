// Journey: the first start of the program on a fresh Mac. The splash goes, the window and the page
// carry the version in their title, the cards are listed with the SD card first and chosen, the
// catalogue's versions newest first, the networks in range strongest first, and hotspot mode is the
// Wi-Fi choice.

import { waitForWindow } from './x11.mjs';
import {
  CUSTOM_IMAGE,
  CUSTOM_SSID,
  HOTSPOT,
  assertEqual,
  waitForForm,
  waitForPage,
  waitForStored,
  waitForVersions,
} from './page.mjs';
import { journey } from './journey.mjs';

await journey('first-start', async (j) => {
  await j.startCatalogue({ user: 'e2e-user', password: 'e2e-password' });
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

  await j.step('the catalogue versions are listed newest first, the newest chosen', async () => {
    const page = await waitForVersions(driver());
    assertEqual(
      page.image.options.map((o) => [o.value, o.text]),
      [
        ['1.3.0', '1.3.0'],
        ['1.3.0-beta.2', '1.3.0-beta.2'],
        ['1.2.1', '1.2.1'],
        [CUSTOM_IMAGE, 'Custom image file...'],
      ],
      'version options',
    );
    assertEqual(page.image.value, '1.3.0', 'chosen version');
  });

  await j.step('the demo networks are listed strongest first, and hotspot mode stays the choice', async () => {
    const page = await waitForPage(driver(), (p) => p.wifi.options.length > 2, 'the first Wi-Fi scan', 20000);
    // "Home Wi-Fi", the network the Mac has joined, is seen twice (2.4 and 5 GHz): it is listed once,
    // with its stronger signal. The page does not choose the joined network: hotspot mode stays.
    assertEqual(
      page.wifi.options.map((o) => [o.value, o.text]),
      [
        [HOTSPOT, 'Hotspot mode (no Wi-Fi config)'],
        ['Pelmor Lab', '[5] Pelmor Lab (-48 dBm)'],
        ['Home Wi-Fi', '[2.4] Home Wi-Fi (-61 dBm)'],
        ['Cafe Guest', '[2.4] Cafe Guest (-74 dBm)'],
        [CUSTOM_SSID, 'Custom SSID...'],
      ],
      'Wi-Fi options',
    );
    assertEqual(page.wifi.value, HOTSPOT, 'Wi-Fi choice');
    assertEqual(page.password.disabled, true, 'password field disabled');
    assertEqual(page.errors, [], 'error lines');
    assertEqual(page.status, 'Waiting to start...', 'status line');
  });

  await j.step('only the choices made so far are stored', async () => {
    await waitForPage(driver(), (page) => page.target.value === 'disk2', 'the chosen target');
    await waitForStored(driver(), {
      'pelmor.lastImageSource': '1.3.0',
      'pelmor.lastTargetDevice': 'disk2',
      'pelmor.lastWifiSelectedOption': HOTSPOT,
    });
  });

  await j.current.stop();
});
