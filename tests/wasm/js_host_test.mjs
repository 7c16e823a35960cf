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

test('arguments the host refuses, as the tool refuses them', () => {
    const m = load();
    const unit = m.createUnit({ rate: 48000 });
    const io = () => new Float32Array(256);
    const cases = [
        [() => unit.setParameter(0, '800'), /Cutoff freq: '800' is not a number from 10 to 22000/],
        [() => unit.setParameter(0, NaN), /Cutoff freq: NaN is not a number from 10 to 22000/],
        [() => unit.setParameter(0, 22001), /Cutoff freq: 22001 is not a number from 10 to 22000/],
        [() => unit.setParameter(2 ** 32, 800), /parameter index 4294967296 is not a whole number from 0 to 0/],
        [() => unit.setParameter('cutoff', 800), /parameter index 'cutoff' is a name: find its index with findParameter/],
        [() => unit.getParameter(1), /parameter index 1 is not a whole number from 0 to 0/],
        [() => unit.read(io(), io(), 4, 1, NaN), /sample offset NaN is not a whole number/],
        [() => unit.read(io(), io(), 4, 1, -1), /sample offset -1 is not a whole number/],
        [() => unit.read([0, 0], io(), 1, 1), /the input must be a Float32Array, not an Array/],
        [() => unit.read(io(), null, 1, 1), /the output must be a Float32Array, not null/],
        [() => unit.read(io(), io(), '4', 1), /frame count '4' is not a whole number/],
        [() => unit.setChannelMask(0x10000), /channel mask 65536 is not a whole number from 0 to 65535/],
        [() => m.createUnit({ channelMask: 'x' }), /channel mask 'x' is not a whole number from 0 to 65535/],
        [() => m.createUnit(null), /createUnit takes \{ rate, channelMask \}/],
        [() => m.findParameter(undefined), /not by undefined/],
        [() => zelk.processInterleaved(m, io(), 1, 48000, { block: '128' }), /block length '128' is not a whole number/],
        [() => zelk.processInterleaved(m, io(), 1, 48000, { parameters: { cutoff: 'x' } }), /Cutoff freq: 'x' is not a number/],
        [() => zelk.measureResponse(null, 48000), /the first argument must be a module/],
        [() => zelk.measureResponse(m, 48000, null), /parameters must be an object/],
    ];
    for (const [call, message] of cases) {
        assert.throws(call, (e) => e instanceof zelk.ModuleError && message.test(e.message), String(message));
    }
    unit.destroy();
});

test('a module that cannot be fetched: a ModuleError', async () => {
    await assert.rejects(zelk.loadModule('http://127.0.0.1:1/m.wasm'), /module http:\/\/127\.0\.0\.1:1\/m\.wasm could not be fetched/);
    await assert.rejects(zelk.loadModule(new Response('no', { status: 404 }), 'm.wasm'), /module m\.wasm: 404$/);
});

// A module's exports as the host sees them, with one of them replaced.
function withExport(name, value) {
    const { exports } = new WebAssembly.Instance(new WebAssembly.Module(readFileSync(modulePath)),
        { env: { emscripten_notify_memory_growth() {} } });
    return () => new zelk.ZelkModule({ exports: { ...exports, [name]: value(exports) } }, 'm.wasm');
}

