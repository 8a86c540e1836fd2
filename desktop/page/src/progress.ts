// Speed and time estimates from the progress events. The samples live outside the rendered state;
// each handler takes the current time in milliseconds so that tests can drive it.
import { formatDuration, formatSpeed } from "./format";
import type { DownloadProgressEvent, FlashProgressEvent } from "./types";

export interface FlashSamples {
  speedPhase: string | null;
  speedStartTime: number | null;
  speedStartBytes: number;
  estimatePhase: string | null;
  estimateStartTime: number | null;
  estimateStartBytes: number;
}

export interface DownloadSamples {
  startTime: number | null;
  startBytes: number;
}

export interface ProgressTexts {
  progressPercent: number;
  statusText: string;
  speedText: string;
  etaText: string;
}

export function emptyFlashSamples(): FlashSamples {
  return {
    speedPhase: null,
    speedStartTime: null,
    speedStartBytes: 0,
    estimatePhase: null,
    estimateStartTime: null,
    estimateStartBytes: 0,
  };
}

export function clearFlashSamples(samples: FlashSamples): void {
  Object.assign(samples, emptyFlashSamples());
}

export function emptyDownloadSamples(): DownloadSamples {
  return { startTime: null, startBytes: 0 };
}

export function clearDownloadSamples(samples: DownloadSamples): void {
  Object.assign(samples, emptyDownloadSamples());
}

function isCountedPhase(phase: string): boolean {
  return phase === "flash" || phase === "verify";
}

// Applies one "flash-progress" event; `speedText` is the speed shown before it, which an event
// too close to the first sample leaves in place.
export function applyFlashProgress(
  samples: FlashSamples,
  p: FlashProgressEvent,
  now: number,
  speedText: string,
): ProgressTexts {
  const statusText = p.phase === "flash" && p.bytesWritten <= 0 ? "Preparing SD card..." : p.message;
  const result: ProgressTexts = { progressPercent: p.percent, statusText, speedText, etaText: "" };

  if (!isCountedPhase(p.phase)) {
    clearFlashSamples(samples);
    result.speedText = "";
    return result;
  }

  if (p.phase !== samples.speedPhase) {
    samples.speedPhase = p.phase;
    samples.speedStartTime = null;
    samples.speedStartBytes = 0;
    result.speedText = "";
  }
  if (p.bytesWritten <= 0) {
    result.speedText = "";
  } else if (samples.speedStartTime === null) {
    samples.speedStartTime = now;
    samples.speedStartBytes = p.bytesWritten;
    result.speedText = "";
  } else {
    const seconds = (now - samples.speedStartTime) / 1000;
    if (seconds >= 0.5) {
      result.speedText = formatSpeed(Math.max(0, p.bytesWritten - samples.speedStartBytes) / seconds);
    }
  }

  if (p.bytesWritten <= 0 || !(p.totalBytes > p.bytesWritten)) return result;
  if (p.phase !== samples.estimatePhase) {
    samples.estimatePhase = p.phase;
    samples.estimateStartTime = null;
    samples.estimateStartBytes = 0;
  }
  if (samples.estimateStartTime === null) {
    samples.estimateStartTime = now;
    samples.estimateStartBytes = p.bytesWritten;
    return result;
  }
  const seconds = (now - samples.estimateStartTime) / 1000;
  if (seconds < 1) return result;
  const rate = Math.max(0, p.bytesWritten - samples.estimateStartBytes) / seconds;
  if (rate <= 0) return result;
  result.etaText = `ETA: ${formatDuration((p.totalBytes - p.bytesWritten) / rate)}`;
  return result;
}

export function applyDownloadProgress(samples: DownloadSamples, p: DownloadProgressEvent, now: number): ProgressTexts {
  const result: ProgressTexts = { progressPercent: p.percent, statusText: p.message, speedText: "", etaText: "" };
  if (p.bytesReceived <= 0 || p.totalBytes <= 0) {
    clearDownloadSamples(samples);
    return result;
  }
  if (samples.startTime === null) {
    samples.startTime = now;
    samples.startBytes = p.bytesReceived;
    return result;
  }
  const seconds = (now - samples.startTime) / 1000;
  if (seconds < 0.5) return result;
  const rate = Math.max(0, p.bytesReceived - samples.startBytes) / seconds;
  if (rate <= 0) return result;
  result.speedText = formatSpeed(rate);
  result.etaText = `ETA: ${formatDuration(Math.max(0, p.totalBytes - p.bytesReceived) / rate)}`;
  return result;
}
