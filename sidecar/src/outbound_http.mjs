// Outbound HTTP of this program (HTTP and SSE upstreams, the embedding service). Requests go
// through the proxy that HTTPS_PROXY / HTTP_PROXY name, except for the hosts of NO_PROXY (lower-
// case names too), and TLS trusts Node's CA store, which NODE_EXTRA_CA_CERTS extends. Test
// builds can add a CA and send chosen host names to loopback ports (see useTestNetwork).

import { readFileSync } from 'node:fs';
import tls from 'node:tls';
import { EnvHttpProxyAgent, buildConnector, fetch as undiciFetch } from 'undici';

let dispatcher = null;

// Plain-HTTP targets go to an HTTP proxy as absolute-form requests, as curl and browsers send
// them (many proxies allow CONNECT to port 443 only); HTTPS targets are tunnelled with CONNECT.
function proxyAgent(options = {}) {
  return new EnvHttpProxyAgent({ proxyTunnel: false, ...options });
}

// The CA store with one more certificate: Node's roots and NODE_EXTRA_CA_CERTS as at start-up
// (naming a CA list replaces the default one, so both are listed again).
function caStoreWith(extraCa) {
  const store = [...tls.rootCertificates];
  const nodeExtra = process.env.NODE_EXTRA_CA_CERTS;
  if (nodeExtra) {
    try {
      store.push(readFileSync(nodeExtra, 'utf8'));
    } catch {
      // Node warned about it at start-up and went on without it; so do we.
    }
  }
  store.push(extraCa);
  return store;
}

// For tests only: trust extraCa (PEM text) as well, and connect host names for which
// loopbackPort(hostname) gives a port to 127.0.0.1 on that port (TLS still checks the name).
export function useTestNetwork({ extraCa, loopbackPort }) {
  const tlsOptions = extraCa === null ? {} : { ca: caStoreWith(extraCa) };
  const connectDirect = buildConnector(tlsOptions);
  const connect = (options, callback) => {
    const port = loopbackPort(options.hostname);
    if (port === null) return connectDirect(options, callback);
    return connectDirect({ ...options, hostname: '127.0.0.1', port: String(port), servername: options.servername || options.hostname }, callback);
  };
  dispatcher = proxyAgent({ connect, proxyTls: tlsOptions, requestTls: tlsOptions });
}

export function outboundFetch(url, init = {}) {
  dispatcher ??= proxyAgent();
  return undiciFetch(url, { ...init, dispatcher });
}
