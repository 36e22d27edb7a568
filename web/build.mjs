// Bundles the console into one directory the service embeds: index.html, favicon.ico and
// assets/ (the script bundle with its lazily loaded player chunk, and the style sheet).
// Usage: node build.mjs <output directory>
import * as esbuild from 'esbuild';
import { copyFile, mkdir, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] || path.join(here, 'dist'));

await rm(out, { recursive: true, force: true });
await mkdir(path.join(out, 'assets'), { recursive: true });
await esbuild.build({
  entryPoints: { app: path.join(here, 'src/main.js') },
  bundle: true,
  splitting: true,
  format: 'esm',
  minify: true,
  target: ['es2020'],
  outdir: path.join(out, 'assets'),
  chunkNames: 'chunk-[hash]',
  legalComments: 'none',
  logLevel: 'warning',
});
await esbuild.build({
  entryPoints: { app: path.join(here, 'src/style.css') },
  bundle: true,
  minify: true,
  outdir: path.join(out, 'assets'),
  logLevel: 'warning',
});
await copyFile(path.join(here, 'src/index.html'), path.join(out, 'index.html'));
// A 16x16 icon drawn here, so the repository keeps no binary file: one 32-bit BMP inside an ICO.
await writeFile(path.join(out, 'favicon.ico'), icon());

function icon() {
  const size = 16;
  const pixels = Buffer.alloc(size * size * 4);
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const i = (y * size + x) * 4;
      // A play triangle on a dark square (rows are stored bottom-up).
      const row = size - 1 - y;
      const inside = x >= 5 && x <= 11 && Math.abs(row - 7.5) <= (x - 4) * 0.6;
      pixels.set(inside ? [0x4f, 0xc3, 0xf7, 0xff] : [0x2a, 0x1e, 0x16, 0xff], i);
    }
  }
  const bmp = Buffer.alloc(40);
  bmp.writeUInt32LE(40, 0);
  bmp.writeInt32LE(size, 4);
  bmp.writeInt32LE(size * 2, 8);
  bmp.writeUInt16LE(1, 12);
  bmp.writeUInt16LE(32, 14);
  const mask = Buffer.alloc(size * 4);
  const image = Buffer.concat([bmp, pixels, mask]);
  const header = Buffer.alloc(22);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(1, 4);
  header.writeUInt8(size, 6);
  header.writeUInt8(size, 7);
  header.writeUInt16LE(1, 10);
  header.writeUInt16LE(32, 12);
  header.writeUInt32LE(image.length, 14);
  header.writeUInt32LE(22, 18);
  return Buffer.concat([header, image]);
}
