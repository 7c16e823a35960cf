// The page: the module's name and parameters, its gain curve measured from
// its own output and redrawn as a parameter moves, a test signal or a WAV
// file played live through the AudioWorklet, and the file rendered offline
// through the same worklet and offered as a 32-bit float WAV.
import { loadModule, measureResponse, logFrequencies, audioParamTable, ModuleError } from './zelk.js';
import { looksLikeWav, readWav, wavSampleCount, wavFloatParts, WavError } from './wav.js';

const MODULE_URL = new URL('dsp_lowpass_simple64.wasm', import.meta.url);
// What an OfflineAudioContext takes (Chrome's limits, the smallest of the
// browsers').
const MIN_RATE = 3000, MAX_RATE = 768000, MAX_CHANNELS = 32;
// Decoded samples the page keeps at once (512 MiB of floats); longer files
// are for zelk-host process.
const MAX_SAMPLES = 2 ** 27;
const MAX_FILE_BYTES = 2 ** 30;

const $ = (id) => document.getElementById(id);
const state = {
    module: null,      // the plot's instance, on the main thread
    wasm: null,        // the .wasm bytes, for each worklet
    values: [],        // each parameter's current value
    audio: null,       // { name, rate, channels, frames, samples, encoding }
    live: null,        // { context, node, source }
    contexts: new Set(),  // every AudioContext started for playing, until closed
    playing: 0,        // counts Play clicks and stops: a start that is no longer the latest gives up
    opening: 0,        // counts files opened: only the latest is used
    rendering: false,  // file input is locked while a render runs
    table: null,       // the parameter table for the worklet, or
    tableError: null,  // why the worklet cannot register it
    download: null,    // the object URL of the last render
};

// One message at a time; `about` says what it is about, so that putting
// that right takes it away.
function say(text, kind = 'info', about = '') {
    const box = $('message');
    box.textContent = text;
    box.className = kind;
    box.hidden = text === '';
    box.dataset.about = text === '' ? '' : about;
}

function unsay(about) {
    if ($('message').dataset.about === about) say('');
}

function describeError(e) {
    return e instanceof ModuleError || e instanceof WavError ? e.message : String(e?.message ?? e);
}

// ---- parameters -----------------------------------------------------------

function isLogScale(p) { return p.min > 0 && p.max / p.min >= 100; }

function sliderToValue(p, position) {
    const t = position / 1000;
    const v = isLogScale(p) ? p.min * Math.pow(p.max / p.min, t) : p.min + (p.max - p.min) * t;
    return Math.fround(Number(v.toPrecision(5)));
}

function valueToSlider(p, v) {
    const t = isLogScale(p) ? Math.log(v / p.min) / Math.log(p.max / p.min) : (v - p.min) / (p.max - p.min);
    return Math.round(Math.min(Math.max(t, 0), 1) * 1000);
}

function parameterMap() {
    const map = {};
    state.module.parameters.forEach((p, i) => { map[p.index] = state.values[i]; });
    return map;
}

function setValue(i, value, { fromSlider = false } = {}) {
    const p = state.module.parameters[i];
    if (value === null || !Number.isFinite(value) || value < p.min || value > p.max) {
        const what = value === null ? 'give a number' : `${value} is outside the range`;
        say(`${p.name}: ${what} from ${p.min} to ${p.max} ${p.label}`.trim(), 'error', `parameter ${i}`);
        $(`param-${i}-value`).value = state.values[i];
        return;
    }
    unsay(`parameter ${i}`);
    state.values[i] = Math.fround(value);
    if (!fromSlider) $(`param-${i}`).value = valueToSlider(p, value);
    $(`param-${i}-value`).value = state.values[i];
    if (state.live) {
        const param = state.live.node.parameters.get(p.name);
        param.setValueAtTime(state.values[i], state.live.context.currentTime);
    }
    schedulePlot();
}

