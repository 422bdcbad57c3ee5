// Runs the npm proxy as a comparison peer: HTTP proxying and CONNECT on HOST:PORT, every request
// carried through the upstream given as socks5://[user:pass@]host:port.
'use strict';
const ProxyChain = require('proxy-chain');

const [host, port, upstream] = process.argv.slice(2);
if (!host || !port || !upstream) {
  console.error('usage: node proxy_chain_peer.js HOST PORT socks5://[user:pass@]host:port');
  process.exit(2);
}
const server = new ProxyChain.Server({
  host,
  port: Number(port),
  verbose: false,
  prepareRequestFunction: () => ({ upstreamProxyUrl: upstream }),
});
server.listen(() => console.log(`listening on ${host}:${port}`));
for (const sig of ['SIGTERM', 'SIGINT']) {
  process.on(sig, () => server.close(true, () => process.exit(0)));
}
