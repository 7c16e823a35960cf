// An AudioWorkletProcessor that filters its input through one unit of a
// ZELK module, one render quantum (128 frames) per block. The module's
// parameters are AudioParams (k-rate): each is set on the unit between
// blocks, when it has changed, as zelk-host sets automation between blocks.
//
// The parameter table comes in this script's URL (?parameters=JSON, from
// the page's copy of the descriptor), since an AudioWorkletProcessor must
// name its AudioParams before any instance exists. processorOptions:
//   wasm: the module's .wasm bytes (compiled here, synchronously)
//   channels: channels in and out
//   channelMask: the unit's channel mask (default all)
//   frames: frames to filter in all, then silence (default: no end); the
//           last block is as long as what is left, as the tool's last block
import { instantiateModule } from './zelk.js';

// (An AudioWorkletGlobalScope has no URL class: the query is read by hand.)
const descriptors = (() => {
    const match = /[?&]parameters=([^&#]*)/.exec(import.meta.url);
    try {
        const list = match ? JSON.parse(decodeURIComponent(match[1].replace(/\+/g, ' '))) : [];
        return Array.isArray(list) ? list : [];
    } catch {
        return [];
    }
})();

const bits = (floats) => new Uint32Array(floats.buffer, floats.byteOffset, floats.length);

class ZelkProcessor extends AudioWorkletProcessor {
    static get parameterDescriptors() {
        return descriptors.map((p) => ({
            name: p.name,
            minValue: p.min,
            maxValue: p.max,
            defaultValue: p.default,
            automationRate: 'k-rate',
        }));
    }

    constructor(options) {
        super();
        const o = options.processorOptions ?? {};
        this.channels = o.channels ?? 2;
        this.remaining = Number.isFinite(o.frames) ? o.frames : Infinity;
        this.failed = false;
        try {
            this.module = instantiateModule(new WebAssembly.Module(o.wasm), o.label ?? 'module');
            this.unit = this.module.createUnit({ rate: sampleRate, channelMask: o.channelMask ?? 0xFFFF });
            this.indices = descriptors.map((p) => this.module.findParameter(p.name));
        } catch (e) {
            this.fail(e);
            return;
        }
        this.last = descriptors.map(() => NaN);
        this.input = new Float32Array(128 * this.channels);
        this.output = new Float32Array(128 * this.channels);
        this.done = 0;
    }

    fail(error) {
        this.failed = true;
        this.port.postMessage({ type: 'error', message: String(error?.message ?? error) });
    }

    process(inputs, outputs, parameters) {
        const out = outputs[0];
        if (this.failed || !out || out.length === 0) return !this.failed;
        const quantum = out[0].length;
        const frames = Math.min(quantum, this.remaining);
        if (frames <= 0) return true;  // past the end: silence
        const channels = this.channels;
        try {
            descriptors.forEach((p, i) => {
                const value = parameters[p.name][0];
                if (!Object.is(value, this.last[i])) {
                    this.module.requireSuccess(this.unit.setParameter(this.indices[i], value), 'set-parameter');
                    this.last[i] = value;
                }
            });
            if (this.input.length < quantum * channels) {
                this.input = new Float32Array(quantum * channels);
                this.output = new Float32Array(quantum * channels);
            }
            // Samples are moved as their bits (Uint32 views), so that a
            // signalling NaN keeps its payload on the way in and out.
            const input = inputs[0] ?? [];
            const interleaved = bits(this.input);
            for (let c = 0; c < channels; ++c) {
                const from = input[c] && bits(input[c]);
                if (from) {
                    for (let n = 0; n < frames; ++n) interleaved[n * channels + c] = from[n];
                } else {
                    for (let n = 0; n < frames; ++n) interleaved[n * channels + c] = 0;
                }
            }
            this.module.requireSuccess(this.unit.read(this.input, this.output, frames, channels), 'read',
                ` at frame ${this.done}`);
            const result = bits(this.output);
            for (let c = 0; c < out.length; ++c) {
                const to = bits(out[c]);
                if (c >= channels) { to.fill(0); continue; }
                for (let n = 0; n < frames; ++n) to[n] = result[n * channels + c];
                to.fill(0, frames);
            }
        } catch (e) {
            this.fail(e);
            return false;
        }
        this.done += frames;
        this.remaining -= frames;
        return true;
    }
}

registerProcessor('zelk-module', ZelkProcessor);
