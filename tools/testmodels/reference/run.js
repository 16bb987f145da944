'use strict';
// Reference outputs from onnxruntime-node, one thread, sequential execution, all graph
// optimisations unless a manifest entry names its own level.
//
//   node run.js MANIFEST.json
//       runs every entry; writes NAME.OUTPUT.f32 and NAME.OUTPUT.shape beside the manifest.
//       An entry's "optimization" ("disabled", "basic", "extended", "all") sets its session's
//       graph optimisation level.
//   node run.js --bench MODEL INPUTS.f32 COUNT INPUT_NAME DIMS REPS
//       times COUNT calls after one warm-up, REPS times; call i feeds INPUT_NAME with the i-th
//       tensor of DIMS (comma-separated, such as 1,200,80) from INPUTS.f32. Prints each pass's
//       wall and processor seconds (every thread of the process), the processor median as
//       "median_cpu_seconds C" and, last, the wall median: "median_seconds S".

const fs = require('node:fs');
const path = require('node:path');

let ort;
try {
  ort = require('onnxruntime-node');
} catch (e) {
  console.error('onnxruntime-node is not installed; run scripts/install-deps');
  process.exit(2);
}

const sessionOptions = {
  intraOpNumThreads: 1,
  interOpNumThreads: 1,
  executionMode: 'sequential',
  graphOptimizationLevel: 'all',
  logSeverityLevel: 3,
};

function readF32(file, count) {
  const buf = fs.readFileSync(file);
  const out = new Float32Array(buf.byteLength / 4);
  for (let i = 0; i < out.length; i++) out[i] = buf.readFloatLE(i * 4);
  if (count !== undefined && out.length !== count) {
    throw new Error(`${file}: ${out.length} values, expected ${count}`);
  }
  return out;
}

function writeF32(file, data) {
  const buf = Buffer.alloc(data.length * 4);
  for (let i = 0; i < data.length; i++) buf.writeFloatLE(data[i], i * 4);
  fs.writeFileSync(file, buf);
}

const levels = new Set(['disabled', 'basic', 'extended', 'all']);

async function runManifest(manifestPath) {
  const dir = path.dirname(manifestPath);
  const { runs } = JSON.parse(fs.readFileSync(manifestPath, 'utf8'));
  const sessions = new Map();
  for (const run of runs) {
    const level = run.optimization || sessionOptions.graphOptimizationLevel;
    if (!levels.has(level)) throw new Error(`${run.name}: unknown optimization level ${level}`);
    const key = `${run.model}\u0000${level}`;
    if (!sessions.has(key)) {
      const options = { ...sessionOptions, graphOptimizationLevel: level };
      sessions.set(key, await ort.InferenceSession.create(path.join(dir, run.model), options));
    }
    const feeds = {};
    for (const input of run.inputs) {
      const count = input.dims.reduce((a, b) => a * b, 1);
      feeds[input.name] = new ort.Tensor('float32', readF32(path.join(dir, input.file), count), input.dims);
    }
    const results = await sessions.get(key).run(feeds);
    for (const name of run.outputs) {
      const t = results[name];
      writeF32(path.join(dir, `${run.name}.${name}.f32`), t.data);
      fs.writeFileSync(path.join(dir, `${run.name}.${name}.shape`), t.dims.join(' ') + '\n');
    }
  }
}

async function bench(model, inputsFile, count, inputName, dims, reps) {
  const session = await ort.InferenceSession.create(model, sessionOptions);
  const size = dims.reduce((a, b) => a * b, 1);
  const all = readF32(inputsFile, count * size);
  const feeds = [];
  for (let i = 0; i < count; i++) {
    feeds.push({ [inputName]: new ort.Tensor('float32', all.slice(i * size, (i + 1) * size), dims) });
  }
  await session.run(feeds[0]);  // warm-up
  const times = [];
  const cpuTimes = [];
  for (let r = 0; r < reps; r++) {
    const cpuStart = process.cpuUsage();
    const start = process.hrtime.bigint();
    for (const f of feeds) await session.run(f);
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    const cpu = process.cpuUsage(cpuStart);
    const cpuSeconds = (cpu.user + cpu.system) / 1e6;
    times.push(seconds);
    cpuTimes.push(cpuSeconds);
    console.log(`reference run ${r + 1}: ${seconds.toFixed(4)} s, cpu ${cpuSeconds.toFixed(4)} s`);
  }
  const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
  console.log(`median_cpu_seconds ${median(cpuTimes)}`);
  console.log(`median_seconds ${median(times)}`);
}

async function main() {
  const args = process.argv.slice(2);
  if (args[0] === '--bench' && args.length === 7) {
    const dims = args[5].split(',').map(Number);
    if (dims.some((d) => !Number.isInteger(d) || d < 1)) throw new Error(`bad dims ${args[5]}`);
    await bench(args[1], args[2], Number(args[3]), args[4], dims, Number(args[6]));
  } else if (args.length === 1) {
    await runManifest(args[0]);
  } else {
    console.error('usage: run.js MANIFEST.json | run.js --bench MODEL INPUTS.f32 COUNT INPUT_NAME DIMS REPS');
    process.exit(2);
  }
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
