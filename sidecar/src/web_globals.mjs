// Web globals that Node.js 20 has and Node.js 18 (the nodejs of Debian 12 and Ubuntu 24.04) keeps
// behind a flag, put in place before any other module of the program runs. The MCP SDK's HTTP
// server transport names its stream ids with the global crypto.randomUUID().
import { webcrypto } from 'node:crypto';

globalThis.crypto ??= webcrypto;
