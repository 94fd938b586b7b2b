// Who may get in, as a person meets it: groups released by a real provider and checked by the
// service, a password asked for again at every sign-in (OIDC_MAX_AGE=0) although the browser still
// has a session at the provider, and an authentication level the provider does not reach.
//
// Environment: as login.test.mjs (QUENLITH_BINARY, QUENLITH_WINE, CHROMIUM).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  assertQuiet, closeWithin, kClientId, kStepBound, launchBrowser, login, loopbackContext, setUp,
  underWine,
} from './harness.mjs';

const kMember = { sub: 'c51e-member', preferred_username: 'vpn.member', name: 'Vee Member', groups: ['staff', 'vpn-users'] };
const kOutsider = { sub: 'd72a-outsider', preferred_username: 'out.sider', name: 'Out Sider', groups: ['staff'] };
const kAccounts = Object.fromEntries([kMember, kOutsider].map(({ sub, ...claims }) => [sub, claims]));

// The provider releases `groups` with a scope of that name, in the ID token.
const kGroupsProvider = {
  accounts: kAccounts,
  scopes: ['openid', 'profile', 'groups', 'read', 'write'],
  claims: { openid: ['sub'], profile: ['preferred_username', 'name'], groups: ['groups'] },
};
const kGroupsSettings = {
  OIDC_EXTRA_SCOPES: 'profile groups',
  OIDC_GROUPS_CLAIM: 'groups',
  OIDC_REQUIRED_GROUPS: 'vpn-users radius-admins',
};

/**
 * One login in `page`, whose browser context may hold a session at the provider already: the
 * password form is filled only when the provider shows it. Returns the callback's status, the
 * /checkStatus answer and whether the password form was shown.
 */
async function loginInPage(page, service, provider, account) {
  const query = new URLSearchParams({
    url: provider.issuer, appid: kClientId, host: service.base, user: account.preferred_username,
  });
  const start = await service.get(`/requestOIDC?${query}`);
  assert.equal(start.status, 200, start.body);
  const { url: link, uuid } = JSON.parse(start.body);
  const callback = page.waitForResponse((answer) => answer.url().startsWith(`${service.base}/callback?`));
  await page.goto(link);
  const form = page.locator('input[name=password]');
  const consent = page.getByRole('button', { name: 'Continue' });
  const first = await Promise.race([
    callback.then(() => 'back'),
    form.waitFor().then(() => 'form', () => 'back'),
    consent.waitFor().then(() => 'consent', () => 'back'),
  ]);
  if (first === 'form') {
    await page.locator('input[name=login]').fill(account.sub);
    await form.fill('any password');
    await page.getByRole('button', { name: 'Sign-in' }).click();
  }
  if (first !== 'back') {
    const next = await Promise.race([
      callback.then(() => 'back'),
      consent.waitFor().then(() => 'consent', () => 'back'),
    ]);
    if (next === 'consent') {
      await consent.click();
    }
  }
  const answer = await callback;
  return {
    sawPasswordForm: first === 'form',
    callbackStatus: answer.status(),
    code: new URL(answer.url()).searchParams.get('code'),
    checkStatus: await service.get(`/checkStatus?uuid=${encodeURIComponent(uuid)}`),
  };
}

/** Two logins of `account` in one browser: the second finds the provider's session. */
async function twoLogins(browser, service, provider, account) {
  const context = await loopbackContext(browser);
  try {
    // One page, as a person uses one tab: the second login finds the session in the same context.
    const page = await context.newPage();
    page.setDefaultTimeout(kStepBound);
    const results = [];
    const authTimes = [];
    for (let i = 0; i < 2; ++i) {
      // auth_time counts whole seconds: the second sign-in starts in a later one.
      const earliest = (authTimes.at(-1) ?? 0) + 1;
      while (Date.now() / 1000 < earliest) {
        await new Promise((resolve) => { setTimeout(resolve, 50); });
      }
      const authTime = provider.out.next('auth_time ');
      results.push(await loginInPage(page, service, provider, account));
      authTimes.push(Number((await authTime).split(' ')[1]));
    }
    return { results, authTimes };
  } finally {
    await closeWithin(context, 'browser context');
  }
}

