import { describe, expect, it } from "vitest";
import {
  classifyDownloadError,
  collapseWhitespace,
  composeStatusLine,
  formatDuration,
  formatNetworkLabel,
  formatSpeed,
  formatTargetLabel,
  sameNetworkList,
  sameTarget,
  sameTargetList,
  sortTargets,
} from "../src/format";
import { network, target } from "./fakeShell";

describe("formatSpeed", () => {
  it.each([
    [52_428_800, "50.0 MB/s"],
    [1_048_576, "1.00 MB/s"],
    [100 * 1_048_576, "100 MB/s"],
    [10 * 1_048_576 - 1, "10.00 MB/s"],
    [10 * 1_048_576, "10.0 MB/s"],
    [0, "0.00 MB/s"],
  ])("%d bytes per second read %s", (bytes, text) => {
    expect(formatSpeed(bytes)).toBe(text);
  });
});

describe("formatDuration", () => {
  it.each([
    [3725, "1h 02m"],
    [187, "3m 07s"],
    [9.4, "9s"],
    [59.5, "1m 00s"],
    [3600, "1h 00m"],
    [0.4, "0s"],
    [-5, "0s"],
  ])("%d s read %s", (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});

describe("composeStatusLine", () => {
  it.each([
    ["Downloading Pelmor image", "43.21 MB/s", "ETA: 2m 05s", "Downloading Pelmor image 43.21 MB/s – ETA: 2m 05s"],
    ["Writing", " 5.00 MB/s ", "", "Writing 5.00 MB/s"],
    ["Writing", "", "ETA: 9s", "Writing ETA: 9s"],
    ["  Writing  ", "", "", "Writing"],
    ["   ", "5.00 MB/s", "ETA: 9s", ""],
  ])("(%j, %j, %j) gives %j", (status, speed, eta, line) => {
    expect(composeStatusLine(status, speed, eta)).toBe(line);
  });
});

describe("formatTargetLabel", () => {
  it.each([
    [target("disk6", "Card Reader", "sdCard", 31_914_983_424), "31.9 GB · SD card · Card Reader"],
    [target("disk6", "Card Reader", "likelySdCard", 0), "Capacity unavailable · Likely SD card · Card Reader"],
    [target("disk6", "Stick", "usbStorage", 999), "999 B · USB storage · Stick"],
    [target("disk6", "Stick", "mmcCard", 1000), "1 kB · MMC card · Stick"],
    [target("disk6", "Big", "otherStorage", 2_500_000_000_000_000), "2,500 TB · Storage · Big"],
    [target("disk6", "Odd", "otherStorage", Number.NaN), "Capacity unavailable · Storage · Odd"],
  ])("%j reads %s", (t, label) => {
    expect(formatTargetLabel(t)).toBe(label);
  });
});

describe("formatNetworkLabel", () => {
  it.each([
    [network("home", null, -52, 5), "[5] home (-52 dBm)"],
    [network("home", null, null, 2.4), "[2.4] home"],
    [network("home", null, -70, null), "home (-70 dBm)"],
    [network("home", null, null, 6), "[6] home"],
  ])("%j reads %s", (n, label) => {
    expect(formatNetworkLabel(n)).toBe(label);
  });
});

describe("list rules", () => {
  it("sortTargets puts SD cards first, then likely SD cards, then the rest by name ignoring case", () => {
    const listed = [
      target("disk2", "bravo", "otherStorage"),
      target("disk3", "Alpha", "otherStorage"),
      target("disk4", "zulu", "likelySdCard"),
      target("disk5", "yankee", "sdCard"),
      target("disk6", "Échelle", "usbStorage"),
    ];
    expect(sortTargets(listed).map((t) => t.device)).toEqual(["disk5", "disk4", "disk3", "disk2", "disk6"]);
    expect(listed[0].device).toBe("disk2");
  });

  it("sameTargetList and sameNetworkList compare every field in order", () => {
    const a = [target("disk6", "Card"), target("disk7", "Other")];
    expect(sameTargetList(a, a.map((t) => ({ ...t })))).toBe(true);
    expect(sameTargetList(a, [a[1], a[0]])).toBe(false);
    expect(sameTargetList(a, [a[0], { ...a[1], sizeBytes: 1 }])).toBe(false);
    // A card of the same model swapped in under the same device differs only in its arrival.
    const twin = { ...a[0], arrival: a[0].arrival + 1 };
    expect(sameTarget(a[0], twin)).toBe(false);
    expect(sameTargetList(a, [twin, a[1]])).toBe(false);

    const n = [{ ssid: "home", signalDbm: null, bssid: null, bandGhz: 5 }];
    expect(sameNetworkList(n, [{ ssid: "home", bandGhz: 5 } as never])).toBe(true);
    expect(sameNetworkList(n, [{ ...n[0], bssid: "aa:bb" }])).toBe(false);
    expect(sameNetworkList(n, [])).toBe(false);
  });
});

describe("classifyDownloadError", () => {
  const long = `unexpected answer ${"x".repeat(200)}`;
  it.each([
    ["failed to download https://images.example/a.img: HTTP 404", "HTTP 404"],
    ["server said http\t503 today", "HTTP 503"],
    ["I/O error: No space left on device (os error 28)", "OS 28"],
    ["Network error: operation timed out", "TIMEOUT"],
    ["Network error: Timeout was reached", "TIMEOUT"],
    ["Network error: failed to lookup address", "DNS"],
    ["Network error: Name or service not known", "DNS"],
    ["Network error: Connection refused", "CONNECTION"],
    ["Network error: connection reset by peer", "CONNECTION"],
    ["Network error: something else", "NETWORK"],
    ["peer certificate cannot be authenticated", "TLS"],
    ["  odd \n  failure  ", "odd failure"],
    ["   ", "E_DOWNLOAD"],
    [long, `${collapseWhitespace(long).slice(0, 120)}...`],
  ])("%j gives %j", (text, reason) => {
    expect(classifyDownloadError(text)).toBe(reason);
  });
});
