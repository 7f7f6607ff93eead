import { existsSync, readFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, resolve, sep } from "node:path";
import type { TestProject } from "vitest/node";

// Serves the production build on loopback the way the agent serves its embedded copy: exact
// paths, the document for "/", and a content security policy on the document. The policy here is
// stricter than the agent's (no inline style at all), so any inline script or style shows up as a
// violation in the tests.
export const CONTENT_SECURITY_POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' https: data:; connect-src 'self'";

const CONTENT_TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
};

const distDir = resolve(import.meta.dirname, "../../dist");

declare module "vitest" {
  export interface ProvidedContext {
    pageUrl: string;
  }
}

function fileFor(urlPath: string): string | undefined {
  const relative = urlPath === "/" ? "index.html" : decodeURIComponent(urlPath).replace(/^\/+/, "");
  const file = normalize(join(distDir, relative));
  if (!file.startsWith(distDir + sep) || !existsSync(file)) {
    return undefined;
  }
  return file;
}

export default async function serveBuild(project: TestProject) {
  if (!existsSync(join(distDir, "index.html"))) {
    throw new Error(`No production build in ${distDir}: run "npm run build" first`);
  }
  const server: Server = createServer((request, response) => {
    const path = new URL(request.url ?? "/", "http://127.0.0.1").pathname;
    const file = fileFor(path);
    if (file === undefined) {
      response.writeHead(404).end();
      return;
    }
    const headers: Record<string, string> = {
      "Content-Type": CONTENT_TYPES[extname(file)] ?? "application/octet-stream",
    };
    if (file.endsWith(".html")) {
      headers["Content-Security-Policy"] = CONTENT_SECURITY_POLICY;
    }
    response.writeHead(200, headers).end(readFileSync(file));
  });
  await new Promise<void>((listening) => server.listen(0, "127.0.0.1", listening));
  const { port } = server.address() as AddressInfo;
  project.provide("pageUrl", `http://127.0.0.1:${port}/`);
  return () => new Promise<void>((closed) => server.close(() => closed()));
}