function buildControls() {
    const m = state.module;
    $('module-name').textContent = m.name;
    $('module-version').textContent = `version ${m.versionText}, units of ${m.descriptor.unitSize} bytes (wasm32)`;
    const list = $('parameters');
    list.replaceChildren();
    m.parameters.forEach((p, i) => {
        state.values[i] = p.default;
        const row = document.createElement('div');
        row.className = 'parameter';
        const name = document.createElement('label');
        name.htmlFor = `param-${i}`;
        name.textContent = p.name;
        const slider = Object.assign(document.createElement('input'), {
            type: 'range', id: `param-${i}`, min: 0, max: 1000, step: 1, value: valueToSlider(p, p.default),
        });
        slider.addEventListener('input', () => setValue(i, sliderToValue(p, Number(slider.value)), { fromSlider: true }));
        const number = Object.assign(document.createElement('input'), {
            type: 'number', id: `param-${i}-value`, min: p.min, max: p.max, step: 'any', value: p.default,
        });
        // The field's value is '' for text that is not a number.
        number.addEventListener('change', () => setValue(i, number.value.trim() === '' ? null : Number(number.value)));
        const unit = document.createElement('span');
        unit.textContent = p.label;
        const range = document.createElement('div');
        range.className = 'range';
        range.textContent = `${p.min} to ${p.max} ${p.label}, default ${p.default}` +
            (p.description ? `: ${p.description}` : '');
        row.append(name, slider, number, unit, range);
        list.append(row);
    });
}

// ---- the gain curve -------------------------------------------------------

let plotPending = false;
function schedulePlot() {
    if (plotPending) return;
    plotPending = true;
    requestAnimationFrame(() => {
        plotPending = false;
        try {
            drawPlot();
        } catch (e) {
            say(`The gain curve could not be measured: ${describeError(e)}`, 'error');
        }
    });
}

function drawPlot() {
    const rate = Number($('plot-rate').value);
    const response = measureResponse(state.module, rate, parameterMap());
    const canvas = $('plot');
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth, height = canvas.clientHeight;
    canvas.width = width * ratio;
    canvas.height = height * ratio;
    const g = canvas.getContext('2d');
    g.scale(ratio, ratio);
    const left = 48, right = 12, top = 12, bottom = 28;
    const low = 10, high = 0.4995 * rate, floor = -72, ceiling = 6;
    const x = (hz) => left + (width - left - right) * Math.log(hz / low) / Math.log(high / low);
    const y = (db) => top + (height - top - bottom) * (ceiling - Math.max(db, floor)) / (ceiling - floor);
    g.fillStyle = '#fff';
    g.fillRect(0, 0, width, height);
    g.font = '11px sans-serif';
    g.strokeStyle = '#ddd';
    g.fillStyle = '#555';
    g.lineWidth = 1;
    for (let decade = 10; decade < high; decade *= 10) {
        for (let k = 1; k < 10; ++k) {
            const hz = decade * k;
            if (hz > high) break;
            g.beginPath(); g.moveTo(x(hz), top); g.lineTo(x(hz), height - bottom); g.stroke();
        }
        g.fillText(decade >= 1000 ? `${decade / 1000}k` : `${decade}`, x(decade) - 8, height - 10);
    }
    for (let db = ceiling; db >= floor; db -= 12) {
        g.beginPath(); g.moveTo(left, y(db)); g.lineTo(width - right, y(db)); g.stroke();
        g.fillText(`${db} dB`, 4, y(db) + 4);
    }
    g.strokeStyle = '#c33';
    g.lineWidth = 2;
    g.beginPath();
    logFrequencies(rate).forEach((hz, i) => {
        const gy = y(response.gainAt(hz));
        if (i === 0) g.moveTo(x(hz), gy); else g.lineTo(x(hz), gy);
    });
    g.stroke();
    // Where the gain has fallen 3 dB below DC.
    const dc = response.gainDb[0];
    const bin = rate / (2 * (response.gainDb.length - 1));
    let minus3 = null;
    for (let k = 1; k < response.gainDb.length; ++k) {
        if (response.gainDb[k] < dc - 3) {
            const t = (response.gainDb[k - 1] - (dc - 3)) / (response.gainDb[k - 1] - response.gainDb[k]);
            minus3 = (k - 1 + t) * bin;
            break;
        }
    }
    $('plot-info').textContent = `Gain measured from the module's impulse response (${response.length} frames at ${rate} Hz): ` +
        `${dc.toFixed(2)} dB at DC, ` + (minus3 === null ? 'no -3 dB point below half the rate' : `-3 dB at ${minus3.toFixed(1)} Hz`);
    canvas.dataset.minus3db = minus3 ?? '';
}

