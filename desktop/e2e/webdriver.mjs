// A small W3C WebDriver client over fetch, enough to drive the program through WebKitWebDriver.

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
