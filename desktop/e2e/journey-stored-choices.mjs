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
  await j.startCatalogue();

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

  await j.step('a network of the list is chosen with its password', async () => {
    await waitForPage(driver(), (p) => p.wifi.options.some((o) => o.value === 'Pelmor Lab'), 'the first scan', 20000);
    await chooseOption(driver(), 'wifi-heading', 'Pelmor Lab');
    await typeInto(driver(), '#password', PASSWORD);
    await waitForPage(driver(), (p) => p.wifi.value === 'Pelmor Lab' && p.password.value === PASSWORD, 'the choice shown');
    await waitForStored(driver(), {
      'pelmor.lastImagePath': image,
      'pelmor.lastImageSource': CUSTOM_IMAGE,
      'pelmor.lastTargetDevice': 'disk3',
      'pelmor.lastWifiSelectedOption': 'Pelmor Lab',
      'pelmor.lastWifiCustomSsid': 'Workshop 5G',
      'pelmor.lastWifiBssid': 'f0:9f:c2:00:00:00',
    });
  });

  await j.step('the next start has the network chosen again, without its password', async () => {
    await j.current.stop();
    await j.launch();
    const page = await waitForPage(
      driver(),
      // The scan may answer before the disks are listed: both are awaited, in either order.
      (p) =>
        !p.splash &&
        p.wifi?.value === 'Pelmor Lab' &&
        p.wifi.options.some((o) => o.text === '[5] Pelmor Lab (-48 dBm)') &&
        p.target?.options.some((o) => o.value !== ''),
      'the stored network after the first scan, and the listed disks',
      20000,
    );
    assertEqual(page.password.value, '', 'password');
    assertEqual(page.target.value, 'disk3', 'target');
    assert(!page.wifi.options.some((o) => o.text.endsWith(' (saved)')), 'the network is still shown as saved');
  });

  // After a reset: the first card, hotspot mode, no custom network, and no image path; the image
  // source read at the start stays (the custom one, whose option then reads "Custom image
  // file..."), while a start without anything stored takes the newest catalogue version.
  const forgotten = async (what, imageSource) => {
    const page = await waitForPage(
      driver(),
      (p) => !p.splash && p.target?.value === 'disk2' && p.wifi?.value === HOTSPOT && p.image?.value === imageSource,
      what,
    );
    assert(!page.image.options.some((o) => o.text.startsWith('Custom: ')), `an image is still chosen: ${page.image.text}`);
    assertEqual(page.customSsid, null, 'custom SSID field');
    await waitForStored(driver(), {
      ...(imageSource === CUSTOM_IMAGE ? {} : { 'pelmor.lastImageSource': imageSource }),
      'pelmor.lastTargetDevice': 'disk2',
      'pelmor.lastWifiSelectedOption': HOTSPOT,
    });
  };

  await j.step('a start with --reset forgets them', async () => {
    await j.current.stop();
    await j.launch({ args: ['--reset'] });
    await forgotten('the choices forgotten', CUSTOM_IMAGE);
  });

  await j.step('the next start without --reset has them forgotten still', async () => {
    await j.current.stop();
    await j.launch();
    await forgotten('the choices still forgotten', '1.3.0');
  });

  await j.current.stop();
});