// ---- audio in -------------------------------------------------------------

function testSignal() {
    const rate = 48000, channels = 2, frames = rate * 4;
    const samples = new Float32Array(frames * channels);
    let seed = 12345;
    for (let n = 0; n < frames; ++n) {
        // White noise on the left, a rising sine sweep on the right.
        seed = (seed * 1103515245 + 12345) >>> 0;
        samples[2 * n] = 0.25 * ((seed / 2 ** 32) * 2 - 1);
        const t = n / rate;
        samples[2 * n + 1] = 0.25 * Math.sin(2 * Math.PI * 20 * (Math.pow(1000, t / 4) - 1) * 4 / Math.log(1000));
    }
    return { name: 'test signal', rate, channels, frames, samples, encoding: 'noise left, sweep right' };
}

// A FLAC file's own rate, from its stream information, or null.
function flacRate(bytes) {
    const b = new Uint8Array(bytes, 0, Math.min(bytes.byteLength, 22));
    if (b.length < 22 || String.fromCharCode(...b.subarray(0, 4)) !== 'fLaC' || (b[4] & 0x7F) !== 0) return null;
    const rate = (b[18] << 12) | (b[19] << 4) | (b[20] >> 4);
    return rate >= MIN_RATE && rate <= MAX_RATE ? rate : null;
}

async function decodeOther(bytes) {
    // The browser's own decoders give the context's rate: a FLAC file's
    // own, any other 48000 Hz.
    const ownRate = flacRate(bytes);
    const context = new OfflineAudioContext(1, 1, ownRate ?? 48000);
    let buffer;
    try {
        buffer = await context.decodeAudioData(bytes);
    } catch (e) {
        throw new WavError(`it is neither a WAV file nor audio this browser can decode (${e?.message || e})`);
    }
    const channels = buffer.numberOfChannels, frames = buffer.length;
    if (channels * frames > MAX_SAMPLES) throw new WavError(`it decodes to ${channels * frames} samples, more than the page holds`);
    const samples = new Float32Array(frames * channels);
    for (let c = 0; c < channels; ++c) {
        const data = buffer.getChannelData(c);
        for (let n = 0; n < frames; ++n) samples[n * channels + c] = data[n];
    }
    const encoding = ownRate ? 'FLAC, decoded by the browser' : `decoded by the browser, resampled to ${buffer.sampleRate} Hz`;
    return { rate: buffer.sampleRate, channels, frames, samples, encoding, decodedByBrowser: true };
}

const NOT_EXACT = 'the browser decoded it, and its decoder scales samples its own way (16-bit FLAC: positives by 1/32767), ' +
    'so the render is not bit-identical to zelk-host process on this file; WAV files are read exactly';

// Each file opened, also one dropped for a later one, counts in the page's
// data-opened once it is settled.
async function openFile(file, note = '') {
    try {
        await openFileNow(file, note);
    } finally {
        document.body.dataset.opened = String(Number(document.body.dataset.opened ?? 0) + 1);
    }
}

