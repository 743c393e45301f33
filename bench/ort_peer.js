// ONNX Runtime peer for bench/ast_bench.py: loads an ONNX model on the CPU with a
// given number of intra-op threads, runs one warm-up and K timed forwards on a
// float32 [1, 1024, 128] feature file, and prints one JSON line.
// Usage: node bench/ort_peer.js MODEL.onnx FEATURES.f32 K THREADS
const fs = require("fs");
const ort = require("onnxruntime-node");

async function main() {
    const [modelPath, featuresPath, kText, threadsText] = process.argv.slice(2);
    const buffer = fs.readFileSync(featuresPath);
    const features = new Float32Array(buffer.buffer, buffer.byteOffset, buffer.byteLength / 4);
    let start = process.hrtime.bigint();
    const session = await ort.InferenceSession.create(modelPath, {
        executionProviders: ["cpu"],
        intraOpNumThreads: Number(threadsText),
        interOpNumThreads: 1,
        graphOptimizationLevel: "all",
    });
    const loadS = Number(process.hrtime.bigint() - start) / 1e9;
    const feeds = {[session.inputNames[0]]: new ort.Tensor("float32", features, [1, 1024, 128])};
    const forwards = [];
    let scores = null;
    for (let i = 0; i <= Number(kText); ++i) {
        start = process.hrtime.bigint();
        const output = await session.run(feeds);
        forwards.push(Number(process.hrtime.bigint() - start) / 1e6);
        scores = Array.from(output[session.outputNames[0]].data);
    }
    console.log(JSON.stringify({load_s: loadS, warmup_ms: forwards[0], forward_ms: forwards.slice(1),
                                 scores, version: require("onnxruntime-node/package.json").version}));
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
