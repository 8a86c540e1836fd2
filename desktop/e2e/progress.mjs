// What a flash or a download shows while it runs, checked from the recorded events and the status
// lines that the page drew (see startRecording in page.mjs).

import { assert, assertEqual } from './page.mjs';

// The messages of a complete flash, in order; the checksum step may repeat its first one with a
// percent, or answer from its cache.
const FLASH_MESSAGES = [
  'Validating image checksum',
  'Unmounting target disk',
  'Writing image to SD card',
  'Administrator permission required to write and verify the SD card',
  'Writing image to SD card',
  'Flushing written image to SD card',
  'Verifying written image',
  'Writing and flushing the image header',
  'Verifying the image header',
  'Image verification completed',
  'Mounting flashed disk',
];
const WIFI_END = ['Writing wifi.txt', 'Safely unmounting SD card', 'Flashing completed'];
const HOTSPOT_END = ['Safely unmounting SD card', 'Flashing completed. Hotspot mode enabled (connect to Wi-Fi pelmor).'];

const collapse = (list) => list.filter((item, i) => i === 0 || list[i - 1] !== item);

// Whether `wanted` occurs in `list` in this order (other items may stand between).
function inOrder(list, wanted, matches = (item, w) => item === w) {
  let at = 0;
  for (const item of list) if (at < wanted.length && matches(item, wanted[at])) at++;
  return at === wanted.length;
}

// A status line with a speed and perhaps a time estimate after its text, as the page writes them.
const SPEED = / \d+(\.\d+)? MB\/s( – ETA: (\d+h \d\dm|\d+m \d\ds|\d+s))?$/;
const ETA_ONLY = / ETA: (\d+h \d\dm|\d+m \d\ds|\d+s)$/;

// Checks one complete, successful flash of an image that expands to `totalBytes`.
export function checkFlashProgress(record, { wifi, totalBytes }) {
  const events = record.flash;
  assertEqual(
    collapse(events.map((e) => e.phase)),
    ['prepare', 'flash', 'flush', 'verify', 'flush', 'verify', 'mount', ...(wifi ? ['config'] : []), 'finalize', 'done'],
    'phases',
  );
  const messages = collapse(events.map((e) => e.message.replace(/ \((\d+%|cached)\)$/, '')));
  assertEqual(messages, [...FLASH_MESSAGES, ...(wifi ? WIFI_END : HOTSPOT_END)], 'messages');

  // From the unmount on, every event counts against the expanded image; the counts of the write
  // and verify loops grow to the whole image.
  const fromUnmount = events.slice(events.findIndex((e) => e.message === 'Unmounting target disk'));
  for (const e of fromUnmount) assertEqual(e.totalBytes, totalBytes, `total of "${e.message}"`);
  for (const phase of ['flash', 'verify']) {
    const counts = fromUnmount.filter((e) => e.phase === phase).map((e) => e.bytesWritten);
    assert(counts.every((n, i) => i === 0 || n >= counts[i - 1]), `${phase} counts shrink: ${counts}`);
    assertEqual(counts[counts.length - 1], totalBytes, `last ${phase} count`);
  }
  const last = events[events.length - 1];
  assertEqual([last.percent, last.bytesWritten], [100, totalBytes], 'last event');

  // The page showed each step: its start, the preparation of the card, every message (a speed and
  // a time estimate may follow it in the write and verify phases) and the end. A download just
  // before leaves its last time estimate on the "Starting flash..." line until the first event.
  const lines = record.lines.slice(record.lines.findIndex((line) => line.startsWith('Starting flash...')));
  const shown = [
    'Starting flash...',
    'Validating image checksum',
    'Unmounting target disk',
    'Preparing SD card...',
    'Writing image to SD card',
    ...FLASH_MESSAGES.slice(5),
    ...(wifi ? WIFI_END : HOTSPOT_END),
    'Flash completed.',
  ];
  const suffixed = (line, wanted) =>
    line.startsWith(`${wanted} `) && (SPEED.test(line) || ETA_ONLY.test(line));
  assert(
    inOrder(lines, shown, (line, wanted) => line === wanted || suffixed(line, wanted)),
    `status lines: ${JSON.stringify(lines)}`,
  );
  // A speed or estimate stays on the line while its phase lasts, so it may follow any message of
  // a "flash" or "verify" event ("Image verification completed", say, after a long verification).
  const counted = new Set(
    events.filter((e) => e.phase === 'flash' || e.phase === 'verify').map((e) => e.message),
  );
  for (const line of lines.slice(1)) {
    if (/MB\/s|ETA/.test(line)) {
      assert(
        [...counted].some((message) => suffixed(line, message)),
        `a speed outside the write and verify phases, or malformed: ${line}`,
      );
    }
  }
}

// Checks a download's progress: growing counts up to `totalBytes`, starting at `fromBytes` (a
// resumed download counts the part it already had), and a speed with a time estimate on the page.
export function checkDownloadProgress(record, { totalBytes, fromBytes = 0, complete = true }) {
  const events = record.download.filter((e) => e.bytesReceived > 0 || e.totalBytes > 0);
  assert(events.length > 0, 'no download progress');
  const counts = events.map((e) => e.bytesReceived);
  assert(counts.every((n, i) => i === 0 || n >= counts[i - 1]), `download counts shrink: ${counts}`);
  assert(counts[0] >= fromBytes, `the download started below ${fromBytes}: ${counts[0]}`);
  for (const e of events) assertEqual(e.totalBytes, totalBytes, 'download total');
  if (complete) assertEqual(counts[counts.length - 1], totalBytes, 'last download count');
  assert(
    record.lines.some((line) => / \d+(\.\d+)? MB\/s – ETA: (\d+h \d\dm|\d+m \d\ds|\d+s)$/.test(line)),
    `no speed and time estimate shown: ${JSON.stringify(record.lines)}`,
  );
}