async function openFileNow(file, note) {
    const serial = ++state.opening;
    if (state.rendering) {
        say(`Could not open ${file?.name ? `'${file.name}'` : 'the file'}: a render is running; open it when it has finished`, 'error');
        return;
    }
    stopLive();
    // Another file opened meanwhile: that one wins. A render started
    // meanwhile: this file waits for it to finish.
    const stale = () => {
        if (serial === state.opening && state.rendering) {
            say(`Could not open '${file.name}': a render started while it was read; open it again when it has finished`, 'error');
        }
        return serial !== state.opening || state.rendering;
    };
    try {
        if (!file) throw new WavError('no file was given');
        if (file.size === 0) throw new WavError('the file is empty');
        if (file.size > MAX_FILE_BYTES) {
            throw new WavError(`it is ${(file.size / 2 ** 20).toFixed(0)} MiB, more than the page reads (1 GiB); filter it with zelk-host process`);
        }
        // The header first, so that a file too long for the page is
        // refused before it is read whole.
        const head = new Uint8Array(await file.slice(0, 12).arrayBuffer());
        const wav = looksLikeWav(head);
        if (wav) {
            const samples = await wavSampleCount(file);
            if (samples > MAX_SAMPLES) {
                throw new WavError(`it holds ${samples} samples, more than the page holds (${MAX_SAMPLES}); filter it with zelk-host process`);
            }
        }
        if (stale()) return;
        const bytes = await file.arrayBuffer();
        if (stale()) return;
        const audio = wav ? readWav(bytes) : await decodeOther(bytes);
        if (stale()) return;
        if (audio.rate < MIN_RATE || audio.rate > MAX_RATE) {
            throw new WavError(`its sample rate, ${audio.rate} Hz, is outside what the browser renders (${MIN_RATE} to ${MAX_RATE} Hz)`);
        }
        if (audio.channels > MAX_CHANNELS) {
            throw new WavError(`it has ${audio.channels} channels; the page renders at most ${MAX_CHANNELS} (zelk-host process takes any number)`);
        }
        audio.name = file.name;
        useAudio(audio);
        if (audio.decodedByBrowser) {
            audio.encoding += ' (not bit-identical to zelk-host)';
            useAudio(audio);
            note = `${note ? `${note} ` : ''}${file.name}: ${NOT_EXACT}.`;
        }
        if (note) say(note, 'warning');
        if (audio.truncated) say(`${file.name} holds ${audio.frames} frames of the ${audio.truncated} its header declares; the page uses those.`, 'warning');
    } catch (e) {
        if (stale()) return;
        const kept = state.audio ? ` (${state.audio.name} stays loaded)` : '';
        say(`Could not open ${file?.name ? `'${file.name}'` : 'the file'}: ${describeError(e)}${kept}`, 'error');
    }
}

function useAudio(audio) {
    state.audio = audio;
    const seconds = audio.frames / audio.rate;
    $('file-info').textContent = `${audio.name}: ${audio.channels} channel${audio.channels === 1 ? '' : 's'}, ` +
        `${audio.rate} Hz, ${audio.frames} frames (${seconds.toFixed(2)} s), ${audio.encoding}`;
    $('play').disabled = state.table === null;
    $('render').disabled = state.table === null || state.rendering;
    $('download').hidden = true;
    say('');
}

// ---- audio out ------------------------------------------------------------

function workletUrl() {
    if (state.table === null) throw new ModuleError(state.tableError);
    const url = new URL('worklet.js', import.meta.url);
    url.searchParams.set('parameters', JSON.stringify(state.table));
    return url.href;
}

function makeNode(context, audio, frames, values = state.values) {
    const node = new AudioWorkletNode(context, 'zelk-module', {
        numberOfInputs: 1,
        numberOfOutputs: 1,
        channelCount: audio.channels,
        channelCountMode: 'explicit',
        channelInterpretation: 'discrete',
        outputChannelCount: [audio.channels],
        processorOptions: { wasm: state.wasm, channels: audio.channels, frames, label: MODULE_URL.pathname },
    });
    state.module.parameters.forEach((p, i) => { node.parameters.get(p.name).value = values[i]; });
    return node;
}

const bits = (floats) => new Uint32Array(floats.buffer, floats.byteOffset, floats.length);

function bufferOf(context, audio) {
    const buffer = context.createBuffer(audio.channels, audio.frames, audio.rate);
    // As bits, so that a NaN keeps its payload.
    const plane = new Float32Array(audio.frames), to = bits(plane), from = bits(audio.samples);
    for (let c = 0; c < audio.channels; ++c) {
        for (let n = 0; n < audio.frames; ++n) to[n] = from[n * audio.channels + c];
        buffer.copyToChannel(plane, c);
    }
    return buffer;
}

