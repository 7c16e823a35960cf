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

test('a module the host must refuse', () => {
    const bytes = new Uint8Array(readFileSync(modulePath));
    assert.throws(() => zelk.instantiateModule(new WebAssembly.Module(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0]))),
        /does not export ZELKGetDSPDescriptionEx/);
    assert.ok(bytes.length > 8);
});
