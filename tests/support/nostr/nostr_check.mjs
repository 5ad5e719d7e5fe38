// nostr-tools as an independent check of the program's Nostr code. Reads one JSON object on
// standard input and writes one back:
//   in:  {"verify": [event], "npub": [pubkey hex], "sign": [{"key", "kind", "tags", "content", "created_at"}]}
//   out: {"verify": [{"valid", "id"}], "npub": [text], "sign": [event]}
// "id" is the id nostr-tools computes for the event's own fields.
import fs from 'node:fs';
import { finalizeEvent, getEventHash, verifyEvent } from 'nostr-tools/pure';
import { npubEncode } from 'nostr-tools/nip19';
import { hexToBytes } from 'nostr-tools/utils';

const input = JSON.parse(fs.readFileSync(0, 'utf8'));
const out = {
  verify: (input.verify || []).map((e) => ({ valid: verifyEvent({ ...e }), id: getEventHash(e) })),
  npub: (input.npub || []).map((hex) => npubEncode(hex)),
  sign: (input.sign || []).map((s) =>
    finalizeEvent({ kind: s.kind, tags: s.tags, content: s.content, created_at: s.created_at }, hexToBytes(s.key))),
};
process.stdout.write(JSON.stringify(out));
