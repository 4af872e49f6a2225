// ONNX Runtime (CPU, 2 threads) on one model at one input size: the yardstick
// that bench_vision_backend_bench prints beside OpenCV's figures.
//
//   node ort_bench.js MODEL.onnx SIZE [TENSOR.f32]
//
// TENSOR.f32 holds the 1 x 3 x SIZE x SIZE input as raw float32 values (the
// benchmark's letterboxed frame); without it the input is the letterbox pad.
// Prints one JSON line: {"size", "runs", "seconds", "frames_per_s"}.
'use strict';

const fs = require('fs');
const ort = require('onnxruntime-node');

const WARMUP_RUNS = 3;
const MAX_RUNS = 200;
const MAX_SECONDS = 5;

async function main() {
  const [model, sizeText, tensorPath] = process.argv.slice(2);
  const size = Number(sizeText);
  if (!model || !Number.isInteger(size) || size <= 0) {
    throw new Error('usage: node ort_bench.js MODEL.onnx SIZE [TENSOR.f32]');
  }
  const count = 3 * size * size;
  let data;
  if (tensorPath) {
    const bytes = fs.readFileSync(tensorPath);
    if (bytes.length !== count * 4) throw new Error(`${tensorPath}: expected ${count * 4} bytes`);
    data = new Float32Array(bytes.buffer, bytes.byteOffset, count);
  } else {
    data = new Float32Array(count).fill(114 / 255);
  }
  const session = await ort.InferenceSession.create(model, {
    executionProviders: ['cpu'],
    intraOpNumThreads: 2,
    interOpNumThreads: 1,
    graphOptimizationLevel: 'all',
  });
  const feeds = { [session.inputNames[0]]: new ort.Tensor('float32', data, [1, 3, size, size]) };
  for (let i = 0; i < WARMUP_RUNS; ++i) await session.run(feeds);
  const start = process.hrtime.bigint();
  let runs = 0;
  let seconds = 0;
  while (runs < MAX_RUNS && seconds < MAX_SECONDS) {
    await session.run(feeds);
    ++runs;
    seconds = Number(process.hrtime.bigint() - start) / 1e9;
  }
  console.log(JSON.stringify({ size, runs, seconds, frames_per_s: runs / seconds }));
}

main().catch((e) => {
  console.error(String(e && e.message ? e.message : e));
  process.exit(1);
});