describe(`who may get in, in Chromium against oidc-provider${underWine ? ' (service under Wine)' : ''}`, () => {
  let browser;

  before(async () => {
    browser = await launchBrowser();
  });

  after(async () => {
    await closeWithin(browser, 'browser');
  });

  test('a member of a required group gets in with their groups listed; a user in none is refused', async () => {
    const { provider, service, tearDown } = await setUp({
      verify: true, provider: kGroupsProvider, settings: kGroupsSettings,
    });
    try {
      const member = await login(browser, service, provider, { account: kMember, user: kMember.preferred_username });
      assert.equal(member.callbackStatus, 200, member.callbackPage);
      assert.deepEqual(member.checkStatus, {
        status: 200,
        body: JSON.stringify({
          authenticated: true, subject: kMember.sub, user: kMember.preferred_username, groups: kMember.groups,
        }),
      });
      const outsider = await login(browser, service, provider, { account: kOutsider, user: kOutsider.preferred_username });
      assert.equal(outsider.callbackStatus, 403, outsider.callbackPage);
      assert.equal(outsider.callbackPage, '{"error":"The sign-in is not allowed: not in a required group"}');
      assert.deepEqual(outsider.checkStatus, {
        status: 200, body: '{"authenticated":false,"refused":"not in a required group"}',
      });
      assert.match(service.output(), new RegExp(`Login refused for UUID: ${outsider.uuid}: not in a required group`));
      assertQuiet(service, [member, outsider]);
    } finally {
      await tearDown();
    }
  });

  for (const maxAge of [undefined, '0']) {
    const name = maxAge === undefined
      ? 'without OIDC_MAX_AGE, a browser with a session at the provider is not asked for the password again'
      : 'OIDC_MAX_AGE=0: the password is asked for again despite the session, and auth_time is fresh';
    test(name, async () => {
      const settings = maxAge === undefined ? {} : { OIDC_MAX_AGE: maxAge };
      const { provider, service, tearDown } = await setUp({
        verify: true, provider: { accounts: kAccounts }, settings,
      });
      try {
        const { results, authTimes } = await twoLogins(browser, service, provider, kMember);
        const expected = JSON.stringify({ authenticated: true, subject: kMember.sub, user: kMember.preferred_username });
        for (const result of results) {
          assert.equal(result.callbackStatus, 200);
          assert.deepEqual(result.checkStatus, { status: 200, body: expected });
        }
        assert.equal(results[0].sawPasswordForm, true, 'the first sign-in shows the password form');
        if (maxAge === undefined) {
          assert.equal(results[1].sawPasswordForm, false, 'the session signs the second one in');
          assert.equal(authTimes[1], authTimes[0], 'the session\'s sign-in time is reused');
        } else {
          assert.equal(results[1].sawPasswordForm, true, 'the second sign-in shows the password form again');
          assert.ok(authTimes[1] > authTimes[0], `a fresh auth_time: ${authTimes}`);
        }
        assertQuiet(service, results);
      } finally {
        await tearDown();
      }
    });
  }

  test('a required authentication level the provider does not reach is refused', async () => {
    const { provider, service, tearDown } = await setUp({
      verify: true,
      provider: { accounts: kAccounts, providerOptions: { acrValues: ['urn:example:password'] } },
      settings: { OIDC_ACR_VALUES: 'urn:example:hardware-key' },
    });
    try {
      const result = await login(browser, service, provider, { account: kMember, user: kMember.preferred_username });
      assert.equal(result.callbackStatus, 403, result.callbackPage);
      assert.equal(result.callbackPage, '{"error":"The sign-in is not allowed: authentication level not met"}');
      assert.deepEqual(result.checkStatus, {
        status: 200, body: '{"authenticated":false,"refused":"authentication level not met"}',
      });
      assertQuiet(service, [result]);
    } finally {
      await tearDown();
    }
  });
});
