// A real OpenID Connect provider (oidc-provider) standing in for the ChatGPT account service
// on 127.0.0.1: the landed paths (authorize, token, key set, discovery, revocation), the six
// scopes, a resource indicator for the model API, a public native client with PKCE, refresh
// token rotation and revocation. The learner "user-1" signs in without a form.
//
// The account service registers an installation's client inside the authorization request
// (the bootstrap client id) and hands the minted id back on the redirect; oidc-provider does
// neither, so a small front does it: it rewrites the bootstrap id to the one native client
// and appends that id to the redirect.
//   node oidc_peer.mjs <input.json>     (input: {"apiBase": "http://127.0.0.1:<port>/v1"} or {})
// Prints one line {"issuer": "http://127.0.0.1:<port>"} and serves until standard input closes.
import { readFileSync } from 'node:fs';
import Provider from 'oidc-provider';
import { generateKeyPair, exportJWK } from 'jose';

// Standard output carries the one line the test reads; the provider's own notes go to stderr.
for (const name of ['log', 'info', 'warn', 'error', 'debug']) {
  console[name] = (...parts) => process.stderr.write(parts.join(' ') + '\n');
}
const input = process.argv[2] ? JSON.parse(readFileSync(process.argv[2], 'utf8')) : {};
const kMintedClient = 'client-minted';
// The model API's access token carries the whole grant, as the account service's does: its
// token answers name all six scopes.
const kResourceScopes = 'openid profile email offline_access resource.invoke chatgpt.tokens.use.direct';
const { privateKey } = await generateKeyPair('RS256', { extractable: true });
const signing = { ...(await exportJWK(privateKey)), kid: 'peer-key', alg: 'RS256', use: 'sig' };

// The port is known only once the server listens; the issuer must be known before.
import { createServer } from 'node:net';
const port = await new Promise((resolve) => {
  const probe = createServer();
  probe.listen(0, '127.0.0.1', () => { const p = probe.address().port; probe.close(() => resolve(p)); });
});
const issuer = `http://127.0.0.1:${port}`;
const apiBase = input.apiBase ?? `${issuer}/v1`;

const provider = new Provider(issuer, {
  clients: [{
    client_id: kMintedClient,
    application_type: 'native',
    token_endpoint_auth_method: 'none',
    redirect_uris: ['http://127.0.0.1/auth/callback'],
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
  }],
  jwks: { keys: [signing] },
  routes: {
    authorization: '/api/accounts/authorize',
    token: '/api/accounts/oauth/token',
    jwks: '/.well-known/jwks.json',
    revocation: '/oauth/revoke',
  },
  scopes: ['openid', 'profile', 'email', 'offline_access', 'resource.invoke', 'chatgpt.tokens.use.direct'],
  claims: { openid: ['sub'], email: ['email'], profile: ['name'] },
  conformIdTokenClaims: false,
  findAccount: async (ctx, sub) => ({ accountId: sub, claims: async () => ({ sub, email: 'learner@example.com' }) }),
  features: {
    devInteractions: { enabled: false },
    revocation: { enabled: true },
    resourceIndicators: {
      enabled: true,
      defaultResource: () => apiBase,
      useGrantedResource: () => true,
      getResourceServerInfo: () => ({ scope: kResourceScopes, accessTokenFormat: 'opaque' }),
    },
  },
  pkce: { required: () => true },
  rotateRefreshToken: true,
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
});
provider.proxy = false;

provider.use(async (ctx, next) => {
  if (ctx.path === '/api/accounts/authorize') {
    const query = new URLSearchParams(ctx.querystring);
    if (query.get('client_id') === 'dynamic_agent_client') query.set('client_id', kMintedClient);
    query.delete('agent_name_hint');
    query.delete('ext_agent_host_id');
    query.delete('id_token_hint');
    query.delete('login_hint');
    query.set('prompt', 'consent');  // offline_access is granted only with a consent prompt
    ctx.querystring = query.toString();
  }
  if (ctx.path.startsWith('/interaction/')) {
    const details = await provider.interactionDetails(ctx.req, ctx.res);
    let result;
    if (details.prompt.name === 'login') {
      result = { login: { accountId: 'user-1' } };
    } else {
      // Every scope is granted at once: the learner's consent screen is not what is tested here.
      const grant = details.grantId
        ? await provider.Grant.find(details.grantId)
        : new provider.Grant({ accountId: details.session.accountId, clientId: details.params.client_id });
      grant.addOIDCScope(details.params.scope);
      grant.addResourceScope(apiBase, kResourceScopes);
      result = { consent: { grantId: await grant.save() } };
    }
    const to = await provider.interactionResult(ctx.req, ctx.res, result, { mergeWithLastSubmission: true });
    ctx.redirect(to);
    return;
  }
  await next();
  const location = ctx.response.get('location');
  if (location && location.startsWith('http://127.0.0.1') && location.includes('/auth/callback') && location.includes('code=')) {
    ctx.set('location', `${location}&client_id=${kMintedClient}`);
  }
});

provider.listen(port, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ issuer, apiBase }) + '\n');
});
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
