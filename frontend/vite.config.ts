import { readdirSync, readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vitest/config";
import { cutInterfaceFace, interfaceFamily } from "./build/interfaceFont";

const root = dirname(fileURLToPath(import.meta.url));
const fontPackage = resolve(root, "node_modules/pretendard");

// The interface font travels with the page, together with its licence and a short notice. It
// comes as the font's own published subsets, each with its character range: the web view fetches
// and unpacks only the subsets holding characters a page shows, where the whole font (2 MB, Latin
// and Korean) was unpacked before the page's first text could be laid out. Latin text and the
// pages' own texts come first from a face cut from the font at build time (see
// build/interfaceFont.ts), so that the first screen is laid out from that one file.
const fontSubsets = "dist/web/variable/woff2-dynamic-subset";
const fontStyleModule = "virtual:brisel-font.css";
// The client page asks for the faces its first script can show while its head is read, so that
// the first layout finds them in: the interface face, which holds printable ASCII and every other
// character in the pages' texts, and a subset only for a character it lacks; Korean is left out
// (a Korean page fetches its subsets when it lays its text out, as a project's name in another
// script does).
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
  weight: string;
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
      weight,
      rule: `@font-face{font-family:"Pretendard Variable";font-style:normal;font-display:swap;font-weight:${weight};src:url("/fonts/${file}") format("woff2-variations");unicode-range:${range.trim()}}`,
    });
  }
  if (subsets.length === 0) throw new Error("the font package lists no subsets");
  return subsets;
}

// The interface face's characters: printable ASCII, the Latin-1 letters and signs, and every other
// character (Korean aside) of the pages' own sources, each where the font has it.
const interfaceFace = "fonts/BriselInterface.woff2";
function interfaceCharacters(subsets: FontSubset[]): number[] {
  const wanted = new Set<number>();
  for (let cp = 0x20; cp <= 0x7e; cp++) wanted.add(cp);
  for (let cp = 0xa0; cp <= 0xff; cp++) wanted.add(cp);
  const sources = resolve(root, "src");
  for (const file of readdirSync(sources, { recursive: true, encoding: "utf8" })) {
    if (!/\.(ts|tsx|css)$/.test(file) || /\.test\.tsx?$|testing\.tsx$/.test(file)) continue;
    for (const character of readFileSync(resolve(sources, file), "utf8")) {
      const cp = character.codePointAt(0) ?? 0;
      if (cp > 0x7e && !within(cp, korean)) wanted.add(cp);
    }
  }
  return [...wanted].filter((cp) => subsets.some((s) => within(cp, s.ranges))).sort((a, b) => a - b);
}

// Code points as a unicode-range value: runs of neighbours joined.
function unicodeRange(codePoints: number[]): string {
  const hex = (cp: number) => cp.toString(16);
  const runs: string[] = [];
  for (let i = 0; i < codePoints.length;) {
    let j = i;
    while (j + 1 < codePoints.length && codePoints[j + 1] === codePoints[j] + 1) j++;
    runs.push(j > i ? `U+${hex(codePoints[i])}-${hex(codePoints[j])}` : `U+${hex(codePoints[i])}`);
    i = j + 1;
  }
  return runs.join(",");
}

function pretendardFont(): Plugin {
  const subsets = readFontSubsets();
  const faceCharacters = interfaceCharacters(subsets);
  const inFace = new Set(faceCharacters);
  const faceRule = `@font-face{font-family:"${interfaceFamily}";font-style:normal;font-display:swap;font-weight:${subsets[0].weight};src:url("/${interfaceFace}") format("woff2-variations");unicode-range:${unicodeRange(faceCharacters)}}`;
  return {
    name: "brisel-pretendard-font",
    resolveId(id) {
      return id === fontStyleModule ? `\0${fontStyleModule}` : undefined;
    },
    load(id) {
      return id === `\0${fontStyleModule}` ? [faceRule, ...subsets.map((s) => s.rule)].join("\n") : undefined;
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
      const face = cutInterfaceFace(resolve(fontPackage, "dist/public/variable/PretendardVariable.ttf"), faceCharacters);
      this.emitFile({ type: "asset", fileName: interfaceFace, source: face });
      const notice = [
        "# Pretendard Variable",
        "",
        `- Version: ${version}`,
        `- Files: PretendardVariable.subset.*.woff2, the font's ${subsets.length} published subsets (weights 45 to 920, Latin and Korean)`,
        `- Size: ${bytes} bytes`,
        `- File: BriselInterface.woff2 (${face.length} bytes), a Modified Version of the same font under the same licence: its ${faceCharacters.length} characters of Latin text and of the pages' own texts, cut from PretendardVariable.ttf with HarfBuzz's subsetter, named "${interfaceFamily}" as the licence reserves the original's name`,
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
        // The interface face first; a subset only for what the face lacks.
        const needed = [
          ...([...shown].some((cp) => inFace.has(cp)) ? [`/${interfaceFace}`] : []),
          ...subsets.filter((s) => [...shown].some((cp) => !inFace.has(cp) && within(cp, s.ranges))).map((s) => `/fonts/${s.file}`),
        ];
        return needed.map((href) => ({
          tag: "link",
          attrs: { rel: "preload", href, as: "font", type: "font/woff2", crossorigin: true },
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
  test: { environment: "jsdom", include: ["src/**/*.test.ts", "src/**/*.test.tsx", "build/**/*.test.ts"] },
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
