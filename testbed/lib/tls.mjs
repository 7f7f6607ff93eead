// A certificate authority and one server certificate, made fresh for every run with the openssl
// command-line tool. Nothing secret is kept between runs: the keys live in the run's data folder.
import { execFile } from 'node:child_process';
import { mkdir, readFile, writeFile, chmod } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

export const SERVER_NAMES = ['login.nuvari.test', '*.orgs.nuvari.test', 'api.nuvari.test', 'localhost'];
export const SERVER_ADDRESSES = ['127.0.0.1'];

async function openssl(args, cwd) {
  try {
    await run('openssl', args, { cwd });
  } catch (error) {
    throw new Error(`openssl ${args[0]} failed: ${error.stderr || error.message}`);
  }
}

// Makes ca.pem, server.pem and server.key in `dir` and returns their paths with the PEM texts.
export async function makeCertificates(dir) {
  await mkdir(dir, { recursive: true, mode: 0o700 });
  const file = (name) => path.join(dir, name);
  const subjectAltName = [
    ...SERVER_NAMES.map((name) => `DNS:${name}`),
    ...SERVER_ADDRESSES.map((address) => `IP:${address}`),
  ].join(',');
  await writeFile(file('server.ext'), [
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature,keyEncipherment',
    'extendedKeyUsage=serverAuth',
    `subjectAltName=${subjectAltName}`,
    '',
  ].join('\n'));

  await openssl(['ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out', 'ca.key'], dir);
  await openssl(['req', '-x509', '-new', '-key', 'ca.key', '-sha256', '-days', '2',
    '-subj', '/CN=Nuvari Testbed CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign', '-out', 'ca.pem'], dir);
  await openssl(['ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out', 'server.key'], dir);
  await openssl(['req', '-new', '-key', 'server.key', '-subj', '/CN=login.nuvari.test',
    '-out', 'server.csr'], dir);
  await openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key',
    '-CAcreateserial', '-sha256', '-days', '2', '-extfile', 'server.ext', '-out', 'server.pem'], dir);
  await Promise.all(['ca.key', 'server.key'].map((name) => chmod(file(name), 0o600)));

  const [ca, cert, key] = await Promise.all(
    ['ca.pem', 'server.pem', 'server.key'].map((name) => readFile(file(name), 'utf8')),
  );
  return { caFile: file('ca.pem'), certFile: file('server.pem'), keyFile: file('server.key'), ca, cert, key };
}
