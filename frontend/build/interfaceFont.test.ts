// @vitest-environment node
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { checksumsHold, fontNames, fontTables, renameFont } from "./interfaceFont";

const original = readFileSync(resolve(__dirname, "../node_modules/pretendard/dist/public/variable/PretendardVariable.ttf"));

describe("the interface face's names", () => {
  it("carries a name of its own, keeps the copyright and the licence, and stays a sound font", () => {
    const before = Buffer.from(original);
    const renamed = renameFont(original);
    expect(original.equals(before)).toBe(true);
    expect(checksumsHold(renamed)).toBe(true);
    const names = fontNames(renamed);
    const text = (id: number) => names.filter((n) => n.id === id).map((n) => n.text);
    expect(text(1)).toEqual(["Brisel Interface"]);
    expect(text(4)).toEqual(["Brisel Interface"]);
    expect(text(6)).toEqual(["BriselInterface-Regular"]);
    expect(names.filter((n) => /pretendard/i.test(n.text))).toEqual([]);
    for (const id of [0, 13, 14])
      expect(text(id)).toEqual(
        fontNames(original)
          .filter((n) => n.id === id)
          .map((n) => n.text),
      );
    // The names the weight axis and its named styles point to are all there.
    expect(text(256)).toEqual(["Weight"]);
    expect(text(267)).toEqual(["Bold"]);
    // Every other table is carried over byte for byte (the header's but for its checksum).
    const [from, to] = [fontTables(original), fontTables(renamed)];
    expect([...to.keys()].sort()).toEqual([...from.keys()].sort());
    for (const [tag, data] of from) {
      if (tag === "name") continue;
      const [a, b] = [Buffer.from(data), Buffer.from(to.get(tag)!)];
      if (tag === "head") [a, b].forEach((d) => d.writeUInt32BE(0, 8));
      expect(b.equals(a), tag).toBe(true);
    }
  });
});
