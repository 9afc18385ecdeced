import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vitest/config";

const root = dirname(fileURLToPath(import.meta.url));
const fontPackage = resolve(root, "node_modules/pretendard");

// The interface font travels with the page, together with its licence and a short notice.
function pretendardFont(): Plugin {
  return {
    name: "brisel-pretendard-font",
    apply: "build",
    generateBundle() {
      const font = readFileSync(resolve(fontPackage, "dist/web/variable/woff2/PretendardVariable.woff2"));
      const licence = readFileSync(resolve(fontPackage, "dist/LICENSE.txt"));
      const version = JSON.parse(readFileSync(resolve(fontPackage, "package.json"), "utf8")).version as string;
      const sha256 = createHash("sha256").update(font).digest("hex");
      const notice = [
        "# Pretendard Variable",
        "",
        `- Version: ${version}`,
        "- File: PretendardVariable.woff2 (weights 100 to 900, Latin and Korean)",
        `- Size: ${font.length} bytes`,
        `- SHA-256: ${sha256}`,
        "- Licence: SIL Open Font License 1.1, see OFL.txt beside this file",
        "",
      ].join("\n");
      this.emitFile({ type: "asset", fileName: "fonts/PretendardVariable.woff2", source: font });
      this.emitFile({ type: "asset", fileName: "fonts/OFL.txt", source: licence });
      this.emitFile({ type: "asset", fileName: "fonts/README.md", source: notice });
    },
    // The client page asks for the font while its head is read: otherwise the style sheet asks
    // only once the script has run and laid out text, and the library's first frame shows the
    // fallback font, then is laid out again when the font is in. Fonts are fetched in CORS mode,
    // hence "crossorigin", so that the style sheet's request takes the preloaded response.
    transformIndexHtml: {
      order: "post",
      handler(_html, context) {
        if (!context.path.endsWith("/index.html")) return;
        return [
          {
            tag: "link",
            attrs: { rel: "preload", href: "/fonts/PretendardVariable.woff2", as: "font", type: "font/woff2", crossorigin: true },
            injectTo: "head",
          },
        ];
      },
    },
  };
}

export default defineConfig({
  plugins: [react(), pretendardFont()],
  // The product's public web origin of Quick Handoff share links, a setting of the build.
  define: { __BRISEL_PUBLIC_WEB_ORIGIN__: JSON.stringify(process.env.BRISEL_PUBLIC_WEB_ORIGIN ?? "https://brisel.invalid") },
  test: { environment: "jsdom", include: ["src/**/*.test.ts", "src/**/*.test.tsx"] },
  base: "/",
  build: {
    outDir: process.env.BRISEL_FRONTEND_OUT ?? "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: true,
    sourcemap: false,
    target: "es2022",
    rollupOptions: {
      // The page-side framework interface is an entry of its own: one shared module that every
      // page imports, keeping its export names.
      input: {
        client: resolve(root, "index.html"),
        launcher: resolve(root, "launcher.html"),
        window: resolve(root, "src/window/index.ts"),
      },
      preserveEntrySignatures: "exports-only",
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
});
