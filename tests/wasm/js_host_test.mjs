// The JavaScript host (web/zelk.js) on the module's .wasm under Node: the
// descriptor as it reads it from linear memory, units, parameters, and the
// pinned digest of the fixed run that every native build gives, computed
// through the JavaScript host's own blocks. Usage:
//   node --test js_host_test.mjs   with ZELK_WASM_MODULE and ZELK_WEB_DIR set
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const modulePath = process.env.ZELK_WASM_MODULE;
const webDir = process.env.ZELK_WEB_DIR;
const zelk = await import(pathToFileURL(path.join(webDir, 'zelk.js')).href);

function load() {
    return zelk.instantiateModule(new WebAssembly.Module(readFileSync(modulePath)), path.basename(modulePath));
}

test('the descriptor, read from linear memory in its wasm32 layout', () => {
    const m = load();
    assert.equal(m.name, 'ZELK Lowpass Simple');
    assert.equal(m.versionText, '1.1.0');
    assert.equal(m.descriptor.effectKind, 19);
    assert.equal(m.descriptor.unitSize, 516);
    assert.deepEqual(m.parameters, [{
        index: 0, min: 10, max: 22000, default: 5000, name: 'Cutoff freq', label: 'hz',
        description: 'Lowpass cutoff frequency in hz.  1.0 to 22000.0.  Default = 5000.0',
    }]);
    assert.equal(m.findParameter('cut'), 0);
    assert.throws(() => m.findParameter('q'), /unknown parameter 'q'/);
});

test('a unit: defaults through the host operation, parameter text, memory used', () => {
    const m = load();
    const unit = m.createUnit({ rate: 44100 });
    assert.deepEqual(unit.getParameter(0), { result: 0, value: 5000, text: '5000.00' });
    assert.equal(unit.setParameter(0, 1234.5), 0);
    assert.deepEqual(unit.getParameter(0), { result: 0, value: 1234.5, text: '1234.50' });
    assert.deepEqual(unit.memoryUsed(), { result: 0, bytes: 516 });
    unit.destroy();
});

// The pinned-output run of tests/module/pinned_output_test.cpp.
const PINNED_DIGEST = 0xe9312e2ab594c076n;

class Source {
    state = 1n;
    next() {
        this.state = (this.state * 6364136223846793005n + 1442695040888963407n) & 0xFFFFFFFFFFFFFFFFn;
        const top = Number(BigInt.asIntN(32, this.state >> 40n));
        return Math.fround((top - (1 << 23)) / 8388608);
    }
}

test('the pinned digest, through the JavaScript host', () => {
    const m = load();
    // Leave the module-wide offset positive, whatever ran before.
    for (let tries = 0; ; ++tries) {
        const probe = m.createUnit({ rate: 48000 });
        const out = new Float32Array(1);
        probe.read(new Float32Array(1), out, 1, 1);
        probe.destroy();
        if (out[0] <= 0) break;
        assert.ok(tries < 2, 'the module-wide offset does not alternate');
    }
    const source = new Source();
    let digest = 0xcbf29ce484222325n;
    const runs = [[8000, 1, 0xFFFF], [44100, 2, 0xFFFF], [48000, 6, 0x0015], [96000, 16, 0xFFFF], [192000, 20, 0x5555]];
    const cutoffs = [10, 440, 5000, 14500, 21999, 22000, 1000];
    for (const [rate, channels, mask] of runs) {
        const unit = m.createUnit({ rate, channelMask: mask });
        for (const cutoff of cutoffs) {
            unit.setParameter(0, cutoff);
            for (const frames of [1, 7, 256]) {
                const count = frames * channels;
                const input = new Float32Array(count), output = new Float32Array(count);
                for (let i = 0; i < count; ++i) input[i] = source.next();
                if (frames === 256) {
                    input[0] = 1.0e30;
                    input.fill(0, count / 2);
                }
                assert.equal(unit.read(input, output, frames, channels), 0);
                const bytes = new Uint8Array(output.buffer);
                for (const b of bytes) digest = ((digest ^ BigInt(b)) * 0x100000001b3n) & 0xFFFFFFFFFFFFFFFFn;
            }
        }
        unit.destroy();
    }
    console.log(`digest 0x${digest.toString(16)} (pinned 0x${PINNED_DIGEST.toString(16)})`);
    assert.equal(digest, PINNED_DIGEST);
});

test('the gain curve from the module\'s own output', () => {
    const m = load();
    const r = zelk.measureResponse(m, 48000, { cutoff: 1000 });
    assert.equal(r.length, 524288);
    assert.ok(Math.abs(r.gainAt(10)) < 0.01);
    // Two one-pole stages: about -6 dB (two times -3) at the cutoff.
    assert.ok(r.gainAt(1000) < -6 && r.gainAt(1000) > -7, `gain at 1 kHz ${r.gainAt(1000)}`);
    assert.ok(r.gainAt(10000) < -30);
});

// Stand-ins broken one way each: what the host says, or does, with each.
const fakes = process.env.ZELK_WASM_FAKES;
const fake = (kind) => zelk.instantiateModule(new WebAssembly.Module(readFileSync(path.join(fakes, `${kind}.wasm`))), `${kind}.wasm`);
const run = (m) => zelk.processInterleaved(m, new Float32Array(8), 2, 48000, { parameters: { 'cutoff q': 1 } });

test('stand-in modules the host refuses, or whose failures it reports', () => {
    const refusals = [
        ['no_export', / no_export\.wasm does not export ZELKGetDSPDescriptionEx$/],
        ['null_read', / null_read\.wasm has no read callback$/],
        ['small_unit', /unit size 371 is smaller than the host's part \(372 bytes\)/],
        ['huge_unit', /unit size 2147483647 is beyond the host's limit of 67108864 bytes/],
        ['huge_count', /parameter count 100000000 is outside the host's limits of 0 to 4096/],
        ['unterminated_name', /the name is not NUL-terminated within its 32 bytes/],
        ['unterminated_parameter', /parameter 1's name is not NUL-terminated within its 16 bytes/],
        ['long_description', /parameter 0's description is not NUL-terminated within 65536 bytes/],
        ['bad_callback', /reset callback 8 is not in the module's function table/],
    ];
    for (const [kind, message] of refusals) assert.throws(() => fake(kind), message, kind);
    const failures = [
        ['create_fails', (m) => m.createUnit(), /create_fails\.wasm: create returned -3$/],
        ['set_fails', run, /set_fails\.wasm: set-parameter returned -1$/],
        ['read_fails', run, /read_fails\.wasm: read returned -1 at frame 0$/],
    ];
    for (const [kind, call, message] of failures) assert.throws(() => call(fake(kind)), message, kind);
    assert.throws(() => zelk.instantiateModule(new WebAssembly.Module(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0]))),
        /does not export ZELKGetDSPDescriptionEx/);
});

test('stand-ins the host takes: two parameters, and text kept exact', () => {
    const good = fake('good');
    assert.deepEqual(good.parameters.map((p) => p.name), ['Cutoff freq', 'Cutoff q']);
    assert.deepEqual(Array.from(run(good)), new Array(8).fill(0));  // a module that writes nothing
    const evil = fake('control_text');
    assert.equal(evil.name, 'Evil\x1b[2J\x07');
    assert.equal(evil.parameters[0].label, 'hz\r\n');
    assert.equal(evil.parameters[0].description, 'line one\nline two \u009b31m \uFFFD \\');
});
