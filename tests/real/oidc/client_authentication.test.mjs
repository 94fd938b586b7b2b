// Confidential clients at a real provider: the service named in OIDC_CLIENTS_FILE as a client
// that authenticates at the token endpoint with client_secret_basic, client_secret_post or
// private_key_jwt, and oidc-provider registered with each client and that method, checking the
// authentication as it would in production. A whole login for each, wrong credentials refused,
// and nothing secret in anything the service printed or answered.
//
// Environment: QUENLITH_BINARY (the service program, required); QUENLITH_WINE=1 runs it under
// Wine (a Windows .exe; WINEPREFIX and the other Wine variables are passed on); CHROMIUM (the
// browser, default /usr/bin/chromium).
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import {
  assertQuiet, closeWithin, kRoutes, kTestUser, launchBrowser, login, setUp, underWine,
} from './harness.mjs';

function secret() {
  return `s3cr3t-${crypto.randomBytes(18).toString('base64url')}`;
}

// A signing key of the client's, its PEM in the form given, and the public half as a JWK.
function signingKey(alg, pemType) {
  const pair = alg === 'RS256'
    ? crypto.generateKeyPairSync('rsa', { modulusLength: 2048 })
    : crypto.generateKeyPairSync('ec', { namedCurve: alg === 'ES256' ? 'P-256' : 'P-384' });
  const kid = `${alg.toLowerCase()}-${crypto.randomUUID()}`;
  return {
    alg,
    kid,
    pem: pair.privateKey.export({ format: 'pem', type: pemType }),
    jwk: { ...pair.publicKey.export({ format: 'jwk' }), alg, use: 'sig', kid },
  };
}

const registration = {
  application_type: 'web',
  grant_types: ['authorization_code'],
  response_types: ['code'],
  id_token_signed_response_alg: 'RS256',
};

// One client per method and per kind of key (each PEM form once), then clients whose proof the
// provider refuses: a secret other than the registered one, a key whose public half it lacks.
const rs256 = signingKey('RS256', 'pkcs1');
const es256 = signingKey('ES256', 'sec1');
const es384 = signingKey('ES384', 'pkcs8');
const stranger = signingKey('ES256', 'pkcs8');
const cases = [
  { clientId: 'radius-basic', method: 'client_secret_basic', secret: secret() },
  { clientId: 'radius-post', method: 'client_secret_post', secret: secret() },
  { clientId: 'radius-rs256', method: 'private_key_jwt', key: rs256, file: 'keys/rs256.pem', kid: rs256.kid },
  { clientId: 'radius-es256', method: 'private_key_jwt', key: es256, file: 'keys/es256.pem', kid: es256.kid },
  // Wine's BCrypt cannot import a P-384 private key (Windows can): not under Wine.
  ...(underWine ? [] : [{ clientId: 'radius-es384', method: 'private_key_jwt', key: es384, file: 'keys/es384.pem' }]),
];
const refused = [
  { clientId: 'radius-wrong-basic', method: 'client_secret_basic', secret: secret(), registered: secret() },
  { clientId: 'radius-wrong-post', method: 'client_secret_post', secret: secret(), registered: secret() },
  { clientId: 'radius-wrong-key', method: 'private_key_jwt', key: stranger, file: 'keys/stranger.pem', registeredKey: es256 },
];
const everyClient = [...cases, ...refused];

function providerClient({ clientId, method, secret: own, registered, key, registeredKey }) {
  const client = { ...registration, client_id: clientId, token_endpoint_auth_method: method };
  if (method === 'private_key_jwt') {
    const published = registeredKey ?? key;
    return { ...client, token_endpoint_auth_signing_alg: published.alg, jwks: { keys: [published.jwk] } };
  }
  return { ...client, client_secret: registered ?? own };
}

function clientsFile() {
  const lines = ['# client id   method   value   [key id]', ''];
  for (const { clientId, method, secret: own, file, kid } of everyClient) {
    lines.push(method === 'private_key_jwt'
      ? `${clientId}\t${method}\t${file}${kid ? `\t${kid}` : ''}`
      : `${clientId}   ${method}   ${own}`);
  }
  return `${lines.join(underWine ? '\r\n' : '\n')}\n`;
}

function keyFiles() {
  return Object.fromEntries(everyClient.filter(({ file }) => file).map(({ file, key }) => [file, key.pem]));
}

