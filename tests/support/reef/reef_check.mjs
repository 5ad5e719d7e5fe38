// One request on stdin, its answers on stdout: seals, opens and safety numbers made by the
// independent code for the program's tests.
import { keysOf, seal, open, safetyNumber, canonical } from './reef_crypto.mjs';

const chunks = [];
for await (const c of process.stdin) chunks.push(c);
const req = JSON.parse(Buffer.concat(chunks).toString());
const out = {};
if (req.keys) out.keys = req.keys.map((k) => { const ks = keysOf(k.seed, k.x); return { ed: ks.ed, x: ks.x }; });
if (req.safety) out.safety = req.safety.map((p) => safetyNumber(p.ed, p.x));
if (req.canonical) out.canonical = req.canonical.map(canonical);
if (req.open) out.open = req.open.map((o) => open(o.envelope, o.fromEd, keysOf(undefined, o.x).xsecret));
if (req.seal)
  out.seal = req.seal.map((s) => {
    const sender = { ...keysOf(s.seed, s.x), handle: s.handle, epoch: s.epoch };
    return seal(sender, s.to, s.toX, s.inner, s.ts);
  });
process.stdout.write(JSON.stringify(out));
