// Writes corpus.json: texts with their token count (and split pieces) from the reference
// encoder, js-tiktoken of resources/node_modules, as encode(text, [], []).
//   node make_o200k_goldens.mjs
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const modules = join(here, "../../../../../resources/node_modules/js-tiktoken/dist");
const { Tiktoken } = await import(pathToFileURL(join(modules, "lite.js")).href);
const { default: ranks } = await import(pathToFileURL(join(modules, "ranks/o200k_base.js")).href);
const encoder = new Tiktoken(ranks);

// A fixed pseudo-random letter run, so merges inside one long piece are exercised.
let seed = 12345;
const letters = "etaoinshrdlucmfwypvbgkjqxz";
let run = "";
while (run.length < 10240) {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  run += letters[seed % letters.length];
}

const source = readFileSync(join(here, "../../../context/o200k.cpp"), "utf8").slice(0, 6000);
const texts = [
  ["code", source],
  ["prose", "The quick brown fox doesn't jump; it's RE-evaluated. They'll say we've I'm OK'd it!"],
  ["contractions", "'s 'S 't 'T 're 'rE 'Re 'RE 've 'll 'LL 'd 'D x's X'S don'T"],
  ["cjk", "中文的分词测试：模型提供方请求失败。日本語のテキストと한국어 문장도 섞습니다。"],
  ["emoji", "Ship it 🚀🚀 now 👩‍👩‍👧‍👦 and 🇫🇮 flags, ok? ✅✔️"],
  ["white space runs", "a  \t\t b\n\n\n  c   \r\n\r\n   d\u00a0\u00a0e \u3000 f    "],
  ["bom", "\ufeffBOM at start\ufeff and inside"],
  ["nel and other spaces", "line\u0085next \u180e mongolian\u2028sep\u2029para \u200b zw"],
  ["post unicode 14", "a\u{31350}b \u{1e030}\u{1e031} \u{11f00}x \u{2ebf0}"],
  ["numbers", "1234567 3.14159 0x1F 2024-01-01 ١٢٣٤ 五六"],
  ["special tokens", "<|endoftext|> and <|endofprompt|> are text here <|fim_prefix|>"],
  ["punctuation", "...!!!??? ---=== /// \\\\ {{ }} [[ ]] <<>> ``` \n/* */ //\n"],
  ["marks", "e\u0301 n\u0303 \u0915\u094d\u0937 \u05e9\u05c1\u05b8"],
  ["letter run", run],
];

const out = texts.map(([name, text]) => {
  const entry = { name, text, count: encoder.encode(text, [], []).length };
  if (text.length < 400) {
    entry.pieces = [...text.matchAll(new RegExp(ranks.pat_str, "ug"))].map((m) => m[0]);
  }
  return entry;
});
writeFileSync(join(here, "corpus.json"), JSON.stringify(out, null, 1) + "\n");
