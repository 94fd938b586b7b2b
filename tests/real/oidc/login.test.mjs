// Whole logins as a person makes them: the browser follows the link from /requestOIDC, signs in
// and consents on the provider's pages, comes back to /callback, and the test reads /checkStatus
// as a caller would.
//
// Environment: QUENLITH_BINARY (the service program, required); QUENLITH_WINE=1 runs it under
// Wine (a Windows .exe; WINEPREFIX and the other Wine variables are passed on); CHROMIUM (the
// browser, default /usr/bin/chromium).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  assertQuiet, closeWithin, kOtherUser, kTestUser, launchBrowser, login, setUp, underWine,
} from './harness.mjs';

const timings = { unverified: [], verified: [] };

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

describe(`logins in Chromium against oidc-provider${underWine ? ' (service under Wine)' : ''}`, () => {
  let browser;

  before(async () => {
    browser = await launchBrowser();
  });

  after(async () => {
    await closeWithin(browser, 'browser');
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
