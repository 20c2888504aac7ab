// Prints the raw and Brotli sizes of every file of the page build.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const root = new URL("../dist/", import.meta.url).pathname;
const files = [];
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path);
    else files.push(path);
  }
};
walk(root);
let raw = 0;
let packed = 0;
for (const file of files.sort()) {
  const data = readFileSync(file);
  const size = brotliCompressSync(data, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  raw += data.length;
  packed += size;
  console.log(`/${relative(root, file)}\traw ${data.length}\tbrotli ${size}`);
}
console.log(`total\traw ${raw}\tbrotli ${packed}`);
