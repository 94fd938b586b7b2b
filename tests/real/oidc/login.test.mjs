// Whole logins as a person makes them: the service binary, a real OpenID provider
// (provider.mjs) and headless Chromium, all on loopback. The browser follows the link from
// /requestOIDC, signs in and consents on the provider's pages, comes back to /callback, and the
// test reads /checkStatus as a caller would.
//
// Environment: QUENLITH_BINARY (the service program, required); QUENLITH_WINE=1 runs it under
// Wine (a Windows .exe; WINEPREFIX and the other Wine variables are passed on); CHROMIUM (the
// browser, default /usr/bin/chromium).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = process.env.QUENLITH_BINARY;
const underWine = process.env.QUENLITH_WINE === '1';
const browserPath = process.env.CHROMIUM || '/usr/bin/chromium';

// Safety bounds only: each step normally ends far sooner.
const kStartBound = underWine ? 60_000 : 20_000;
const kStepBound = 30_000;
const kAlivePause = 100;

// The provider's side: its path, and the pages the service derives from the `url` parameter
// (authorization page) and from OIDC_AUTHORIZE_ENDPOINT (token endpoint, the default value).
const kMountPath = '/idp';
const kRoutes = { authorization: '/Tarvesk.aspx', token: '/OidcToken.aspx' };
const kClientId = 'quenlith-radius';

// Subjects differ from user names, so the answer shows which claim went where.
const kTestUser = { sub: 'a3f0c9e2-test', preferred_username: 'jane.doe', name: 'Jane Doe' };
const kOtherUser = { sub: '7b1d44aa-other', preferred_username: 'somebody.else', name: 'Some Body' };
const kAccounts = Object.fromEntries([kTestUser, kOtherUser].map(({ sub, ...claims }) => [sub, claims]));

/** Text lines of a child's stream, waited on by prefix. */
class LineReader {
  constructor(stream) {
    this.lines = [];
    this.waiters = [];
    this.closed = false;
    const lines = readline.createInterface({ input: stream });
    lines.on('line', (line) => {
      this.lines.push(line);
      this.waiters = this.waiters.filter((waiter) => !(line.startsWith(waiter.prefix) && waiter.resolve(line)));
    });
    lines.on('close', () => {
      this.closed = true;
      this.waiters.forEach((waiter) => waiter.fail('the stream ended'));
      this.waiters = [];
    });
  }

  next(prefix, bound = kStepBound) {
    return new Promise((resolve, reject) => {
      const fail = (why) => reject(new Error(`no line "${prefix}…": ${why}; got: ${this.lines.join(' | ')}`));
      if (this.closed) {
        fail('the stream ended');
        return;
      }
      const timer = setTimeout(() => fail(`not within ${bound} ms`), bound);
      this.waiters.push({
        prefix,
        resolve: (line) => { clearTimeout(timer); resolve(line); return true; },
        fail: (why) => { clearTimeout(timer); fail(why); },
      });
    });
  }
}

// Children still running; should the driver itself end early, they end with it.
const running = new Set();
process.on('exit', () => running.forEach((child) => process.kill(child.pid, 'SIGKILL')));

function started(child) {
  running.add(child);
  child.once('exit', () => running.delete(child));
  return child;
}

/** Waits until `child` has exited, after sending it `signal` by its process id. */
function stop(child, signal) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve(child.exitCode);
  }
  return new Promise((resolve) => {
    child.once('exit', (code) => resolve(code));
    process.kill(child.pid, signal);
  });
}

/** The provider process, configured with the service's redirect URI. */
class OpenIdProvider {
  static async start() {
    const child = started(spawn(process.execPath, [path.join(here, 'provider.mjs')], {
      cwd: here,
      stdio: ['pipe', 'pipe', 'pipe'],
    }));
    const provider = new OpenIdProvider(child);
    const port = Number((await provider.out.next('port ', kStartBound)).split(' ')[1]);
    provider.issuer = `http://127.0.0.1:${port}${kMountPath}`;
    return provider;
  }

  constructor(child) {
    this.child = child;
    this.out = new LineReader(child.stdout);
    this.errors = [];
    child.stderr.on('data', (chunk) => this.errors.push(chunk.toString()));
  }

