// Debian's Chromium driven by playwright-core, which never brings a browser of its own. The
// flags keep Chromium off the network (it would otherwise call home at start and in the
// background) and make it accept the front's throwaway certificate.
//
// A Person is one browser context: its own cookies, its own client address (sent as
// X-Forwarded-For, so a rate limit that one scenario runs into never slows another and no
// test has to sleep), one page, and at most one passkey device. Everything its pages log is
// kept; what counts as a page fault is a Content Security Policy violation, a failed
// integrity check or a script error that nothing caught.

const kChromiumFlags = [
  '--no-sandbox', // root in CI; the pages are our own
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--ignore-certificate-errors',
];

export function launchChromium(playwright, executablePath) {
  return playwright.chromium.launch({ executablePath, headless: true, args: kChromiumFlags });
}

// Chrome's own words for the faults every scenario must be free of.
const kFaults = [
  { kind: 'content security policy', test: (text) => /Content Security Policy/i.test(text) },
  { kind: 'integrity', test: (text) => /\bintegrity\b/i.test(text) },
];

// The kind of fault a console message reports, or null.
function faultOf(message) {
  if (message.type() !== 'error') return null;
  const found = kFaults.find((f) => f.test(message.text()));
  return found ? found.kind : null;
}

// Client addresses from 198.18.0.0/15, a range no proxy of ours trusts.
export function clientAddress(n) {
  return `198.${18 + (n >> 16)}.${(n >> 8) & 255}.${n & 255}`;
}

// A DevTools WebAuthn virtual authenticator: a platform authenticator with resident keys
// that verifies its user and approves every ceremony at once.
export class PasskeyDevice {
  constructor(cdp, id) {
    this.cdp = cdp;
    this.id = id;
  }

  static async attach(context, page) {
    const cdp = await context.newCDPSession(page);
    await cdp.send('WebAuthn.enable');
    const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
      options: {
        protocol: 'ctap2',
        transport: 'internal',
        hasResidentKey: true,
        hasUserVerification: true,
        isUserVerified: true,
        automaticPresenceSimulation: true,
      },
    });
    return new PasskeyDevice(cdp, authenticatorId);
  }

  // The credentials the device holds: { credentialId, rpId, userHandle, isResidentCredential,
  // signCount, ... } as DevTools reports them.
  async credentials() {
    const { credentials } = await this.cdp.send('WebAuthn.getCredentials', { authenticatorId: this.id });
    return credentials;
  }
}

export class Person {
  // Watches every page of the context, windows the person's page opens included.
  constructor(context, address) {
    this.context = context;
    this.page = null;
    this.address = address;
    this.device = null;
    this.messages = [];  // every console message and uncaught error, as text
    this.faults = [];    // { kind, text }
    context.on('console', (message) => {
      const text = `${message.type()}: ${message.text()}`;
      this.messages.push(text);
      const kind = faultOf(message);
      if (kind) this.faults.push({ kind, text: message.text() });
    });
    context.on('weberror', (webError) => {
      const error = webError.error();
      this.messages.push(`uncaught: ${error.message}`);
      this.faults.push({ kind: 'uncaught script error', text: error.stack || error.message });
    });
  }

  static async open(browser, address) {
    const person = new Person(await browser.newContext({ extraHTTPHeaders: { 'X-Forwarded-For': address } }), address);
    person.page = await person.context.newPage();
    return person;
  }

  // The person's passkey device, attached to their page on first use.
  async passkeyDevice() {
    this.device ??= await PasskeyDevice.attach(this.context, this.page);
    return this.device;
  }

  // Waits until everything the pages logged so far has arrived, then hands the faults over
  // and forgets them: a scenario that provokes a fault on purpose takes it here.
  async takeFaults() {
    // Events come on a page's channel in order, so one round trip delivers every earlier
    // one.
    await Promise.all(this.context.pages().map((page) => page.evaluate(() => 0).catch(() => {})));
    return this.faults.splice(0);
  }

  async close() {
    await this.context.close();
  }
}
