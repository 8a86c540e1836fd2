import { getCurrentMonitor, getInnerSize, getOuterSize, getScaleFactor, setWindowSize } from "./platform";

function nextFrame(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

// Makes the window exactly as high as the form, within the monitor's work area; the width stays.
// `isGone` tells whether the page went away meanwhile.
export async function fitWindowToForm(isGone: () => boolean): Promise<void> {
  try {
    await document.fonts?.ready;
    await nextFrame();
    const [inner, outer, scale, monitor] = await Promise.all([
      getInnerSize(),
      getOuterSize(),
      getScaleFactor(),
      getCurrentMonitor(),
    ]);
    const form = document.querySelector(".app-shell");
    if (isGone() || form === null) return;

    const innerWidth = inner.width / scale;
    const innerHeight = inner.height / scale;
    const outerHeight = outer.height / scale;
    // The part of the window's inner height that the page itself does not get.
    const extra = Math.max(0, innerHeight - window.innerHeight);
    const formHeight = Math.ceil(form.getBoundingClientRect().height);
    const limit =
      monitor !== null ? monitor.workArea.size.height / scale - (outerHeight - innerHeight) : innerHeight;
    const wanted = Math.min(formHeight + extra, limit);
    if (Math.abs(wanted - innerHeight) > 1) await setWindowSize(innerWidth, wanted);
  } catch (error) {
    console.warn("Could not fit the initial window to the form:", error);
  }
}
