// Happy Eyeballs (RFC 8305) for every outbound connection of this program: the upstream MCP
// servers, the embedding service and the proxy of HTTPS_PROXY / HTTP_PROXY. Node.js 20 tries a
// host's IPv6 and IPv4 addresses in turn by default; Node.js 18 (18.19, 18.20) connects to the
// first address only, so a host with an AAAA record is unreachable from a machine whose IPv6
// routing is broken. Undici's connectors (src/outbound_http.mjs) set no choice of their own and
// follow net's default, which this sets before any connection is made.
import net from 'node:net';

net.setDefaultAutoSelectFamily(true);
