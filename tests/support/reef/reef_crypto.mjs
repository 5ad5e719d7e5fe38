// Reef envelopes and signatures written from the published parts alone (@noble/curves,
// @noble/hashes, @noble/ciphers), as an independent check of the program's own.
import { ed25519, x25519 } from '@noble/curves/ed25519.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { gcm } from '@noble/ciphers/aes.js';
import { randomBytes } from 'node:crypto';

const enc = new TextEncoder();
const dec = new TextDecoder();

export const b64 = (bytes) => Buffer.from(bytes).toString('base64');
export const b64url = (bytes) => Buffer.from(bytes).toString('base64url');
export const fromB64 = (text) => new Uint8Array(Buffer.from(text, 'base64'));
export const fromB64url = (text) => new Uint8Array(Buffer.from(text, 'base64url'));
export const hex = (bytes) => Buffer.from(bytes).toString('hex');
export const sha256Hex = (text) => hex(sha256(enc.encode(text)));

// Members sorted by the bytes of their keys; no white space.
export function canonical(value) {
  if (Array.isArray(value)) return '[' + value.map(canonical).join(',') + ']';
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    return '{' + keys.map((k) => JSON.stringify(k) + ':' + canonical(value[k])).join(',') + '}';
  }
  return JSON.stringify(value);
}

export function keysOf(seedB64url, xsecretB64url) {
  const seed = seedB64url ? fromB64url(seedB64url) : randomBytes(32);
  const xsecret = xsecretB64url ? fromB64url(xsecretB64url) : randomBytes(32);
  return { seed, xsecret, ed: b64url(ed25519.getPublicKey(seed)), x: b64url(x25519.getPublicKey(xsecret)) };
}

export function safetyNumber(ed, x) {
  return sha256Hex(canonical({ ed25519: ed, x25519: x })).match(/.{4}/g).join(' ');
}

export function verifyRequest(edPub, method, path, body, ts, sig) {
  const signed = canonical({ bodySha256: sha256Hex(body), method, path, ts: Number(ts) });
  try {
    return ed25519.verify(fromB64url(sig), enc.encode(signed), fromB64url(edPub));
  } catch {
    return false;
  }
}

export function verifyDetached(edPub, object, sigB64) {
  try {
    return ed25519.verify(fromB64(sigB64), enc.encode(canonical(object)), fromB64url(edPub));
  } catch {
    return false;
  }
}

const aesKey = (secret, pub) => hkdf(sha256, x25519.getSharedSecret(secret, pub), undefined, enc.encode('reef-v1'), 32);

let lastMs = 0;
export function mailId() {
  const alphabet = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
  let value = BigInt(Math.max(Date.now(), ++lastMs));
  lastMs = Number(value);
  for (const b of randomBytes(10)) value = (value << 8n) | BigInt(b);
  let out = '';
  for (let i = 0; i < 26; i++) {
    out = alphabet[Number(value & 31n)] + out;
    value >>= 5n;
  }
  return out;
}

// An envelope from `sender` ({seed, handle, epoch}) to the recipient's key id and X25519 key.
export function seal(sender, toKeyId, toX, inner, ts) {
  const eph = randomBytes(32);
  const nonce = randomBytes(12);
  const ct = gcm(aesKey(eph, fromB64url(toX)), nonce).encrypt(enc.encode(canonical(inner)));
  const env = { v: 1, id: mailId(), from: `${sender.handle}#${sender.epoch}`, to: toKeyId, ts,
                epk: b64(x25519.getPublicKey(eph)), n: b64(nonce), ct: b64(ct) };
  env.sig = b64(ed25519.sign(enc.encode(canonical(env)), sender.seed));
  return env;
}

// The inner message of an envelope to the holder of `xsecret`, checked against `fromEd`.
export function open(envelope, fromEd, xsecret) {
  const { sig, ...rest } = envelope;
  const signed = ed25519.verify(fromB64(sig), enc.encode(canonical(rest)), fromB64url(fromEd));
  if (!signed) return { error: 'bad_signature' };
  try {
    const plain = gcm(aesKey(xsecret, fromB64(envelope.epk)), fromB64(envelope.n)).decrypt(fromB64(envelope.ct));
    return { inner: JSON.parse(dec.decode(plain)), canonical: dec.decode(plain) === canonical(JSON.parse(dec.decode(plain))) };
  } catch (e) {
    return { error: 'decrypt: ' + e.message };
  }
}
