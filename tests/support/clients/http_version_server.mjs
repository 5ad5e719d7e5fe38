// An HTTPS server that offers HTTP/2 and HTTP/1.1 in the TLS handshake and answers every
// request with status 500 and the protocol the client took ("HTTP/2.0" or "HTTP/1.1"), for
// the tests of clients that must speak HTTP/1.1 only.
//   node http_version_server.mjs CERT_PEM_FILE KEY_PEM_FILE HOST
// Serves on 127.0.0.1 (port 0) and prints "QV_LISTENING {port}" on standard output.
import fs from "node:fs";
import http2 from "node:http2";

const [certFile, keyFile] = process.argv.slice(2);
const server = http2.createSecureServer(
  { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile), allowHTTP1: true },
  (req, res) => {
    req.resume();
    req.on("end", () => {
      res.writeHead(500, { "content-type": "text/plain" });
      res.end(`HTTP/${req.httpVersion}`);
    });
  },
);
server.listen(0, "127.0.0.1", () => process.stdout.write(`QV_LISTENING ${server.address().port}\n`));
