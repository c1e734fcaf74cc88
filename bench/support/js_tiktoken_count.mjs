// Baseline of token_count_bench: counts the tokens of a file with js-tiktoken's o200k encoder,
// as encode(text, [], []), and prints "<tokens> <milliseconds of the encode alone>".
//   node js_tiktoken_count.mjs <node_modules> <file>
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [modules, file] = process.argv.slice(2);
const dist = join(modules, "js-tiktoken", "dist");
const { Tiktoken } = await import(pathToFileURL(join(dist, "lite.js")).href);
const { default: ranks } = await import(pathToFileURL(join(dist, "ranks", "o200k_base.js")).href);
const encoder = new Tiktoken(ranks);
const text = readFileSync(file, "utf8");
encoder.encode("warm up the encoder once", [], []);
const start = process.hrtime.bigint();
const tokens = encoder.encode(text, [], []).length;
const elapsed = Number(process.hrtime.bigint() - start) / 1e6;
console.log(`${tokens} ${elapsed}`);
