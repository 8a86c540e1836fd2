// A small W3C WebDriver client over fetch, enough to drive the program through WebKitWebDriver.

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// The WebDriver codes of the keys the tests press.
export const Keys = { TAB: '\uE004', ENTER: '\uE007', SHIFT: '\uE008' };

export class WebDriver {
  constructor(base) {
    this.base = base;
    this.session = null;
  }

  async request(method, path, body) {
    const response = await fetch(this.base + path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      // A program that hangs must not hang the test with it.
      signal: AbortSignal.timeout(60000),
    });
    const data = await response.json();
    if (!response.ok) {
      const error = data.value ?? {};
      throw new Error(`${method} ${path}: ${error.error ?? response.status}: ${error.message ?? ''}`);
    }
    return data.value;
  }

  async start(binary, args = []) {
    const value = await this.request('POST', '/session', {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } },
      },
    });
    this.session = value.sessionId;
    return value;
  }

  async stop() {
    if (this.session) {
      const session = this.session;
      this.session = null;
      await this.request('DELETE', `/session/${session}`).catch(() => {});
    }
  }

  title() {
    return this.request('GET', `/session/${this.session}/title`);
  }

  execute(script, args = []) {
    return this.request('POST', `/session/${this.session}/execute/sync`, { script, args });
  }

  // The element that `css` finds first; fails when there is none.
  async findElement(css) {
    const found = await this.request('POST', `/session/${this.session}/element`, {
      using: 'css selector',
      value: css,
    });
    return found[ELEMENT];
  }

  // Clicks the element as a mouse does, in its middle; an option of a select is chosen.
  click(element) {
    return this.request('POST', `/session/${this.session}/element/${element}/click`, {});
  }

  // Types `text` into the element as the keyboard does, after what it already holds.
  sendKeys(element, text) {
    return this.request('POST', `/session/${this.session}/element/${element}/value`, { text });
  }

  // Empties an input.
  clear(element) {
    return this.request('POST', `/session/${this.session}/element/${element}/clear`, {});
  }

  // Presses one key as the keyboard does, to whatever has the focus, with Shift held when asked.
  async pressKey(key, { shift = false } = {}) {
    const down = (value) => ({ type: 'keyDown', value });
    const up = (value) => ({ type: 'keyUp', value });
    const actions = shift
      ? [down(Keys.SHIFT), down(key), up(key), up(Keys.SHIFT)]
      : [down(key), up(key)];
    await this.request('POST', `/session/${this.session}/actions`, {
      actions: [{ type: 'key', id: 'keyboard', actions }],
    });
    await this.request('DELETE', `/session/${this.session}/actions`);
  }

  async screenshot() {
    return Buffer.from(await this.request('GET', `/session/${this.session}/screenshot`), 'base64');
  }

  // Polls `check` (a script returning a value) until it gives something truthy.
  async waitFor(script, what, timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    let last;
    while (Date.now() < deadline) {
      last = await this.execute(script);
      if (last) return last;
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
  }
}
