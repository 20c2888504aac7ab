import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The launcher embeds every file of the output folder, so the build must yield exactly one
// module, one style sheet and the images: no code splitting, no inlined assets.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  build: {
    target: "safari16.4",
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: false,
    reportCompressedSize: false,
    // One module by design; the whole page set is embedded in the launcher.
    chunkSizeWarningLimit: 1024,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        hashCharacters: "hex",
        entryFileNames: "assets/[name]-[hash:8].js",
        // The single style sheet carries the entry's name, as the module does.
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith(".css"))
            ? "assets/index-[hash:8][extname]"
            : "assets/[name]-[hash:8][extname]",
      },
    },
  },
});
