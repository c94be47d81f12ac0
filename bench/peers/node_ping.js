// Node.js peers for bench/peers/ping.sh: the same 64-byte text reply as GET /ping,
// from node's own http (HTTP/1.1) and http2 (cleartext, prior knowledge)
// servers, with one cluster worker per server worker.
//   node bench/peers/node_ping.js <http1|h2c> <port> <workers> <body>
'use strict';
const cluster = require('node:cluster');
const http = require('node:http');
const http2 = require('node:http2');

const [mode, portText, workersText, body] = process.argv.slice(2);
if (!['http1', 'h2c'].includes(mode) || !portText || !workersText || body === undefined) {
  console.error('usage: node node_ping.js <http1|h2c> <port> <workers> <body>');
  process.exit(2);
}
const port = Number(portText);
const workers = Math.max(1, Number(workersText));
const payload = Buffer.from(body);

if (cluster.isPrimary) {
  for (let i = 0; i < workers; i++) cluster.fork();
  cluster.on('exit', (worker, code) => {
    console.error(`worker ${worker.process.pid} ended with ${code}`);
    process.exit(1);
  });
  process.on('SIGTERM', () => {
    for (const id in cluster.workers) cluster.workers[id].kill();
    process.exit(0);
  });
} else if (mode === 'http1') {
  const server = http.createServer((req, res) => {
    if (req.method === 'GET' && req.url === '/ping') {
      res.writeHead(200, {'content-type': 'text/plain; charset=utf-8', 'content-length': payload.length});
      res.end(payload);
    } else {
      res.writeHead(404, {'content-length': 0});
      res.end();
    }
  });
  server.keepAliveTimeout = 60000;
  server.listen(port, '127.0.0.1');
} else {
  const server = http2.createServer({peerMaxConcurrentStreams: 1000});
  server.on('stream', (stream, headers) => {
    if (headers[':method'] === 'GET' && headers[':path'] === '/ping') {
      stream.respond({':status': 200, 'content-type': 'text/plain; charset=utf-8', 'content-length': payload.length});
      stream.end(payload);
    } else {
      stream.respond({':status': 404});
      stream.end();
    }
  });
  server.listen(port, '127.0.0.1');
}