async function playLive() {
    stopLive();
    const audio = state.audio;
    if (!audio) return;
    // Off at once: a second click while this one starts does nothing.
    $('play').disabled = true;
    $('stop').disabled = false;
    const serial = ++state.playing;
    let context = null;
    try {
        const url = workletUrl();
        context = new AudioContext();
        state.contexts.add(context);
        await context.audioWorklet.addModule(url);
        if (serial !== state.playing) return;  // stopped meanwhile (stopLive closed the context)
        const node = makeNode(context, audio, undefined);
        node.port.onmessage = (e) => { if (e.data?.type === 'error') say(`The module stopped: ${e.data.message}`, 'error'); };
        node.onprocessorerror = () => say('The worklet stopped with an error.', 'error');
        const source = context.createBufferSource();
        source.buffer = bufferOf(context, audio);
        source.loop = true;
        source.connect(node).connect(context.destination);
        source.start();
        state.live = { context, node, source };
        $('status').textContent = `Playing ${audio.name} through the module at ${context.sampleRate} Hz`;
    } catch (e) {
        if (serial !== state.playing) return;
        stopLive();
        say(`Could not play: ${describeError(e)}`, 'error');
    }
}

// Stops what plays and closes every context started, also one still
// starting.
function stopLive() {
    ++state.playing;
    if (state.live) state.live.source.stop();
    state.live = null;
    for (const context of state.contexts) context.close().catch(() => {});
    state.contexts.clear();
    $('stop').disabled = true;
    $('play').disabled = state.audio === null || state.table === null;
    if (state.module) $('status').textContent = 'Ready';
}

// The whole file through the worklet in an OfflineAudioContext at the
// file's own rate: the samples `zelk-host process --block 128` gives.
async function renderOffline(audio, values) {
    if (!audio) throw new WavError('no file or test signal is loaded');
    const context = new OfflineAudioContext({ numberOfChannels: audio.channels, length: audio.frames, sampleRate: audio.rate });
    await context.audioWorklet.addModule(workletUrl());
    const node = makeNode(context, audio, audio.frames, values);
    let failure = null;
    node.port.onmessage = (e) => { if (e.data?.type === 'error') failure = e.data.message; };
    context.destination.channelCount = audio.channels;
    context.destination.channelCountMode = 'explicit';
    context.destination.channelInterpretation = 'discrete';
    const source = context.createBufferSource();
    source.buffer = bufferOf(context, audio);
    source.connect(node).connect(context.destination);
    source.start(0);
    const rendered = await context.startRendering();
    // The port's message comes after the quantum that failed.
    await new Promise((resolve) => setTimeout(resolve, 0));
    if (failure) throw new ModuleError(`the module stopped: ${failure}`);
    const samples = new Float32Array(audio.frames * audio.channels), to = bits(samples);
    for (let c = 0; c < audio.channels; ++c) {
        const plane = bits(rendered.getChannelData(c));
        for (let n = 0; n < audio.frames; ++n) to[n * audio.channels + c] = plane[n];
    }
    return samples;
}

// The rendered file as a Blob made of parts, read back at its first and
// last bytes: a browser that cannot hold it gives a Blob that reads as an
// error, not a dead link.
async function offerableBlob(parts) {
    const blob = new Blob(parts, { type: 'audio/wav' });
    const total = parts.reduce((n, p) => n + p.byteLength, 0);
    const last = parts[parts.length - 1];
    const expect = [[0, new Uint8Array(parts[0], 0, 4)],
        [total - 4, new Uint8Array(last.buffer ?? last, (last.byteOffset ?? 0) + last.byteLength - 4, 4)]];
    try {
        if (blob.size !== total) throw new Error(`it holds ${blob.size} bytes of ${total}`);
        for (const [at, want] of expect) {
            const got = new Uint8Array(await blob.slice(at, at + 4).arrayBuffer());
            if (got.some((b, i) => b !== want[i])) throw new Error(`its bytes at ${at} read back wrong`);
        }
    } catch (e) {
        throw new WavError(`the rendered file (${(total / 2 ** 20).toFixed(0)} MiB) could not be kept by the browser ` +
            `(${e?.message || e}); filter a file this long with zelk-host process`);
    }
    return blob;
}