// What must never reach the service's output or answers: secrets, keys, assertions (any JWT).
function assertNothingSecret(text, where) {
  for (const { secret: own, registered, key } of everyClient) {
    for (const value of [own, registered].filter(Boolean)) {
      assert.ok(!text.includes(value), `a client secret reached ${where}`);
    }
    if (key) {
      const body = key.pem.split('\n').filter((line) => line && !line.startsWith('-----'));
      assert.ok(body.every((line) => !text.includes(line)), `a private key reached ${where}`);
    }
  }
  assert.ok(!/eyJ[\w-]+\.eyJ/.test(text), `a JWT reached ${where}`);
  assert.ok(!text.includes('client_assertion'), `the assertion's field reached ${where}`);
}

describe(`confidential clients at oidc-provider${underWine ? ' (service under Wine)' : ''}`, () => {
  let browser;
  let parts;
  const results = [];

  before(async () => {
    browser = await launchBrowser();
    parts = await setUp({
      verify: true,
      settings: { OIDC_CLIENTS_FILE: 'clients' },
      files: { clients: clientsFile(), ...keyFiles() },
      provider: {
        clients: everyClient.map(providerClient),
        providerOptions: { enabledJWA: { clientAuthSigningAlgValues: ['RS256', 'ES256', 'ES384'] } },
      },
    });
  });

  after(async () => {
    await closeWithin(browser, 'browser');
    await parts?.tearDown();
  });

  test('the start-up line names the clients file and nothing of its content', () => {
    const printed = parts.service.output();
    assert.match(printed, /Optional settings in force: OIDC_ISSUER=\S+, OIDC_EXTRA_SCOPES=profile, OIDC_CLIENTS_FILE=clients\r?\n/);
  });

  for (const { clientId, method, key, kid } of cases) {
    const what = key ? `${method} with ${key.alg}${kid ? ' and a key id' : ''}` : method;
    test(`${what}: the provider accepts the client and the login is authenticated`, async () => {
      const { provider, service } = parts;
      const seen = provider.out.lines.length;
      const result = await login(browser, service, provider, {
        account: kTestUser, user: kTestUser.preferred_username, clientId,
      });
      results.push(result);
      assert.equal(result.callbackStatus, 200, result.callbackPage);
      assert.deepEqual(result.checkStatus, {
        status: 200,
        body: JSON.stringify({ authenticated: true, subject: kTestUser.sub, user: kTestUser.preferred_username }),
      });
      const assertions = provider.out.lines.slice(seen)
        .filter((line) => line.startsWith('client assertion '))
        .map((line) => JSON.parse(line.slice('client assertion '.length)));
      if (method !== 'private_key_jwt') {
        assert.deepEqual(assertions, []);
        return;
      }
      assert.equal(assertions.length, 1, provider.out.lines.join('\n'));
      const [seenAssertion] = assertions;
      const tokenEndpoint = `${provider.issuer}${kRoutes.token}`;
      assert.equal(seenAssertion.tokenEndpoint, tokenEndpoint);
      assert.deepEqual(seenAssertion.header, { alg: key.alg, ...(kid ? { kid } : {}), typ: 'JWT' });
      assert.equal(seenAssertion.iss, clientId);
      assert.equal(seenAssertion.sub, clientId);
      // One string, the token endpoint's address: not the issuer, not an array.
      assert.equal(seenAssertion.aud, tokenEndpoint);
      assert.equal(seenAssertion.lifetime, 60);
      assert.match(seenAssertion.jti, /^[\w-]{22}$/);
    });
  }

  for (const { clientId, method } of refused) {
    test(`${method} with credentials the provider does not know: 502 with its status, not authenticated`, async () => {
      const { provider, service } = parts;
      const result = await login(browser, service, provider, {
        account: kTestUser, user: kTestUser.preferred_username, clientId,
      });
      results.push(result);
      assert.equal(result.callbackStatus, 502, result.callbackPage);
      assert.deepEqual(JSON.parse(result.callbackPage), { details: '401 Unauthorized', error: 'POST request failed' });
      assert.equal(result.checkStatus.status, 200);
      const answer = JSON.parse(result.checkStatus.body);
      assert.equal(answer.authenticated, false, result.checkStatus.body);
      assert.match(provider.errors.join(''), /grant refused: invalid_client/);
    });
  }

  test('nothing secret in the service\'s output or answers', () => {
    assert.equal(results.length, cases.length + refused.length, 'every login ran');
    assertQuiet(parts.service, results);
    assertNothingSecret(parts.service.output(), 'the service output');
    for (const { callbackPage, checkStatus } of results) {
      assertNothingSecret(callbackPage + checkStatus.body, 'an answer');
    }
  });
});