test('modules that trap or export the wrong things: a ModuleError naming what', () => {
    const trap = () => () => { throw new WebAssembly.RuntimeError('unreachable'); };
    const cases = [
        [withExport(zelk.ENTRY_POINT, () => new WebAssembly.Global({ value: 'i32' }, 8)), /m\.wasm exports ZELKGetDSPDescriptionEx, but not as a function/],
        [withExport('memory', () => 0), /m\.wasm exports memory, but not as a memory/],
        [withExport(zelk.ENTRY_POINT, trap), /m\.wasm: the module trapped in ZELKGetDSPDescriptionEx \(unreachable\)/],
        [withExport('malloc', () => () => 0x7FFFFFF0), /m\.wasm: malloc\(\d+\) returned 0x7ffffff0, outside the module's memory/],
    ];
    for (const [make, message] of cases) {
        assert.throws(make, (e) => e instanceof zelk.ModuleError && message.test(e.message), String(message));
    }
    // A trap in a callback (here a read past the memory's end, through
    // the contract's own pointers) is named by the callback.
    const m = load();
    const unit = m.createUnit();
    m.view.setUint32(unit.address + zelk.Layout.unit.system, 0xFFFFFF00, true);
    assert.throws(() => unit.create(), /dsp_lowpass_simple64\.wasm: the module trapped in its create callback \(memory access out of bounds\)$/);
});

test('parameter tables the worklet cannot register are refused with the reason', () => {
    const row = (name, min, max, d) => ({ index: 0, name, min, max, default: d });
    const table = (...parameters) => zelk.audioParamTable({ label: 'm.wasm', parameters: parameters.map((p, index) => ({ ...p, index })) });
    assert.deepEqual(table(row('Cutoff', 10, 100, 50)), [{ name: 'Cutoff', min: 10, max: 100, default: 50 }]);
    const cases = [
        [[row('a', 5, 1, 3)], /parameter 0 \('a'\) has min 5 above max 1/],
        [[row('a', 0, 1, 2)], /parameter 0 \('a'\) has default 2 outside 0 to 1/],
        [[row('a', 0, 1, 0), row('a', 0, 1, 0)], /parameter 1 \('a'\) has the name of an earlier parameter/],
        [[row('', 0, 1, 0)], /parameter 0 \(''\) has an empty name/],
        [[row('a', 0, Infinity, 0)], /not finite/],
    ];
    for (const [rows, message] of cases) assert.throws(() => table(...rows), message);
});

// The page's WAV reader on files the tool reads, or refuses, its way.
const wav = await import(pathToFileURL(path.join(webDir, 'wav.js')).href);

function wavBytes({ tag = 3, bits = 32, channels = 1, words = [1, 2, 3, 4].map((x) => x << 20), dataSize, chunks }) {
    const riff = (id, body) => {
        const b = new Uint8Array(8 + body.length + (body.length & 1));
        b.set([...id].map((c) => c.charCodeAt(0)));
        new DataView(b.buffer).setUint32(4, id === 'data' && dataSize !== undefined ? dataSize : body.length, true);
        b.set(body, 8);
        return b;
    };
    const fmt = new Uint8Array(tag === 0xFFFE ? 40 : 16);
    const f = new DataView(fmt.buffer);
    f.setUint16(0, tag, true); f.setUint16(2, channels, true); f.setUint32(4, 44100, true);
    f.setUint16(12, channels * bits / 8, true); f.setUint16(14, bits, true);
    if (tag === 0xFFFE) { f.setUint16(16, 22, true); f.setUint16(24, 3, true); fmt.set([0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71], 26); }
    const data = new Uint8Array(new Uint32Array(words).buffer);
    const parts = (chunks ?? ['fmt', 'data']).map((c) => (c === 'fmt' ? riff('fmt ', fmt) : c === 'data' ? riff('data', data) : c));
    const body = parts.reduce((n, p) => n + p.length, 4);
    const out = new Uint8Array(8 + body);
    out.set([...'RIFF'].map((c) => c.charCodeAt(0)));
    new DataView(out.buffer).setUint32(4, body, true);
    out.set([...'WAVE'].map((c) => c.charCodeAt(0)), 8);
    let at = 12;
    for (const p of parts) { out.set(p, at); at += p.length; }
    return out;
}

test('the page reads WAV files as the tool does', async () => {
    const bitsOf = (a) => Array.from(new Uint32Array(a.samples.buffer));
    // Signalling and quiet NaNs with payloads keep their bits, in and out.
    const nans = [0x7F800001, 0x7FA00001, 0xFFC12345, 0x3F800000];
    const read = wav.readWav(wavBytes({ words: nans }));
    assert.deepEqual(bitsOf(read), nans);
    const written = wav.readWav(new Uint8Array(wav.writeWavFloat(read.samples, 1, 44100)));
    assert.deepEqual(bitsOf(written), nans);
    // A data size of 0 (a writer that never closed the file): to the end.
    assert.equal(wav.readWav(wavBytes({ dataSize: 0 })).frames, 4);
    assert.equal(wav.readWav(wavBytes({ dataSize: 0 })).truncated, null);
    const junk = new Uint8Array(8 + 70000);
    junk.set([0x4A, 0x55, 0x4E, 0x4B]);
    new DataView(junk.buffer).setUint32(4, 70000, true);
    const refused = [
        [{ chunks: ['data', 'fmt'] }, /its format chunk comes after its data chunk/],
        [{ chunks: ['fmt', 'data', 'data'] }, /it has a second data chunk/],
        [{ tag: 0xFFFE, bits: 32 }, null],
    ];
    for (const [options, message] of refused) {
        if (message) assert.throws(() => wav.readWav(wavBytes(options)), message);
        else assert.equal(wav.readWav(wavBytes(options)).frames, 4);
    }
    const badGuid = wavBytes({ tag: 0xFFFE });
    badGuid[12 + 8 + 26 + 13] ^= 1;
    assert.throws(() => wav.readWav(badGuid), /sub-format GUID/);
    // The pre-check counts samples (not header bytes) wherever the format
    // chunk is, a data size of 0 to the end.
    const count = (options) => wav.wavSampleCount(new Blob([wavBytes(options)]));
    assert.equal(await count({ chunks: [junk, 'fmt', 'data'], channels: 2, bits: 16, words: [1, 2, 3, 4, 5] }), 10);
    assert.equal(await count({ dataSize: 0 }), 4);
});
