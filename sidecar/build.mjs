// Bundles the program into one self-contained ES module (no node_modules at run time).
//   node build.mjs [--outfile PATH] [--test-hooks]
import { build } from 'esbuild';
import { parseArgs } from 'node:util';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const { values } = parseArgs({
  options: {
    outfile: { type: 'string', default: `${here}dist/index.mjs` },
    'test-hooks': { type: 'boolean', default: false },
  },
});

await build({
  absWorkingDir: here,
  entryPoints: ['src/main.mjs'],
  outfile: values.outfile,
  bundle: true,
  platform: 'node',
  format: 'esm',
  target: 'node18',
  minifySyntax: true,
  legalComments: 'eof',
  define: { NUVARI_TEST_HOOKS: values['test-hooks'] ? 'true' : 'false' },
  // Some bundled dependencies are CommonJS and call require() for Node's own modules.
  banner: { js: "import { createRequire as __nuvariCreateRequire } from 'node:module'; const require = __nuvariCreateRequire(import.meta.url);" },
  logLevel: 'warning',
});
