// Device sign-ins as a person makes them: the caller starts one with /requestOIDC?flow=device,
// the person opens the provider's verification page in the browser, types the user code, signs
// in and confirms, while the service asks the token endpoint; the test reads /checkStatus as a
// caller would.
//
// Environment: as login.test.mjs.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  closeWithin, kClientId, kStepBound, kTestUser, launchBrowser, loopbackContext, setUp, underWine,
} from './harness.mjs';

const kCheckPause = 200;

// The one client, allowed the device grant alone, as a public client.
function deviceProvider(ttl = {}) {
  return {
    clients: [{
      client_id: kClientId,
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      grant_types: ['urn:ietf:params:oauth:grant-type:device_code'],
      response_types: [],
      redirect_uris: [],
    }],
    providerOptions: { features: { deviceFlow: { enabled: true } }, ttl },
  };
}

async function start(service, user) {
  const query = new URLSearchParams({ flow: 'device', appid: kClientId, user });
  const answer = await service.get(`/requestOIDC?${query}`);
  assert.equal(answer.status, 200, answer.body);
  const started = JSON.parse(answer.body);
  assert.deepEqual(Object.keys(started).filter((name) => name !== 'verification_uri_complete'),
    ['uuid', 'user_code', 'verification_uri', 'expires_in', 'interval']);
  return started;
}

// Asks /checkStatus until the attempt is no longer pending; returns that answer.
async function outcome(service, uuid, bound) {
  const deadline = Date.now() + bound;
  for (;;) {
    const answer = await service.get(`/checkStatus?uuid=${encodeURIComponent(uuid)}`);
    if (answer.body !== '{"authenticated":false}' || Date.now() > deadline) {
      return answer;
    }
    await new Promise((resolve) => { setTimeout(resolve, kCheckPause); });
  }
}

// The person's part: the verification page, the user code, then the provider's pages.
async function confirmInBrowser(browser, provider, started, { account, abort = false }) {
  const context = await loopbackContext(browser);
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(kStepBound);
    await page.goto(started.verification_uri);
    assert.ok(page.url().startsWith(`${provider.issuer}/`), `verification page at ${page.url()}`);
    await page.locator('input[name=user_code]').fill(started.user_code);
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('heading', { name: 'Confirm Device' }).waitFor();
    if (abort) {
      await page.getByRole('button', { name: '[ Abort ]' }).click();
      return;
    }
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.locator('input[name=login]').fill(account.sub);
    await page.locator('input[name=password]').fill('any password');
    await page.getByRole('button', { name: 'Sign-in' }).click();
    const consent = page.getByRole('button', { name: 'Continue' });
    const success = page.getByRole('heading', { name: 'Sign-in Success' });
    const next = await Promise.race([
      success.waitFor().then(() => 'done'),
      consent.waitFor().then(() => 'consent', () => 'done'),
    ]);
    if (next === 'consent') {
      await consent.click();
    }
    await success.waitFor();
  } finally {
    await closeWithin(context, 'browser context');
  }
}

describe(`device sign-ins in Chromium against oidc-provider${underWine ? ' (service under Wine)' : ''}`, () => {
  let browser;

  before(async () => {
    browser = await launchBrowser();
  });

  after(async () => {
    await closeWithin(browser, 'browser');
  });

  test('the person types the code and signs in: authenticated as that user', async () => {
    const { provider, service, tearDown } = await setUp({ verify: true, provider: deviceProvider() });
    try {
      const started = await start(service, kTestUser.preferred_username);
      await confirmInBrowser(browser, provider, started, { account: kTestUser });
      const answer = await outcome(service, started.uuid, kStepBound + started.interval * 2000);
      assert.deepEqual(answer, {
        status: 200,
        body: JSON.stringify({
          authenticated: true, subject: kTestUser.sub, user: kTestUser.preferred_username,
        }),
      }, service.output());
      assert.match(service.output(), new RegExp(`Device sign-in started for UUID: ${started.uuid} \\(client ${kClientId}\\)`));
    } finally {
      await tearDown();
    }
  });

  test('the person aborts at the provider: refused as denied', async () => {
    const { provider, service, tearDown } = await setUp({ verify: true, provider: deviceProvider() });
    try {
      const started = await start(service, kTestUser.preferred_username);
      await confirmInBrowser(browser, provider, started, { account: kTestUser, abort: true });
      const answer = await outcome(service, started.uuid, kStepBound + started.interval * 2000);
      assert.deepEqual(answer, { status: 200, body: '{"authenticated":false,"refused":"sign-in denied"}' },
        service.output());
    } finally {
      await tearDown();
    }
  });

  test('a code left unused past its expires_in: refused as expired', async () => {
    const { service, tearDown } = await setUp({ verify: true, provider: deviceProvider({ DeviceCode: 3 }) });
    try {
      const started = await start(service, kTestUser.preferred_username);
      assert.equal(started.expires_in, 3);
      const answer = await outcome(service, started.uuid, kStepBound);
      assert.deepEqual(answer, { status: 200, body: '{"authenticated":false,"refused":"code expired"}' },
        service.output());
    } finally {
      await tearDown();
    }
  });
});
