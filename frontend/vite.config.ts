import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The program embeds the output as fixed files: one script, one style sheet,
// the page and the logo. Names carry no hash, so the build's packing step can
// name its inputs.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index.js",
        chunkFileNames: "assets/index.js",
        assetFileNames: "assets/index[extname]",
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});