async function renderAndOffer() {
    const button = $('render');
    // What the render is made from, fixed when it starts; opening another
    // file waits until it has finished.
    const audio = state.audio;
    const values = state.values.slice();
    const setting = state.module.parameters.map((p, i) => `${p.name} ${values[i]}${p.label ? ` ${p.label}` : ''}`).join(', ');
    state.rendering = true;
    button.disabled = true;
    $('file').disabled = true;
    $('test-signal').disabled = true;
    $('download').hidden = true;
    if (state.download) URL.revokeObjectURL(state.download);
    state.download = null;
    $('render-info').textContent = `Rendering ${audio?.name} at ${setting}…`;
    try {
        const started = performance.now();
        const samples = await renderOffline(audio, values);
        const blob = await offerableBlob(wavFloatParts(samples, audio.channels, audio.rate));
        if (state.audio !== audio) throw new WavError(`${audio.name} is no longer loaded; its render is dropped`);
        state.download = URL.createObjectURL(blob);
        const link = $('download');
        const stem = audio.name.replace(/\.[^.]*$/, '') || 'output';
        link.href = state.download;
        link.download = `${stem}-filtered.wav`;
        link.textContent = `Download ${link.download} (${audio.name} at ${setting})`;
        link.dataset.source = audio.name;
        link.dataset.parameters = JSON.stringify(values);
        link.hidden = false;
        $('render-info').textContent = `${audio.frames} frames of ${audio.name} rendered at ${setting} in ` +
            `${((performance.now() - started) / 1000).toFixed(2)} s (32-bit float WAV)`;
    } catch (e) {
        $('render-info').textContent = '';
        say(`Could not render ${audio?.name ?? ''}: ${describeError(e)}`.replace(/ +:/, ':'), 'error');
    } finally {
        state.rendering = false;
        button.disabled = state.audio === null;
        $('file').disabled = false;
        $('test-signal').disabled = false;
    }
}

// ---- start ----------------------------------------------------------------

// Every step of starting: whatever fails is a message on the page, never
// a page left at "Loading the module…".
async function start() {
    $('status').textContent = 'Loading the module…';
    try {
        const response = await fetch(MODULE_URL);
        if (!response.ok) throw new ModuleError(`${MODULE_URL.pathname}: ${response.status} ${response.statusText}`);
        state.wasm = await response.arrayBuffer();
        state.module = await loadModule(state.wasm.slice(0), MODULE_URL.pathname);
        buildControls();
    } catch (e) {
        $('status').textContent = 'The module could not be loaded.';
        say(describeError(e), 'error');
        document.body.dataset.ready = 'failed';
        return;
    }
    try {
        state.table = audioParamTable(state.module);
    } catch (e) {
        state.tableError = `the module cannot be played or rendered here: ${describeError(e)}`;
    }
    $('plot-rate').addEventListener('change', schedulePlot);
    window.addEventListener('resize', schedulePlot);
    $('file').addEventListener('change', () => { openFile($('file').files[0]); });
    const drop = $('drop');
    drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
    drop.addEventListener('dragleave', () => drop.classList.remove('over'));
    drop.addEventListener('drop', (e) => {
        e.preventDefault();
        drop.classList.remove('over');
        const files = e.dataTransfer?.files;
        if (!files || files.length === 0) {
            say('Nothing was dropped that the page can read: drop an audio file.', 'error');
            return;
        }
        openFile(files[0], files.length > 1 ? `${files.length} files were dropped; the page opened the first, ${files[0].name}.` : '');
    });
    $('test-signal').addEventListener('click', () => {
        if (state.rendering) return;
        ++state.opening;
        stopLive();
        useAudio(testSignal());
    });
    $('play').addEventListener('click', playLive);
    $('stop').addEventListener('click', stopLive);
    $('render').addEventListener('click', renderAndOffer);
    $('status').textContent = 'Ready';
    try {
        drawPlot();
    } catch (e) {
        say(`The gain curve could not be measured: ${describeError(e)}`, 'error');
    }
    if (state.tableError) say(state.tableError.replace(/^t/, 'T'), 'error');
    document.body.dataset.ready = 'true';
}

start().catch((e) => {
    $('status').textContent = 'The page could not start.';
    say(describeError(e), 'error');
    document.body.dataset.ready = 'failed';
});
