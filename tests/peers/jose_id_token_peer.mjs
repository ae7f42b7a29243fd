// Identity tokens minted and checked by jose: each case's claims signed with RS256 (or the
// case's algorithm, or by a key outside the key set), then jose's jwtVerify verdict under the
// rules the sign-in applies (issuer, audience, RS256, two minutes of clock tolerance, exp, iat
// and sub required), so the tests can compare our verifier's verdict with it.
//   node jose_id_token_peer.mjs <input.json>
// Input: {"issuer", "audience", "cases": [{"name", "claims", "alg"?, "foreignKey"?}]};
// claims "exp" and "iat" are offsets in seconds from now. Output: {"jwks", "results": [{"name", "token", "ok"}]}.
import { readFileSync } from 'node:fs';
import { SignJWT, jwtVerify, createLocalJWKSet, generateKeyPair, exportJWK } from 'jose';

const { issuer, audience, cases } = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const own = await generateKeyPair('RS256', { extractable: true });
const foreign = await generateKeyPair('RS256', { extractable: true });
const ownRs384 = await generateKeyPair('RS384', { extractable: true });
const jwks = { keys: [{ ...(await exportJWK(own.publicKey)), kid: 'own', alg: 'RS256' }] };
const keySet = createLocalJWKSet(jwks);
const now = Math.floor(Date.now() / 1000);
const results = [];
for (const c of cases) {
  const claims = { ...c.claims };
  for (const key of ['exp', 'iat']) if (typeof claims[key] === 'number') claims[key] = now + claims[key];
  const alg = c.alg ?? 'RS256';
  const signer = c.foreignKey ? foreign.privateKey : alg === 'RS384' ? ownRs384.privateKey : own.privateKey;
  const token = await new SignJWT(claims).setProtectedHeader({ alg, kid: 'own' }).sign(signer);
  let ok = true;
  try {
    await jwtVerify(token, keySet, {
      issuer, audience, algorithms: ['RS256'], clockTolerance: 120, requiredClaims: ['exp', 'iat', 'sub'],
    });
  } catch {
    ok = false;
  }
  results.push({ name: c.name, token, ok });
}
process.stdout.write(JSON.stringify({ jwks, results }));
