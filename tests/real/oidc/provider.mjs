// A real OpenID provider (the npm package oidc-provider) on a loopback port, for the login tests.
//
// The process listens on 127.0.0.1 at a port of the system's choice, prints `port <n>` and then
// reads commands, one JSON object a line, on standard input (the settings come after the port:
// the service is started with the issuer, and only then is its redirect URI known):
//   {"start": {...settings}}  (re)creates the provider with fresh signing keys and prints `ready`
//   {"rotate": true}          new signing keys; the previous ones stay published in the key set
//                             for tokens already issued; prints `rotated <kid>,<kid>`
// Settings: mountPath (the issuer's path), routes (oidc-provider route names to paths below the
// issuer), clientId, redirectUri, idTokenAlg (RS256 or ES256), accounts ({sub: {claims}}),
// claimsInIdToken (false: profile claims only from userinfo), scopes; optionally clients (the
// whole client list, in place of the one public client; a client without redirect_uris gets
// redirectUri), claims (scope to claim names) and providerOptions (further oidc-provider
// configuration; its features and ttl join the defaults). Every line it prints goes to standard
// output, among them `auth_time <seconds>` for each code it issues (the time of the sign-in the
// code's ID token will name) and `client assertion {...}` for each client assertion the token
// endpoint accepts (its header, claims and lifetime, and the token endpoint's address);
// oidc-provider's own warnings and the reasons of refused token requests go to standard error.
// It ends on SIGTERM or when standard input closes.
import crypto from 'node:crypto';
import http from 'node:http';
import readline from 'node:readline';

import Provider from 'oidc-provider';

const kSigningAlgs = ['RS256', 'ES256'];

function newSigningKeys() {
  return kSigningAlgs.map((alg) => {
    const pair = alg === 'RS256'
      ? crypto.generateKeyPairSync('rsa', { modulusLength: 2048 })
      : crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
    const jwk = pair.privateKey.export({ format: 'jwk' });
    return { ...jwk, alg, use: 'sig', kid: `${alg.toLowerCase()}-${crypto.randomUUID()}` };
  });
}

function providerFor(issuer, settings, signingKeys) {
  const accounts = settings.accounts;
  const options = settings.providerOptions ?? {};
  return new Provider(issuer, {
    ...options,
    routes: settings.routes,
    clients: settings.clients?.map((client) => ({ redirect_uris: [settings.redirectUri], ...client })) ?? [{
      client_id: settings.clientId,
      application_type: 'web',
      token_endpoint_auth_method: 'none',
      grant_types: ['authorization_code'],
      response_types: ['code'],
      redirect_uris: [settings.redirectUri],
      id_token_signed_response_alg: settings.idTokenAlg,
    }],
    // The first key of each algorithm signs; the others stay published for verification.
    jwks: { keys: signingKeys },
    scopes: settings.scopes,
    claims: settings.claims ?? { openid: ['sub'], profile: ['preferred_username', 'name'] },
    conformIdTokenClaims: !settings.claimsInIdToken,
    cookies: { keys: [crypto.randomBytes(32).toString('base64url')] },
    features: { devInteractions: { enabled: true }, ...options.features },
    ttl: {
      AccessToken: 600,
      AuthorizationCode: 60,
      IdToken: 600,
      Interaction: 600,
      Session: 600,
      Grant: 600,
      ...options.ttl,
    },
    // Each client assertion the token endpoint accepted, as a line for the test to read.
    async assertJwtClientAuthClaimsAndHeader(ctx, claims, header, client) {
      const { iss, sub, aud, jti, iat, exp } = claims;
      console.log(`client assertion ${JSON.stringify({
        client: client.clientId, header, iss, sub, aud, jti, lifetime: exp - iat, tokenEndpoint: ctx.oidc.urlFor('token'),
      })}`);
    },
    async findAccount(ctx, sub) {
      if (!Object.hasOwn(accounts, sub)) {
        return undefined;
      }
      return { accountId: sub, claims: async () => ({ sub, ...accounts[sub] }) };
    },
  });
}

function main() {
  let handler = null;
  let settings = null;
  let keys = [];
  let issuer = '';

  const server = http.createServer((req, res) => {
    const prefix = settings?.mountPath ?? '';
    if (!handler || !(req.url === prefix || req.url.startsWith(`${prefix}/`))) {
      res.writeHead(404, { 'content-type': 'text/plain' }).end('not found\n');
      return;
    }
    // The provider answers below the issuer's path: it sees the path without it, and learns
    // the prefix from the original one when it writes its own addresses.
    req.originalUrl = req.url;
    req.url = req.url.slice(prefix.length) || '/';
    handler(req, res);
  });

  const start = () => {
    issuer = `http://127.0.0.1:${server.address().port}${settings.mountPath}`;
    const provider = providerFor(issuer, settings, keys);
    provider.on('server_error', (ctx, error) => console.error('provider error:', error));
    provider.on('authorization_code.saved', (code) => console.log(`auth_time ${code.authTime}`));
    // Why a token request was refused (a client that failed to authenticate, say).
    provider.on('grant.error', (ctx, error) => console.error('grant refused:', error.message, error.error_description ?? ''));
    handler = provider.callback();
  };

  server.listen(0, '127.0.0.1', () => {
    console.log(`port ${server.address().port}`);
  });

  const commands = readline.createInterface({ input: process.stdin });
  commands.on('line', (line) => {
    if (!line.trim()) {
      return;
    }
    const command = JSON.parse(line);
    if (command.start) {
      settings = command.start;
      keys = newSigningKeys();
      start();
      console.log('ready');
    } else if (command.rotate) {
      keys = [...newSigningKeys(), ...keys];
      start();
      console.log(`rotated ${keys.slice(0, kSigningAlgs.length).map((key) => key.kid).join(',')}`);
    }
  });
  commands.on('close', () => server.close(() => process.exit(0)));
}

main();
