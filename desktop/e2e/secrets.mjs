// The check that no secret (a Wi-Fi password, a catalogue user name or password) leaks: not in
// what the program printed, not in the events it sent, not in the page's stored preferences, and
// in no file that the journey's world and home folders hold, except `wifi.txt` on the card, which
// is where the Wi-Fi password belongs.

import { open, readdir, stat } from 'node:fs/promises';
import { basename, join, relative } from 'node:path';

// Simulated disks are large sparse files; what a flash writes lies at their start. So much of each
// is searched.
const DISK_SEARCH_BYTES = 256 * 1024 * 1024;
const CHUNK = 8 * 1024 * 1024;

async function* filesUnder(folder) {
  let entries;
  try {
    entries = await readdir(folder, { withFileTypes: true });
  } catch {
    return;
  }
  for (const entry of entries) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) yield* filesUnder(path);
    else if (entry.isFile()) yield path;
  }
}

// Every offset at which `needle` occurs in the first `limit` bytes of the file.
async function occurrences(path, needle, limit) {
  const found = [];
  const file = await open(path, 'r');
  try {
    const size = Math.min((await file.stat()).size, limit);
    const buffer = Buffer.alloc(CHUNK + needle.length);
    for (let at = 0; at < size; at += CHUNK) {
      const { bytesRead } = await file.read(buffer, 0, Math.min(CHUNK + needle.length, size - at), at);
      const view = buffer.subarray(0, bytesRead);
      for (let i = view.indexOf(needle); i >= 0 && i < CHUNK; i = view.indexOf(needle, i + 1)) found.push(at + i);
    }
  } finally {
    await file.close();
  }
  return found;
}

async function startsWithAt(path, offset, bytes) {
  if (offset < 0) return false;
  const file = await open(path, 'r');
  try {
    const buffer = Buffer.alloc(bytes.length);
    const { bytesRead } = await file.read(buffer, 0, bytes.length, offset);
    return bytesRead === bytes.length && buffer.equals(bytes);
  } finally {
    await file.close();
  }
}

// Answers a list of findings ("where: which secret"); empty when nothing leaked.
//   secrets: { name: text } of the secrets to look for;
//   wifiFile: the exact content of the `wifi.txt` written to a card, when one was, or null;
//   outputs: texts that the program printed;
//   events: the recorded progress events;
//   stored: the page's local storage, as the page reads it;
//   folders: the folders to search (the world, the home folders, the program's temporary folder);
//   diskImages: the simulated disks; in them a secret may appear only as part of the whole
//     `wifi.txt` content.
export async function findLeaks({ secrets, wifiFile = null, outputs = [], events = [], stored = {}, folders, diskImages }) {
  const leaks = [];
  const named = Object.entries(secrets).filter(([, text]) => text !== '');
  const inText = (where, text) => {
    for (const [name, secret] of named) if (text.includes(secret)) leaks.push(`${where}: ${name}`);
  };
  outputs.forEach((text, i) => inText(`program output ${i + 1}`, text));
  inText('progress events', JSON.stringify(events));
  inText('stored preferences', JSON.stringify(stored));

  const disks = new Set(diskImages);
  const wifiBytes = wifiFile === null ? null : Buffer.from(wifiFile);
  for (const folder of folders) {
    for await (const path of filesUnder(folder)) {
      if (basename(path) === 'wifi.txt') continue;
      const isDisk = disks.has(path);
      const limit = isDisk ? DISK_SEARCH_BYTES : (await stat(path)).size;
      for (const [name, secret] of named) {
        const needle = Buffer.from(secret);
        for (const offset of await occurrences(path, needle, limit)) {
          // On a card, the secret may stand only inside the written wifi.txt.
          const inWifiFile =
            isDisk &&
            wifiBytes !== null &&
            wifiBytes.indexOf(needle) >= 0 &&
            (await startsWithAt(path, offset - wifiBytes.indexOf(needle), wifiBytes));
          if (!inWifiFile) leaks.push(`${relative(folder, path) || path} at ${offset}: ${name}`);
        }
      }
    }
  }
  return leaks;
}
