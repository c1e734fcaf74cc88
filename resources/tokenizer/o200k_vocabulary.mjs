// Build step: writes the o200k vocabulary and split pattern for the agent core's token counter.
//   node o200k_vocabulary.mjs <node_modules folder> <output file>
// Output (little-endian): "KO2K", u32 pattern length, pattern bytes (UTF-8), u32 token count,
// then per token u32 rank, u16 length, bytes. The pattern is the vocabulary's own with every
// \p{..}, \s and \S replaced by explicit code-point ranges computed by this Node.js, so that the
// native matcher splits text exactly as the reference does whatever Unicode version it knows.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [modules, output] = process.argv.slice(2);
if (!modules || !output) {
  console.error("usage: node o200k_vocabulary.mjs <node_modules> <output>");
  process.exit(2);
}
const source = join(modules, "js-tiktoken", "dist", "ranks", "o200k_base.js");
const { default: ranks } = await import(pathToFileURL(source).href);

// Code-point ranges of one class, surrogates excluded (they never occur in UTF-8 text).
const cache = new Map();
function ranges(classText) {
  if (cache.has(classText)) return cache.get(classText);
  const re = new RegExp(`^${classText}$`, "u");
  const found = [];
  let start = -1;
  for (let cp = 0; cp <= 0x110000; cp++) {
    const member = cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff) && re.test(String.fromCodePoint(cp));
    if (member && start < 0) start = cp;
    if (!member && start >= 0) {
      found.push([start, cp - 1]);
      start = -1;
    }
  }
  const hex = (cp) => `\\x{${cp.toString(16)}}`;
  const text = found.map(([a, b]) => (a === b ? hex(a) : `${hex(a)}-${hex(b)}`)).join("");
  cache.set(classText, text);
  return text;
}

function expand(pattern) {
  let out = "";
  let inClass = false;
  for (let i = 0; i < pattern.length; i++) {
    const c = pattern[i];
    if (c === "\\") {
      const next = pattern[i + 1];
      if (next === "p" && pattern[i + 2] === "{") {
        const end = pattern.indexOf("}", i);
        const members = ranges(pattern.slice(i, end + 1));
        out += inClass ? members : `[${members}]`;
        i = end;
        continue;
      }
      if (next === "s" || next === "S") {
        if (inClass && next === "S") throw new Error("\\S inside a class is not expanded");
        const members = ranges("\\s");
        out += inClass ? members : next === "s" ? `[${members}]` : `[^${members}]`;
        i += 1;
        continue;
      }
      out += c + next;
      i += 1;
      continue;
    }
    if (c === "[" && !inClass) inClass = true;
    else if (c === "]" && inClass) inClass = false;
    out += c;
  }
  return out;
}

const pattern = Buffer.from(expand(ranks.pat_str), "utf8");
const tokens = [];
for (const line of ranks.bpe_ranks.split("\n").filter(Boolean)) {
  const [, offsetText, ...encoded] = line.split(" ");
  const offset = Number.parseInt(offsetText, 10);
  encoded.forEach((token, i) => tokens.push([offset + i, Buffer.from(token, "base64")]));
}
tokens.sort((a, b) => a[0] - b[0]);

const parts = [Buffer.from("KO2K")];
const u32 = (n) => {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(n);
  return b;
};
parts.push(u32(pattern.length), pattern, u32(tokens.length));
for (const [rank, bytes] of tokens) {
  const head = Buffer.alloc(6);
  head.writeUInt32LE(rank, 0);
  head.writeUInt16LE(bytes.length, 4);
  parts.push(head, bytes);
}
writeFileSync(output, Buffer.concat(parts));
