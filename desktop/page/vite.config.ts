/// <reference types="vitest/config" />
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Plugin } from "vite";
import { createLogger, defineConfig } from "vite";
import preact from "@preact/preset-vite";

const require = createRequire(import.meta.url);
const fontPackage = "@expo-google-fonts/share-tech-mono";

// The page font and its licence come from an npm font package that ships the TrueType file; they
// are served under fixed root paths because the document preloads the font by that path.
const fontFiles: Record<string, string> = {
  "ShareTechMono-Regular.ttf": require.resolve(`${fontPackage}/400Regular/ShareTechMono_400Regular.ttf`),
  "ShareTechMono-OFL.txt": require.resolve(`${fontPackage}/LICENSE_FONT`),
};

function pageFont(): Plugin {
  return {
    name: "pelmor-page-font",
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const name = (req.url ?? "").split("?")[0].replace(/^\//, "");
        const file = fontFiles[name];
        if (!file) return next();
        res.setHeader("Content-Type", name.endsWith(".ttf") ? "font/ttf" : "text/plain; charset=utf-8");
        res.end(readFileSync(file));
      });
    },
    generateBundle() {
      for (const [fileName, file] of Object.entries(fontFiles)) {
        this.emitFile({ type: "asset", fileName, source: readFileSync(file) });
      }
    },
  };
}

// The font is served from the root by the plugin above, so the stylesheets' reference to it cannot
// resolve at build time; that is expected and not worth a warning on every build.
const logger = createLogger();
const warn = logger.warn.bind(logger);
logger.warn = (message, options) => {
  if (message.includes("/ShareTechMono-Regular.ttf") && message.includes("didn't resolve at build time")) return;
  warn(message, options);
};

export default defineConfig({
  customLogger: logger,
  plugins: [preact(), pageFont()],
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    modulePreload: false,
    rollupOptions: {
      output: {
        // The program embeds the page under these fixed names.
        entryFileNames: "assets/index-DqnvjUeO.js",
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith(".css"))
            ? "assets/index-CKc76uhD.css"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: "happy-dom",
    include: ["tests/**/*.test.ts", "tests/**/*.test.tsx"],
    setupFiles: ["tests/setup.ts"],
  },
});