  async configure({ redirectUri, idTokenAlg = 'RS256', claimsInIdToken = true }) {
    this.child.stdin.write(`${JSON.stringify({
      start: {
        mountPath: kMountPath,
        routes: kRoutes,
        clientId: kClientId,
        redirectUri,
        idTokenAlg,
        claimsInIdToken,
        accounts: kAccounts,
        scopes: ['openid', 'profile', 'read', 'write'],
      },
    })}\n`);
    await this.out.next('ready');
  }

  async rotateKeys() {
    this.child.stdin.write(`${JSON.stringify({ rotate: true })}\n`);
    return (await this.out.next('rotated ')).split(' ')[1].split(',');
  }

  async signingKeyIds() {
    const discovery = await (await fetch(`${this.issuer}/.well-known/openid-configuration`)).json();
    const jwks = await (await fetch(discovery.jwks_uri)).json();
    return jwks.keys.map((key) => key.kid);
  }

  stop() {
    return stop(this.child, 'SIGTERM');
  }
}

function freeLoopbackPort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

/** The service binary, started from a private copy in a fresh folder. */
class Service {
  static async start(settings) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quenlith-real-'));
    const program = path.join(folder, path.basename(binary));
    fs.copyFileSync(binary, program);
    fs.chmodSync(program, 0o755);
    // A port that was free a moment ago may be taken before the service binds it: a start that
    // ends early is tried again on another port.
    let failure;
    for (let attempt = 0; attempt < 3; ++attempt) {
      const service = new Service(folder, program, await freeLoopbackPort(), settings);
      try {
        await service.waitUntilAlive();
        return service;
      } catch (error) {
        failure = error;
        await service.stop();
      }
    }
    throw failure;
  }

  constructor(folder, program, port, settings) {
    this.folder = folder;
    this.base = `http://127.0.0.1:${port}`;
    const environment = { PATH: process.env.PATH, PORT: String(port), ...settings };
    if (underWine) {
      for (const [name, value] of Object.entries(process.env)) {
        if (name.startsWith('WINE') || name === 'HOME') {
          environment[name] = value;
        }
      }
    }
    const [command, args] = underWine ? ['wine', [program]] : [program, []];
    const out = fs.openSync(path.join(folder, 'stdout.txt'), 'a');
    const err = fs.openSync(path.join(folder, 'stderr.txt'), 'a');
    this.child = started(spawn(command, args, { cwd: folder, env: environment, stdio: ['ignore', out, err] }));
    fs.closeSync(out);
    fs.closeSync(err);
  }

  async waitUntilAlive() {
    const deadline = Date.now() + kStartBound;
    while (Date.now() < deadline) {
      if (this.child.exitCode !== null) {
        throw new Error(`the service ended at start with status ${this.child.exitCode}: ${this.output()}`);
      }
      try {
        if ((await fetch(`${this.base}/alive`)).status === 200) {
          return;
        }
      } catch {
        // Not listening yet.
      }
      await new Promise((resolve) => { setTimeout(resolve, kAlivePause); });
    }
    throw new Error(`/alive did not answer within ${kStartBound} ms: ${this.output()}`);
  }

  /** Everything the service wrote: standard output and error, and its log file. */
  output() {
    const read = (name) => {
      try {
        return fs.readFileSync(path.join(this.folder, name), 'utf8');
      } catch {
        return '';
      }
    };
    return ['stdout.txt', 'stderr.txt', 'quenlith.log'].map(read).join('');
  }

  async get(pathAndQuery) {
    const answer = await fetch(`${this.base}${pathAndQuery}`, { redirect: 'manual' });
    return { status: answer.status, body: await answer.text() };
  }

  async stop() {
    // SIGINT is Ctrl+C, for the program under Wine too.
    return stop(this.child, 'SIGINT');
  }
}

/**
 * One login: the caller asks for a link, the person follows it in the browser and signs in as
 * `account`, the test then asks /checkStatus. Returns the callback's status and page, the
 * /checkStatus answer, the code the provider sent, and how long the callback took in the browser.
 */
async function login(browser, service, provider, options) {
  try {
    return await loginSteps(browser, service, provider, options);
  } catch (error) {
    error.message += `\n--- provider:\n${provider.errors.join('')}\n--- service:\n${service.output()}`;
    throw error;
  }
}

