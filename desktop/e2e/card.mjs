// Card images for the journeys: a flashable image made as a card is laid out (an MBR with one FAT32
// partition holding a few files), named by the checksum rule, and the contents of a simulated card
// read back with mtools after a flash.

import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createReadStream } from 'node:fs';
import { open, rename, rm, stat, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);
const SECTOR = 512;
// Where the partition begins, in sectors (4 MiB), as cards are sold.
const PARTITION_START = 8192;
const MTOOLS_ENV = { ...process.env, MTOOLS_SKIP_CHECK: '1' };

export async function sha256(path, { length } = {}) {
  const hash = createHash('sha256');
  const stream = createReadStream(path, length === undefined ? {} : { start: 0, end: length - 1 });
  for await (const chunk of stream) hash.update(chunk);
  return hash.digest('hex');
}

// Makes a card image of `sizeMiB` (at least 37) in `folder`: the MBR, a FAT32 partition labelled
// PELMOR from 4 MiB to the end, and `files` (name → text) in its root. The rest of the partition
// is filled with `fillMiB` of pseudo-random bytes in a file of its own, so that a flash has data to
// move. Answers the image's path, pelmor-<version>-<first 16 hex digits of its SHA-256>.img.
export async function makeCardImage(folder, { version, sizeMiB = 40, files = {}, fillMiB = 0 }) {
  const raw = join(folder, `card-${version}.raw`);
  const sectors = (sizeMiB * 1024 * 1024) / SECTOR;
  const file = await open(raw, 'w');
  try {
    await file.truncate(sizeMiB * 1024 * 1024);
    const mbr = Buffer.alloc(SECTOR);
    const entry = 446;
    mbr[entry + 4] = 0x0c; // FAT32 with LBA addressing
    mbr.writeUInt32LE(PARTITION_START, entry + 8);
    mbr.writeUInt32LE(sectors - PARTITION_START, entry + 12);
    mbr[510] = 0x55;
    mbr[511] = 0xaa;
    await file.write(mbr, 0, SECTOR, 0);
  } finally {
    await file.close();
  }
  const kib = (sectors - PARTITION_START) / 2;
  await run('mkfs.fat', ['-F', '32', '-n', 'PELMOR', '-i', '20261216', '--offset', String(PARTITION_START),
    '-h', String(PARTITION_START), raw, String(kib)]);
  const fat = `${raw}@@${PARTITION_START * SECTOR}`;
  const extra = { ...files };
  if (fillMiB > 0) extra['filler.bin'] = pseudoRandom(fillMiB * 1024 * 1024, version);
  for (const [name, content] of Object.entries(extra)) {
    const local = join(folder, `.${name}`);
    await writeFile(local, content);
    await run('mcopy', ['-i', fat, local, `::/${name}`], { env: MTOOLS_ENV });
    await rm(local);
  }
  const hash = (await sha256(raw)).slice(0, 16);
  const image = join(folder, `pelmor-${version}-${hash}.img`);
  await rename(raw, image);
  return image;
}

function pseudoRandom(length, seed) {
  const out = Buffer.alloc(length);
  let block = createHash('sha256').update(seed).digest();
  for (let at = 0; at < length; at += block.length) {
    block.copy(out, at);
    block = createHash('sha256').update(block).digest();
  }
  return out;
}

// The FAT partition of a flashed card image (the journeys' images put it at 4 MiB).
export const cardVolume = (diskImage) => `${diskImage}@@${PARTITION_START * SECTOR}`;

// A file of the card's FAT partition, as bytes; nothing when it is not there.
export async function readCardFile(diskImage, name) {
  try {
    const { stdout } = await run('mcopy', ['-n', '-i', cardVolume(diskImage), `::/${name}`, '-'], {
      env: MTOOLS_ENV,
      encoding: 'buffer',
      maxBuffer: 512 * 1024 * 1024,
    });
    return stdout;
  } catch {
    return null;
  }
}

// The names in the root of the card's FAT partition.
export async function listCard(diskImage) {
  const { stdout } = await run('mdir', ['-b', '-i', cardVolume(diskImage), '::/'], { env: MTOOLS_ENV });
  return stdout
    .split('\n')
    .filter(Boolean)
    .map((line) => line.replace(/^::\//, ''))
    .sort();
}

// `length` bytes of a file from `offset` on.
export async function readAt(path, offset, length) {
  const file = await open(path, 'r');
  try {
    const buffer = Buffer.alloc(length);
    const { bytesRead } = await file.read(buffer, 0, length, offset);
    return buffer.subarray(0, bytesRead);
  } finally {
    await file.close();
  }
}

// Whether the first `length` bytes of two files are equal.
export async function samePrefix(a, b, length) {
  return (await sha256(a, { length })) === (await sha256(b, { length }));
}

// What a simulated disk holds where a flash would write (the first 64 MiB: the journeys' images
// and the FAT volume of a card lie there; hashing the whole sparse file would take minutes), with
// its size and when it was last written. Equal fingerprints: nothing was written to the disk.
export async function diskFingerprint(path) {
  const { size, mtimeNs } = await stat(path, { bigint: true });
  return { size: Number(size), modified: String(mtimeNs), sha256: await sha256(path, { length: 64 * 1024 * 1024 }) };
}
