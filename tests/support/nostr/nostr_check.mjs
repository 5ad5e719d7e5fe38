// nostr-tools as an independent check of the program's Nostr code. Reads one JSON object on
// standard input and writes one back:
//   in:  {"verify": [event], "npub": [pubkey hex], "sign": [{"key", "kind", "tags", "content", "created_at"}],
//         "encrypt": [{"key", "pubkey", "text"}], "decrypt": [{"key", "pubkey", "content"}]}
//   out: {"verify": [{"valid", "id"}], "npub": [text], "sign": [event], "encrypt": [content],
//         "decrypt": [text, or null when it cannot be decrypted]}
// "id" is the id nostr-tools computes for the event's own fields.
import fs from 'node:fs';
import { finalizeEvent, getEventHash, verifyEvent } from 'nostr-tools/pure';
import { npubEncode } from 'nostr-tools/nip19';
import * as nip04 from 'nostr-tools/nip04';
import { hexToBytes } from 'nostr-tools/utils';

const input = JSON.parse(fs.readFileSync(0, 'utf8'));
const out = {
  verify: (input.verify || []).map((e) => ({ valid: verifyEvent({ ...e }), id: getEventHash(e) })),
  npub: (input.npub || []).map((hex) => npubEncode(hex)),
  sign: (input.sign || []).map((s) =>
    finalizeEvent({ kind: s.kind, tags: s.tags, content: s.content, created_at: s.created_at }, hexToBytes(s.key))),
  encrypt: (input.encrypt || []).map((e) => nip04.encrypt(hexToBytes(e.key), e.pubkey, e.text)),
  decrypt: (input.decrypt || []).map((d) => {
    try { return nip04.decrypt(hexToBytes(d.key), d.pubkey, d.content); } catch { return null; }
  }),
};
process.stdout.write(JSON.stringify(out));
