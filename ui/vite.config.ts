import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The launcher embeds every file of the output folder: the entry module, the chunks that it and the
// pages load when they need them, one style sheet and the images (none inlined). The entry holds
// only what sends the first commands; the first screen's frame and each page come as chunks.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  build: {
    target: "safari16.4",
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    // The chunks that a loaded chunk imports are fetched alongside it, not after it.
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        hashCharacters: "hex",
        entryFileNames: "assets/[name]-[hash:8].js",
        chunkFileNames: "assets/[name]-[hash:8].js",
        // The single style sheet carries the entry's name, as the module does.
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith(".css"))
            ? "assets/index-[hash:8][extname]"
            : "assets/[name]-[hash:8][extname]",
      },
    },
  },
});
