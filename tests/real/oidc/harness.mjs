// The parts every login driver shares: the service binary, a real OpenID provider (provider.mjs)
// and headless Chromium, all on loopback, and one whole login as a person makes it.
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
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const binary = process.env.QUENLITH_BINARY;
export const underWine = process.env.QUENLITH_WINE === '1';
const browserPath = process.env.CHROMIUM || '/usr/bin/chromium';

// Safety bounds only: each step normally ends far sooner.
export const kStartBound = underWine ? 60_000 : 20_000;
export const kStepBound = 30_000;
const kStopBound = underWine ? 60_000 : 20_000;
const kAlivePause = 100;

// The provider's side: its path, and the pages the service derives from the `url` parameter
// (authorization page) and from OIDC_AUTHORIZE_ENDPOINT (token endpoint, the default value).
export const kMountPath = '/idp';
export const kRoutes = { authorization: '/Tarvesk.aspx', token: '/OidcToken.aspx' };
export const kClientId = 'quenlith-radius';

// Subjects differ from user names, so the answer shows which claim went where.
export const kTestUser = { sub: 'a3f0c9e2-test', preferred_username: 'jane.doe', name: 'Jane Doe' };
export const kOtherUser = { sub: '7b1d44aa-other', preferred_username: 'somebody.else', name: 'Some Body' };
export const kAccounts = Object.fromEntries([kTestUser, kOtherUser].map(({ sub, ...claims }) => [sub, claims]));

/** Text lines of a child's stream, waited on by prefix. */
export class LineReader {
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

export function started(child) {
  running.add(child);
  child.once('exit', () => running.delete(child));
  return child;
}

/**
 * Waits until `child` has exited, after sending it `signal` by its process id. A child still
 * running after kStopBound is killed, and the wait fails: a stop that hangs is a fault.
 */
export function stop(child, signal) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve(child.exitCode);
  }
  return new Promise((resolve, reject) => {
    let killed = false;
    const timer = setTimeout(() => {
      killed = true;
      process.kill(child.pid, 'SIGKILL');
    }, kStopBound);
    child.once('exit', (code) => {
      clearTimeout(timer);
      if (killed) {
        reject(new Error(`${signal} did not stop process ${child.pid} within ${kStopBound} ms`));
      } else {
        resolve(code);
      }
    });
    process.kill(child.pid, signal);
  });
}

/** The provider process, configured with the service's redirect URI. */
export class OpenIdProvider {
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

  /**
   * (Re)starts the provider for the service at `redirectUri`. `settings` may replace any of
   * provider.mjs's settings (accounts, scopes, claims, clients, providerOptions, ...).
   */
  async configure({ redirectUri, idTokenAlg = 'RS256', claimsInIdToken = true, ...settings }) {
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
        ...settings,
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

export function freeLoopbackPort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

/**
 * The service binary, started from a private copy in a fresh folder. `files` are further files
 * of that folder ({relative path: content}), written readable by their owner alone.
 */
export class Service {
  static async start(settings, files = {}) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quenlith-real-'));
    const program = path.join(folder, path.basename(binary));
    fs.copyFileSync(binary, program);
    fs.chmodSync(program, 0o755);
    for (const [name, content] of Object.entries(files)) {
      const file = path.join(folder, name);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, content, { mode: 0o600 });
    }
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
 * One login: the caller asks for a link (for `clientId`, by default kClientId), the person
 * follows it in the browser and signs in as `account`, the test then asks /checkStatus. Returns the callback's status and page, the
 * /checkStatus answer, the code the provider sent, and how long the callback took in the browser.
 */
export async function login(browser, service, provider, options) {
  try {
    return await loginSteps(browser, service, provider, options);
  } catch (error) {
    error.message += `\n--- provider:\n${provider.errors.join('')}\n--- service:\n${service.output()}`;
    throw error;
  }
}

async function loginSteps(browser, service, provider, { account, user, cancel = false, clientId = kClientId }) {
  const query = new URLSearchParams({ url: provider.issuer, appid: clientId, host: service.base });
  if (user !== undefined) {
    query.set('user', user);
  }
  const start = await service.get(`/requestOIDC?${query}`);
  assert.equal(start.status, 200, start.body);
  const { url: link, uuid } = JSON.parse(start.body);

  const context = await loopbackContext(browser);
  try {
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
    await closeWithin(context, 'browser context');
  }
}

/**
 * A browser context that reaches only loopback: the provider's pages link web fonts, and this
 * machine has no way out.
 */
export async function loopbackContext(browser) {
  const context = await browser.newContext();
  await context.route(
    (address) => !['127.0.0.1', 'localhost'].includes(address.hostname),
    (route) => route.abort(),
  );
  return context;
}

/**
 * Closes `closable` (the browser or one of its contexts; nothing when there is none), giving up
 * after kStepBound with a comment in the output: by then every check on the service is done,
 * and a close the browser never confirms must not hold up the run. The driver's process takes
 * the browser with it.
 */
export async function closeWithin(closable, what) {
  if (!closable) {
    return;
  }
  let timer;
  const bound = new Promise((resolve) => {
    timer = setTimeout(() => resolve(false), kStepBound);
  });
  try {
    const closed = await Promise.race([closable.close().then(() => true), bound]);
    if (!closed) {
      console.log(`the browser did not confirm closing the ${what} within ${kStepBound} ms; going on`);
    }
  } finally {
    clearTimeout(timer);
  }
}

/**
 * The parts of one case: provider, service and how to stop them. `settings` are further
 * environment variables of the service, `files` further files of its folder (Service.start).
 */
export async function setUp({ verify, provider: providerOptions = {}, settings: extra = {}, files = {} }) {
  const provider = await OpenIdProvider.start();
  let service;
  try {
    const identity = verify ? { OIDC_ISSUER: provider.issuer, OIDC_EXTRA_SCOPES: 'profile' } : {};
    service = await Service.start({ ...identity, ...extra }, files);
    await provider.configure({ redirectUri: `${service.base}/callback`, ...providerOptions });
  } catch (error) {
    if (service) {
      await service.stop();
    }
    await provider.stop();
    throw error;
  }
  const tearDown = async () => {
    // Both are stopped even when one of them hangs, so no child outlives the case.
    const [serviceExit, providerExit] = await Promise.allSettled([service.stop(), provider.stop()]);
    const output = service.output();
    fs.rmSync(service.folder, { recursive: true, force: true });
    for (const failure of [serviceExit, providerExit].filter(({ status }) => status === 'rejected')) {
      failure.reason.message += `; service output: ${output}`;
      throw failure.reason;
    }
    assert.equal(serviceExit.value, 0, `service exit status; output: ${output}`);
  };
  return { provider, service, tearDown };
}

/** Nothing secret in what the service printed: not the code the provider sent. */
export function assertQuiet(service, results) {
  const printed = service.output();
  for (const { code } of results.filter((result) => result.code)) {
    assert.ok(!printed.includes(code), 'the authorization code reached the output');
  }
}


/** Headless Chromium with no background traffic (the machine has no way out). */
export function launchBrowser() {
  assert.ok(binary, 'QUENLITH_BINARY names the service program');
  return chromium.launch({
    executablePath: browserPath,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}
