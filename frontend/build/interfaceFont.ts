// The interface font's own face for Latin text and the pages' texts: one file cut from the
// variable font at build time. Printable ASCII alone is spread over seven of the font's published
// subsets, and the pages' first screen needs fourteen of them, each mostly Korean glyphs and each
// unpacked on its own before the first layout; this face holds the same glyphs for those
// characters in one small file. Its licence reserves the font's name for the original, so the cut
// carries a name of its own.

import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const interfaceFamily = "Brisel Interface";
const postScriptName = "BriselInterface";

/** Cuts the given characters (each of which the font has) from a variable TrueType font, names
 * the cut as this product's face and returns it as WOFF2. */
export function cutInterfaceFace(trueTypeFile: string, codePoints: readonly number[]): Buffer {
  const folder = mkdtempSync(join(tmpdir(), "brisel-font-"));
  try {
    const cut = join(folder, "cut.ttf");
    const unicodes = codePoints.map((c) => c.toString(16)).join(",");
    run("hb-subset", [`--font-file=${trueTypeFile}`, `--unicodes=${unicodes}`, "--layout-features=*", `--output-file=${cut}`], "libharfbuzz-bin");
    const face = join(folder, "face.ttf");
    writeFileSync(face, renameFont(readFileSync(cut)));
    run("woff2_compress", [face], "woff2");
    return readFileSync(join(folder, "face.woff2"));
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

function run(tool: string, args: string[], debianPackage: string) {
  try {
    execFileSync(tool, args, { stdio: ["ignore", "ignore", "pipe"] });
  } catch (failure) {
    const missing = (failure as NodeJS.ErrnoException).code === "ENOENT";
    const detail = missing
      ? `${tool} is not installed (Debian package ${debianPackage})`
      : `${tool} failed: ${String((failure as { stderr?: Buffer }).stderr ?? failure)}`;
    throw new Error(`the interface font cannot be built: ${detail}`);
  }
}

interface Table {
  tag: string;
  data: Buffer;
  /** The checksum the table directory gives (read fonts only). */
  stored?: number;
}

function readTables(font: Buffer): { version: number; tables: Table[] } {
  const count = font.readUInt16BE(4);
  const tables: Table[] = [];
  for (let i = 0; i < count; i++) {
    const entry = 12 + 16 * i;
    const offset = font.readUInt32BE(entry + 8);
    tables.push({
      tag: font.toString("latin1", entry, entry + 4),
      data: font.subarray(offset, offset + font.readUInt32BE(entry + 12)),
      stored: font.readUInt32BE(entry + 4),
    });
  }
  return { version: font.readUInt32BE(0), tables };
}

function checksum(data: Buffer): number {
  let sum = 0;
  const whole = data.length & ~3;
  for (let i = 0; i < whole; i += 4) sum = (sum + data.readUInt32BE(i)) >>> 0;
  if (whole < data.length) {
    const tail = Buffer.alloc(4);
    data.copy(tail, 0, whole);
    sum = (sum + tail.readUInt32BE(0)) >>> 0;
  }
  return sum;
}

function writeFont(version: number, tables: Table[]): Buffer {
  const sorted = [...tables].sort((a, b) => (a.tag < b.tag ? -1 : a.tag > b.tag ? 1 : 0));
  const count = sorted.length;
  const power = 2 ** Math.floor(Math.log2(count));
  const header = Buffer.alloc(12 + 16 * count);
  header.writeUInt32BE(version, 0);
  header.writeUInt16BE(count, 4);
  header.writeUInt16BE(power * 16, 6);
  header.writeUInt16BE(Math.log2(power), 8);
  header.writeUInt16BE(count * 16 - power * 16, 10);
  const bodies: Buffer[] = [];
  let offset = header.length;
  let headAt = -1;
  sorted.forEach((table, i) => {
    const data = table.tag === "head" ? Buffer.from(table.data) : table.data;
    if (table.tag === "head") {
      data.writeUInt32BE(0, 8);
      headAt = offset;
    }
    const entry = 12 + 16 * i;
    header.write(table.tag, entry, 4, "latin1");
    header.writeUInt32BE(checksum(data), entry + 4);
    header.writeUInt32BE(offset, entry + 8);
    header.writeUInt32BE(data.length, entry + 12);
    const padded = Buffer.alloc((data.length + 3) & ~3);
    data.copy(padded);
    bodies.push(padded);
    offset += padded.length;
  });
  const font = Buffer.concat([header, ...bodies]);
  if (headAt >= 0) font.writeUInt32BE((0xb1b0afba - checksum(font)) >>> 0, headAt + 8);
  return font;
}

interface NameRecord {
  platform: number;
  encoding: number;
  language: number;
  id: number;
  text: string;
}

const ownName = (text: string) =>
  text.replaceAll("PretendardVariable", postScriptName).replaceAll("Pretendard Variable", interfaceFamily).replaceAll("Pretendard", interfaceFamily);

// The Unicode names of the Windows platform, the ones every system reads.
function readNames(name: Buffer): NameRecord[] {
  const strings = name.readUInt16BE(4);
  const records: NameRecord[] = [];
  for (let i = 0; i < name.readUInt16BE(2); i++) {
    const at = 6 + 12 * i;
    const [platform, encoding, language, id, length, offset] = [0, 2, 4, 6, 8, 10].map((o) => name.readUInt16BE(at + o));
    if (platform !== 3 || (encoding !== 1 && encoding !== 10)) continue;
    const text = Buffer.from(name.subarray(strings + offset, strings + offset + length))
      .swap16()
      .toString("utf16le");
    records.push({ platform, encoding, language, id, text });
  }
  return records;
}

function writeNames(records: NameRecord[]): Buffer {
  const sorted = [...records].sort((a, b) => a.platform - b.platform || a.encoding - b.encoding || a.language - b.language || a.id - b.id);
  const encoded = sorted.map((r) => Buffer.from(r.text, "utf16le").swap16());
  const table = Buffer.alloc(6 + 12 * sorted.length);
  table.writeUInt16BE(0, 0);
  table.writeUInt16BE(sorted.length, 2);
  table.writeUInt16BE(table.length, 4);
  let offset = 0;
  sorted.forEach((r, i) => {
    const at = 6 + 12 * i;
    [r.platform, r.encoding, r.language, r.id, encoded[i].length, offset].forEach((value, o) => table.writeUInt16BE(value, at + 2 * o));
    offset += encoded[i].length;
  });
  return Buffer.concat([table, ...encoded]);
}

/** The font with a name table of its own: the family and its PostScript names are this product's,
 * the copyright and the licence are kept, and the names the variations and styles refer to keep
 * their texts under the new name; every other name (the original's trademark, version and
 * credits) is left out. Only the Unicode names of the Windows platform are written. */
export function renameFont(font: Buffer): Buffer {
  const { version, tables } = readTables(font);
  const name = tables.find((t) => t.tag === "name");
  if (!name) throw new Error("the font has no name table");
  const english = { platform: 3, encoding: 1, language: 0x409 };
  const kept = (id: number) => id === 0 || id === 2 || id === 13 || id === 14 || id === 17 || id >= 256;
  const records = [
    { ...english, id: 1, text: interfaceFamily },
    { ...english, id: 4, text: interfaceFamily },
    { ...english, id: 6, text: `${postScriptName}-Regular` },
    ...readNames(name.data)
      .filter((r) => kept(r.id))
      .map((r) => ({ ...r, text: ownName(r.text) })),
  ];
  return writeFont(
    version,
    tables.map((t) => (t.tag === "name" ? { tag: "name", data: writeNames(records) } : t)),
  );
}

/** The names of a TrueType font's name table (Windows Unicode records), for checks. */
export function fontNames(font: Buffer): { id: number; text: string }[] {
  const name = readTables(font).tables.find((t) => t.tag === "name");
  return name ? readNames(name.data).map(({ id, text }) => ({ id, text })) : [];
}

/** A font's tables by tag, for checks. */
export function fontTables(font: Buffer): Map<string, Buffer> {
  return new Map(readTables(font).tables.map((t) => [t.tag, t.data]));
}

/** Whether every table's checksum and the font's own checksum hold. */
export function checksumsHold(font: Buffer): boolean {
  if (checksum(font) !== 0xb1b0afba) return false;
  return readTables(font).tables.every((table) => {
    const data = Buffer.from(table.data);
    if (table.tag === "head") data.writeUInt32BE(0, 8);
    return checksum(data) === table.stored;
  });
}
