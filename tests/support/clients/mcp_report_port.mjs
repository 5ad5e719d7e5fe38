// Preloaded into a Node server (node --import) so a test can bind port 0: prints
// "QV_LISTENING {port}" on standard error once the first server listens.
import net from "node:net";

const listen = net.Server.prototype.listen;
let told = false;
net.Server.prototype.listen = function (...args) {
  this.once("listening", () => {
    const address = this.address();
    if (!told && address && typeof address === "object") {
      told = true;
      process.stderr.write(`QV_LISTENING ${address.port}\n`);
    }
  });
  return listen.apply(this, args);
};
