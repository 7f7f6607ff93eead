import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// The build is embedded in the agent and served under a content security policy that forbids
// inline script and style: one module script and one stylesheet under /assets/, nothing inlined.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
});
