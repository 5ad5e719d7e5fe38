// Asks LINE's own SDK whether each signature is the one LINE puts on the body.
// argv[2]: JSON {"secret": text, "cases": [{"body": text, "signature": text}]}
// prints {"valid": [bool, ...]}
import { validateSignature } from "@line/bot-sdk";

const input = JSON.parse(process.argv[2]);
const valid = input.cases.map((c) => validateSignature(Buffer.from(c.body, "utf8"), input.secret, c.signature));
process.stdout.write(JSON.stringify({ valid }) + "\n");
