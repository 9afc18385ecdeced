import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vitest/config";

const root = dirname(fileURLToPath(import.meta.url));
const fontPackage = resolve(root, "node_modules/pretendard");

// The interface font travels with the page, together with its licence and a short notice. It
// comes as the font's own published subsets, each with its character range: the web view fetches
// and unpacks only the subsets holding characters a page shows, where the whole font (2 MB, Latin
// and Korean) was unpacked before the page's first text could be laid out.
const fontSubsets = "dist/web/variable/woff2-dynamic-subset";
const fontStyleModule = "virtual:brisel-font.css";
// The client page asks for the subsets its first script can show while its head is read, so that
// the first layout finds them in: those holding printable ASCII and every other character in that
// script's texts, Korean left out (a Korean page fetches its subsets when it lays its text out, as
// a project's name in another script does).
const korean: [number, number][] = [
  [0x1100, 0x11ff],
  [0x3000, 0x9fff],
  [0xa960, 0xa97f],
  [0xac00, 0xd7ff],
  [0xf900, 0xfaff],
  [0xff00, 0xffef],
];
const within = (cp: number, ranges: [number, number][]) => ranges.some(([low, high]) => low <= cp && cp <= high);

interface FontSubset {
  file: string;
  ranges: [number, number][];
  rule: string;
}

function readFontSubsets(): FontSubset[] {
  const css = readFileSync(resolve(fontPackage, "dist/web/variable/pretendardvariable-dynamic-subset.css"), "utf8");
  const subsets: FontSubset[] = [];
  for (const match of css.matchAll(/@font-face\s*{([^}]*)}/g)) {
    const body = match[1];
    const file = /url\(\.\/woff2-dynamic-subset\/([^)]+\.woff2)\)/.exec(body)?.[1];
    const range = /unicode-range:\s*([^;]+);/.exec(body)?.[1];
    const weight = /font-weight:\s*([^;]+);/.exec(body)?.[1];
    if (!file || !range || !weight) throw new Error(`an unreadable font subset rule: ${body}`);
    const ranges = range.split(",").map((part): [number, number] => {
      const [low, high] = part.trim().replace(/^U\+/i, "").split("-");
      return [parseInt(low, 16), parseInt(high ?? low, 16)];
    });
    subsets.push({
      file,
      ranges,
      rule: `@font-face{font-family:"Pretendard Variable";font-style:normal;font-display:swap;font-weight:${weight};src:url("/fonts/${file}") format("woff2-variations");unicode-range:${range.trim()}}`,
    });
  }
  if (subsets.length === 0) throw new Error("the font package lists no subsets");
  return subsets;
}

function pretendardFont(): Plugin {
  const subsets = readFontSubsets();
  return {
    name: "brisel-pretendard-font",
    resolveId(id) {
      return id === fontStyleModule ? `\0${fontStyleModule}` : undefined;
    },
    load(id) {
      return id === `\0${fontStyleModule}` ? subsets.map((s) => s.rule).join("\n") : undefined;
    },
    generateBundle() {
      const licence = readFileSync(resolve(fontPackage, "dist/LICENSE.txt"));
      const version = JSON.parse(readFileSync(resolve(fontPackage, "package.json"), "utf8")).version as string;
      let bytes = 0;
      for (const subset of subsets) {
        const font = readFileSync(resolve(fontPackage, fontSubsets, subset.file));
        bytes += font.length;
        this.emitFile({ type: "asset", fileName: `fonts/${subset.file}`, source: font });
      }
      const notice = [
        "# Pretendard Variable",
        "",
        `- Version: ${version}`,
        `- Files: PretendardVariable.subset.*.woff2, the font's ${subsets.length} published subsets (weights 45 to 920, Latin and Korean)`,
        `- Size: ${bytes} bytes`,
        "- Licence: SIL Open Font License 1.1, see OFL.txt beside this file",
        "",
      ].join("\n");
      this.emitFile({ type: "asset", fileName: "fonts/OFL.txt", source: licence });
      this.emitFile({ type: "asset", fileName: "fonts/README.md", source: notice });
    },
    // Fonts are fetched in CORS mode, hence "crossorigin", so that the style sheet's request takes
    // the preloaded response.
    transformIndexHtml: {
      order: "post",
      handler(_html, context) {
        if (!context.path.endsWith("/index.html") || !context.chunk || !context.bundle) return;
        // Printable ASCII, then every other character of the first script but Korean.
        const shown = new Set<number>(Array.from({ length: 0x7e - 0x20 + 1 }, (_, i) => 0x20 + i));
        const seen = new Set<string>();
        const read = (name: string) => {
          const chunk = context.bundle?.[name];
          if (seen.has(name) || !chunk || chunk.type !== "chunk") return;
          seen.add(name);
          for (const character of chunk.code) {
            const cp = character.codePointAt(0) ?? 0;
            if (cp > 0x7e && !within(cp, korean)) shown.add(cp);
          }
          chunk.imports.forEach(read);
        };
        read(context.chunk.fileName);
        const needed = subsets.filter((s) => [...shown].some((cp) => within(cp, s.ranges)));
        return needed.map((s) => ({
          tag: "link",
          attrs: { rel: "preload", href: `/fonts/${s.file}`, as: "font", type: "font/woff2", crossorigin: true },
          injectTo: "head" as const,
        }));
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
        // The font's style sheet, shared by both pages, is named for what it holds.
        assetFileNames: (asset) => (asset.name?.includes("brisel-font") ? "assets/font-[hash][extname]" : "assets/[name]-[hash][extname]"),
      },
    },
  },
});