async function loginSteps(browser, service, provider, { account, user, cancel = false }) {
  const query = new URLSearchParams({ url: provider.issuer, appid: kClientId, host: service.base });
  if (user !== undefined) {
    query.set('user', user);
  }
  const start = await service.get(`/requestOIDC?${query}`);
  assert.equal(start.status, 200, start.body);
  const { url: link, uuid } = JSON.parse(start.body);

  const context = await browser.newContext();
  try {
    // Only loopback: the provider's pages link web fonts, and this machine has no way out.
    await context.route(
      (address) => !['127.0.0.1', 'localhost'].includes(address.hostname),
      (route) => route.abort(),
    );
    const page = await context.newPage();
    page.setDefaultTimeout(kStepBound);
    const callback = page.waitForResponse((answer) => answer.url().startsWith(`${service.base}/callback?`));

    await page.goto(link);
    assert.ok(page.url().startsWith(`${provider.issuer}/`), `sign-in page at ${page.url()}`);
    if (cancel) {
      await page.getByRole('link', { name: '[ Cancel ]' }).click();
    } else {
      await page.locator('input[name=login]').fill(account.sub);
      await page.locator('input[name=password]').fill('any password');
      await page.getByRole('button', { name: 'Sign-in' }).click();
      // The consent page comes unless the grant already covers every scope asked for.
      const consent = page.getByRole('button', { name: 'Continue' });
      const next = await Promise.race([
        callback.then(() => 'back'),
        consent.waitFor().then(() => 'consent', () => 'back'),
      ]);
      if (next === 'consent') {
        await consent.click();
      }
    }
    const answer = await callback;
    const callbackUrl = new URL(answer.url());
    const timing = answer.request().timing();
    const result = {
      uuid,
      code: callbackUrl.searchParams.get('code'),
      callbackStatus: answer.status(),
      callbackPage: await answer.text(),
      callbackMs: timing.responseEnd,
      checkStatus: await service.get(`/checkStatus?uuid=${encodeURIComponent(uuid)}`),
    };
    assert.equal(callbackUrl.searchParams.get('state'), uuid, 'state on the way back');
    return result;
  } finally {
    await context.close();
  }
}

/** The parts of one case: provider, service and how to stop them. */
async function setUp({ verify, provider: providerOptions = {} }) {
  const provider = await OpenIdProvider.start();
  let service;
  try {
    const settings = verify ? { OIDC_ISSUER: provider.issuer, OIDC_EXTRA_SCOPES: 'profile' } : {};
    service = await Service.start(settings);
    await provider.configure({ redirectUri: `${service.base}/callback`, ...providerOptions });
  } catch (error) {
    if (service) {
      await service.stop();
    }
    await provider.stop();
    throw error;
  }
  const tearDown = async () => {
    const serviceExit = await service.stop();
    await provider.stop();
    const output = service.output();
    fs.rmSync(service.folder, { recursive: true, force: true });
    assert.equal(serviceExit, 0, `service exit status; output: ${output}`);
  };
  return { provider, service, tearDown };
}

/** Nothing secret in what the service printed: not the code the provider sent. */
function assertQuiet(service, results) {
  const printed = service.output();
  for (const { code } of results.filter((result) => result.code)) {
    assert.ok(!printed.includes(code), 'the authorization code reached the output');
  }
}

const timings = { unverified: [], verified: [] };

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

