// Build-time converter: writes the cl100k_base merge ranks that the pinned js-tiktoken package
// ships (compressed in a JavaScript module) as the token counter's rank file, one
// "base64-token rank" a line in rank order.
//   node convert.cjs OUTPUT
"use strict";
const fs = require("fs");
const path = require("path");

const output = process.argv[2];
if (!output) {
  console.error("usage: node convert.cjs OUTPUT");
  process.exit(2);
}
const ranks = require("js-tiktoken/ranks/cl100k_base");
// Each line of bpe_ranks is a marker, the rank of its first token, then consecutive tokens.
const lines = [];
for (const row of ranks.bpe_ranks.split("\n")) {
  if (!row) continue;
  const [, first, ...tokens] = row.split(" ");
  const offset = Number.parseInt(first, 10);
  tokens.forEach((token, i) => lines.push([offset + i, token]));
}
lines.sort((a, b) => a[0] - b[0]);
const temporary = `${output}.tmp`;
fs.mkdirSync(path.dirname(output), { recursive: true });
fs.writeFileSync(temporary, lines.map(([rank, token]) => `${token} ${rank}\n`).join(""));
fs.renameSync(temporary, output);
