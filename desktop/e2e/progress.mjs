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

// The messages of a download's checksum step, which proves the finished file against the hash in
// its name before it takes that name.
const VALIDATING = /^Validating image checksum \((\d+)%\)$/;
const FETCHING = ['Downloading Pelmor image', 'Resuming Pelmor image download'];

// Checks a download's progress: growing counts up to `totalBytes`, starting at `fromBytes` (a
// resumed download counts the part it already had), and a speed with a time estimate on the page.
// A complete download then proves the image against the hash in its name: its checksum events
// count to `checksumBytes` (the file's length for .img and .img.gz, the expanded size for
// .img.zip) before "Download completed". An unfinished one neither validated nor completed.
export function checkDownloadProgress(record, { totalBytes, fromBytes = 0, complete = true, checksumBytes }) {
  const all = record.download;
  const firstCheck = all.findIndex((e) => VALIDATING.test(e.message));
  const fetched = (firstCheck < 0 ? all : all.slice(0, firstCheck)).filter(
    (e) => e.message !== 'Download completed' && (e.bytesReceived > 0 || e.totalBytes > 0),
  );
  assert(fetched.length > 0, 'no download progress');
  const counts = fetched.map((e) => e.bytesReceived);
  assert(counts.every((n, i) => i === 0 || n >= counts[i - 1]), `download counts shrink: ${counts}`);
  assert(counts[0] >= fromBytes, `the download started below ${fromBytes}: ${counts[0]}`);
  for (const e of fetched) assertEqual(e.totalBytes, totalBytes, 'download total');
  assert(
    record.lines.some((line) => / \d+(\.\d+)? MB\/s – ETA: (\d+h \d\dm|\d+m \d\ds|\d+s)$/.test(line)),
    `no speed and time estimate shown: ${JSON.stringify(record.lines)}`,
  );
  if (!complete) {
    assertEqual(
      all.filter((e) => VALIDATING.test(e.message) || e.message === 'Download completed').map((e) => e.message),
      [],
      'checksum or completion events of an unfinished download',
    );
    return;
  }
  assertEqual(counts[counts.length - 1], totalBytes, 'last download count');

  // The checksum step follows the last fetching event at once and is followed by the completion
  // alone.
  assert(firstCheck > 0, `no checksum events: ${JSON.stringify(all.map((e) => e.message))}`);
  assert(FETCHING.includes(all[firstCheck - 1].message), `before the checksum step: ${all[firstCheck - 1].message}`);
  const fields = (e) => [e.message, e.bytesReceived, e.totalBytes, e.percent];
  assertEqual(fields(all[all.length - 1]), ['Download completed', totalBytes, totalBytes, 100], 'last download event');
  const checks = all.slice(firstCheck, -1);
  assert(
    checks.every((e) => VALIDATING.test(e.message)),
    `between the checksum step and the end: ${JSON.stringify(all.slice(firstCheck).map((e) => e.message))}`,
  );
  assertEqual(fields(checks[0]), ['Validating image checksum (0%)', 0, checksumBytes, 0], 'first checksum event');
  assertEqual(
    fields(checks[checks.length - 1]),
    ['Validating image checksum (100%)', checksumBytes, checksumBytes, 100],
    'last checksum event',
  );
  // Paced by the 2-point rule: each event's percent is that of its count, and grows by two points
  // at least over the one before, unless it is 100.
  checks.forEach((e, i) => {
    const shown = Number(VALIDATING.exec(e.message)[1]);
    assertEqual(e.totalBytes, checksumBytes, `total of "${e.message}"`);
    assertEqual(
      [shown, e.percent],
      Array(2).fill(Math.round((e.bytesReceived * 100) / checksumBytes)),
      `percent of "${e.message}" at ${e.bytesReceived}`,
    );
    if (i === 0) return;
    const before = checks[i - 1];
    assert(e.bytesReceived >= before.bytesReceived, `checksum counts shrink: ${checks.map((c) => c.bytesReceived)}`);
    assert(
      e.percent === 100 || e.percent >= before.percent + 2,
      `checksum events closer than 2 points: ${checks.map((c) => c.percent)}`,
    );
  });

  // The page showed the step between the transfer and the completion. Each event reaches the page
  // in a script of its own, and the page redraws its line before the next script runs, so the
  // step is drawn however fast it was (a speed may follow it once it has run for half a second).
  const suffixed = (line, wanted) => line.startsWith(`${wanted} `) && (SPEED.test(line) || ETA_ONLY.test(line));
  const matches = (line, wanted) =>
    wanted instanceof RegExp
      ? wanted.test(line.replace(SPEED, '').replace(ETA_ONLY, ''))
      : line === wanted || suffixed(line, wanted);
  assert(
    inOrder(record.lines, [new RegExp(`^(${FETCHING.join('|')})$`), VALIDATING, 'Download completed'], matches),
    `status lines of the download: ${JSON.stringify(record.lines)}`,
  );
}

// Checks that a flash right after a download took the image's checksum from what the download
// proved: "Validating image checksum (cached)" for 1 of 1 bytes right after the step's start, and
// no pass over the image.
export function checkCachedChecksum(record) {
  const [start, cached] = record.flash;
  assertEqual(start?.message, 'Validating image checksum', 'first event of the flash');
  assertEqual(
    [cached?.message, cached?.bytesWritten, cached?.totalBytes],
    ['Validating image checksum (cached)', 1, 1],
    'the flash event after it',
  );
  assertEqual(
    record.flash.map((e) => e.message).filter((m) => VALIDATING.test(m)),
    [],
    'the flash hashed the downloaded image again',
  );
  assert(
    record.lines.includes('Validating image checksum (cached)'),
    `the cached checksum not shown: ${JSON.stringify(record.lines)}`,
  );
}
