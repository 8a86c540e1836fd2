// Journey: the choices of one session are there again at the next start, the Wi-Fi password is
// never kept, and a start with --reset forgets them for good.

import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import {
  CUSTOM_IMAGE,
  CUSTOM_SSID,
  HOTSPOT,
  assert,
  assertEqual,
  chooseLocalImage,
  chooseOption,
  waitForStored,
  typeInto,
  waitForForm,
  waitForPage,
  waitForVersions,
} from './page.mjs';
import { journey } from './journey.mjs';

const PASSWORD = 'hunter2-stored-secret';

await journey('stored-choices', async (j) => {
  const image = join(j.files, 'pelmor-1.0-0123456789abcdef.img');
  await writeFile(image, Buffer.alloc(64 * 1024));
  const driver = () => j.driver;

  await j.step('first start: the form is up', async () => {
    await j.launch();
    await waitForForm(driver());
    await waitForVersions(driver());
  });

  await j.step('a local image is chosen in the file dialog', async () => {
    await chooseLocalImage(driver(), image, { onDialog: () => j.screenshotDialog('file-dialog') });
  });

  await j.step('the USB stick, a custom network and its password are chosen', async () => {
    await chooseOption(driver(), 'target-heading', 'disk3');
    await chooseOption(driver(), 'wifi-heading', CUSTOM_SSID);
    await waitForPage(driver(), (page) => page.customSsid !== null, 'the custom SSID field');
    await typeInto(driver(), '#custom-ssid', '  Workshop 5G  ');
    await typeInto(driver(), '#password', PASSWORD);
    await waitForPage(
      driver(),
      (page) => page.target.value === 'disk3' && page.wifi.value === CUSTOM_SSID && page.password.value === PASSWORD,
      'the choices shown',
    );
  });

  await j.step('the choices are stored, the password is not', async () => {
    await waitForStored(driver(), {
        'pelmor.lastImagePath': image,
        'pelmor.lastImageSource': CUSTOM_IMAGE,
        'pelmor.lastTargetDevice': 'disk3',
        'pelmor.lastWifiSelectedOption': CUSTOM_SSID,
        'pelmor.lastWifiCustomSsid': 'Workshop 5G',
      });
  });

  await j.step('the next start shows the same choices and an empty password', async () => {
    await j.current.stop();
    await j.launch();
    const page = await waitForPage(
      driver(),
      (p) => !p.splash && p.target?.value === 'disk3' && p.customSsid !== null && p.image?.value === CUSTOM_IMAGE,
      'the stored choices',
    );
    assertEqual(page.image.text, 'Custom: pelmor-1.0-0123456789abcdef.img', 'image');
    assertEqual(page.wifi.value, CUSTOM_SSID, 'Wi-Fi choice');
    assertEqual(page.customSsid.value, 'Workshop 5G', 'custom SSID');
    assertEqual(page.password.value, '', 'password');
  });

  // After a reset: no image path (the custom source stays, its option reads "Custom image
  // file..."), the first card, hotspot mode.
  const forgotten = async (what) => {
    const page = await waitForPage(
      driver(),
      (p) => !p.splash && p.target?.value === 'disk2' && p.wifi?.value === HOTSPOT && p.image !== null,
      what,
    );
    assert(!page.image.options.some((o) => o.text.startsWith('Custom: ')), `an image is still chosen: ${page.image.text}`);
    assertEqual(page.customSsid, null, 'custom SSID field');
    await waitForStored(driver(), { 'pelmor.lastTargetDevice': 'disk2', 'pelmor.lastWifiSelectedOption': HOTSPOT });
  };

  await j.step('a start with --reset forgets them', async () => {
    await j.current.stop();
    await j.launch({ args: ['--reset'] });
    await forgotten('the choices forgotten');
  });

  await j.step('the next start without --reset has them forgotten still', async () => {
    await j.current.stop();
    await j.launch();
    await forgotten('the choices still forgotten');
  });

  await j.current.stop();
});