describe(`logins in Chromium against oidc-provider${underWine ? ' (service under Wine)' : ''}`, () => {
  let browser;

  before(async () => {
    assert.ok(binary, 'QUENLITH_BINARY names the service program');
    browser = await chromium.launch({
      executablePath: browserPath,
      headless: true,
      // No background traffic: the machine has no way out, and each refused try costs time.
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
  });

  after(async () => {
    await browser?.close();
    const measured = Object.entries(timings).filter(([, values]) => values.length);
    if (measured.length) {
      const figures = measured.map(([name, values]) => `${name}: median ${median(values).toFixed(1)} ms of ${values.length}`);
      console.log(`callback time in the browser, ${figures.join('; ')}`);
    }
  });

  test('verification off: authenticated, no identity fields', async () => {
    const { provider, service, tearDown } = await setUp({ verify: false });
    try {
      const results = [];
      for (const user of [undefined, kOtherUser.preferred_username]) {
        const result = await login(browser, service, provider, { account: kTestUser, user });
        assert.equal(result.callbackStatus, 200, result.callbackPage);
        assert.deepEqual(result.checkStatus, { status: 200, body: '{"authenticated":true}' });
        timings.unverified.push(result.callbackMs);
        results.push(result);
      }
      assertQuiet(service, results);
    } finally {
      await tearDown();
    }
  });

  for (const [idTokenAlg, claimsInIdToken] of [['RS256', true], ['ES256', true], ['RS256', false]]) {
    const where = claimsInIdToken ? 'ID token' : 'userinfo';
    test(`verification on, the right user: ${idTokenAlg}, user name from the ${where}`, async () => {
      const { provider, service, tearDown } = await setUp({
        verify: true,
        provider: { idTokenAlg, claimsInIdToken },
      });
      try {
        const result = await login(browser, service, provider, {
          account: kTestUser,
          user: kTestUser.preferred_username,
        });
        assert.equal(result.callbackStatus, 200, result.callbackPage);
        assert.deepEqual(result.checkStatus, {
          status: 200,
          body: JSON.stringify({
            authenticated: true,
            subject: kTestUser.sub,
            user: kTestUser.preferred_username,
          }),
        });
        timings.verified.push(result.callbackMs);
        assertQuiet(service, [result]);
      } finally {
        await tearDown();
      }
    });
  }

  test('verification on, a different user signs in: refused, and /checkStatus says so', async () => {
    const { provider, service, tearDown } = await setUp({ verify: true });
    try {
      const result = await login(browser, service, provider, {
        account: kOtherUser,
        user: kTestUser.preferred_username,
      });
      assert.equal(result.callbackStatus, 403, result.callbackPage);
      assert.ok(!result.callbackPage.includes(result.code), 'the code on the refusal page');
      assert.equal(result.checkStatus.status, 200);
      const answer = JSON.parse(result.checkStatus.body);
      assert.deepEqual(Object.keys(answer), ['authenticated', 'refused']);
      assert.equal(answer.authenticated, false);
      assert.ok(typeof answer.refused === 'string' && answer.refused.length > 0, result.checkStatus.body);
      assertQuiet(service, [result]);
    } finally {
      await tearDown();
    }
  });

  test('verification on, the person cancels at the provider: refused with its error', async () => {
    const { provider, service, tearDown } = await setUp({ verify: true });
    try {
      const result = await login(browser, service, provider, {
        account: kTestUser,
        user: kTestUser.preferred_username,
        cancel: true,
      });
      assert.equal(result.code, null);
      assert.equal(result.callbackStatus, 403, result.callbackPage);
      assert.equal(result.checkStatus.status, 200);
      const answer = JSON.parse(result.checkStatus.body);
      assert.deepEqual(Object.keys(answer), ['authenticated', 'refused']);
      assert.equal(answer.authenticated, false);
      assert.match(answer.refused, /access_denied/);
      assert.doesNotMatch(result.checkStatus.body + result.callbackPage, /aborted interaction/);
    } finally {
      await tearDown();
    }
  });

  test('verification on, the provider rotates its signing key between two logins: both pass', async () => {
    const { provider, service, tearDown } = await setUp({ verify: true });
    try {
      const expected = {
        status: 200,
        body: JSON.stringify({ authenticated: true, subject: kTestUser.sub, user: kTestUser.preferred_username }),
      };
      const first = await login(browser, service, provider, { account: kTestUser, user: 'jane.doe' });
      assert.deepEqual(first.checkStatus, expected, first.callbackPage);
      const before = await provider.signingKeyIds();
      const rotated = await provider.rotateKeys();
      const published = await provider.signingKeyIds();
      assert.ok(rotated.every((kid) => !before.includes(kid) && published.includes(kid)));
      const second = await login(browser, service, provider, { account: kTestUser, user: 'jane.doe' });
      assert.deepEqual(second.checkStatus, expected, second.callbackPage);
      assertQuiet(service, [first, second]);
    } finally {
      await tearDown();
    }
  });
});
