// WAV files in and out, in the page: reading gives the samples as floats
// exactly as libsndfile normalises them (so that the page and
// `zelk-host process` filter the very same input), writing gives 32-bit
// float WAV. Every way a file can be wrong is one WavError with a message
// for the person who chose it.

export class WavError extends Error {
    constructor(message) {
        super(message);
        this.name = 'WavError';
    }
}

const PCM = 1, FLOAT = 3, EXTENSIBLE = 0xFFFE;
// What follows the format tag in an extensible sub-format GUID.
const GUID_TAIL = [0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71];
// A RIFF data size from this on is a placeholder of a writer that never
// closed the file (as 0 is): the samples run to the end of the file.
const PLACEHOLDER_SIZE = 0x7FFFF000;

function fourcc(view, at) {
    return String.fromCharCode(view.getUint8(at), view.getUint8(at + 1), view.getUint8(at + 2), view.getUint8(at + 3));
}

// True when the bytes start like a RIFF/RF64 WAVE file (other formats go to
// the browser's own decoder).
export function looksLikeWav(bytes) {
    if (bytes.byteLength < 12) return false;
    const v = new DataView(bytes.buffer ?? bytes, bytes.byteOffset ?? 0, 12);
    const riff = fourcc(v, 0);
    return (riff === 'RIFF' || riff === 'RF64') && fourcc(v, 8) === 'WAVE';
}

// The samples a WAV file's data chunk holds (header bytes not counted),
// from its chunk headers alone, read one by one from a Blob wherever they
// are; null when readWav is to say what is wrong.
export async function wavSampleCount(file) {
    const read = async (at, n) => new DataView(await file.slice(at, at + n).arrayBuffer());
    const riff = fourcc(await read(0, 4), 0);
    let bytesPer = null, channels = 1, rf64Size = null;
    for (let at = 12, chunks = 0; at + 8 <= file.size && chunks < 4096; ++chunks) {
        const h = await read(at, 8);
        const id = fourcc(h, 0);
        let size = h.getUint32(4, true);
        const body = at + 8;
        if (id === 'ds64' && size >= 16 && body + 16 <= file.size) {
            const d = await read(body, 16);
            rf64Size = d.getUint32(8, true) + d.getUint32(12, true) * 2 ** 32;
        } else if (id === 'fmt ' && size >= 16 && body + 16 <= file.size) {
            const f = await read(body, 16);
            channels = Math.max(1, f.getUint16(2, true));
            bytesPer = Math.max(1, Math.ceil(f.getUint16(14, true) / 8));
        } else if (id === 'data') {
            if (bytesPer === null) return null;
            const rest = file.size - body;
            if (riff === 'RF64' && size === 0xFFFFFFFF && rf64Size !== null) size = rf64Size;
            const bytes = riff === 'RIFF' && (size === 0 || size >= PLACEHOLDER_SIZE) ? rest : Math.min(size, rest);
            return Math.floor(bytes / (bytesPer * channels)) * channels;
        }
        at = body + size + (size & 1);
    }
    return null;
}

// Reads a WAV file: { rate, channels, frames, bits, encoding, samples }
// with the samples interleaved in one Float32Array.
export function readWav(buffer) {
    const bytes = buffer instanceof ArrayBuffer ? new Uint8Array(buffer) : buffer;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    if (bytes.byteLength < 12) throw new WavError(`it is ${bytes.byteLength} bytes long, too short for a WAV file`);
    const riff = fourcc(view, 0);
    if ((riff !== 'RIFF' && riff !== 'RF64') || fourcc(view, 8) !== 'WAVE') {
        throw new WavError('it is not a WAV file (no RIFF/WAVE header)');
    }
    let format = null;
    let data = null;
    let rf64DataSize = null;
    for (let at = 12; at + 8 <= bytes.byteLength;) {
        const id = fourcc(view, at);
        let size = view.getUint32(at + 4, true);
        const body = at + 8;
        if (id === 'ds64' && size >= 24) {
            rf64DataSize = view.getUint32(body + 8, true) + view.getUint32(body + 12, true) * 2 ** 32;
        } else if (id === 'fmt ') {
            if (data) throw new WavError('its format chunk comes after its data chunk, which zelk-host does not read either');
            if (size < 16 || body + 16 > bytes.byteLength) throw new WavError('its format chunk is cut short');
            let tag = view.getUint16(body, true);
            const channels = view.getUint16(body + 2, true);
            const rate = view.getUint32(body + 4, true);
            const blockAlign = view.getUint16(body + 12, true);
            const bits = view.getUint16(body + 14, true);
            if (tag === EXTENSIBLE) {
                if (size < 40 || body + 40 > bytes.byteLength) throw new WavError('its extensible format chunk is cut short');
                tag = view.getUint16(body + 24, true);  // the sub-format GUID's first two bytes
                if (GUID_TAIL.some((b, i) => view.getUint8(body + 26 + i) !== b)) {
                    throw new WavError('its extensible sub-format GUID is not one of PCM or float, which zelk-host does not read either');
                }
            }
            format = { tag, channels, rate, blockAlign, bits };
        } else if (id === 'data') {
            if (data) throw new WavError('it has a second data chunk, which zelk-host does not read either');
            if (riff === 'RF64' && size === 0xFFFFFFFF && rf64DataSize !== null) size = rf64DataSize;
            const rest = bytes.byteLength - body;
            // A size of 0 or a placeholder: the samples run to the end.
            const open = riff === 'RIFF' && (size === 0 || size >= PLACEHOLDER_SIZE);
            data = { at: body, size: open ? rest : Math.min(size, rest), declared: open ? rest : size };
            if (open || body + size > bytes.byteLength) break;
        }
        at = body + size + (size & 1);
    }
    if (!format) throw new WavError('it has no format chunk');
    if (!data) throw new WavError('it has no data chunk');
    const { tag, channels, rate, bits } = format;
    if (channels === 0) throw new WavError('it declares no channels');
    if (rate === 0) throw new WavError('it declares a sample rate of 0 Hz');
    let bytesPer, read, encoding;
    if (tag === PCM && bits >= 1 && bits <= 8) {
        bytesPer = 1; encoding = `${bits}-bit PCM`;
        read = (at) => (view.getUint8(at) - 128) / 128;
    } else if (tag === PCM && bits > 8 && bits <= 16) {
        bytesPer = 2; encoding = `${bits}-bit PCM`;
        read = (at) => view.getInt16(at, true) / 32768;
    } else if (tag === PCM && bits > 16 && bits <= 24) {
        bytesPer = 3; encoding = `${bits}-bit PCM`;
        read = (at) => ((view.getUint8(at) | (view.getUint8(at + 1) << 8) | (view.getInt8(at + 2) << 16))) / 8388608;
    } else if (tag === PCM && bits > 24 && bits <= 32) {
        bytesPer = 4; encoding = `${bits}-bit PCM`;
        read = (at) => Math.fround(view.getInt32(at, true)) / 2147483648;
    } else if (tag === FLOAT && bits === 32) {
        bytesPer = 4; encoding = '32-bit float';
        read = null;  // copied as their bits, below
    } else if (tag === FLOAT && bits === 64) {
        bytesPer = 8; encoding = '64-bit float';
        read = (at) => view.getFloat64(at, true);
    } else {
        throw new WavError(`its encoding (format ${tag}, ${bits} bits) is not one the page reads; ` +
            'convert it to PCM or float WAV, or filter it with zelk-host process');
    }
    const frameBytes = bytesPer * channels;
    const frames = Math.floor(data.size / frameBytes);
    if (frames === 0) throw new WavError('it holds no audio frames');
    const samples = new Float32Array(frames * channels);
    if (read) {
        for (let i = 0, at = data.at; i < samples.length; ++i, at += bytesPer) samples[i] = read(at);
    } else {
        // As bits, not through JavaScript numbers (which would quiet a
        // signalling NaN); every browser is little-endian.
        new Uint8Array(samples.buffer).set(bytes.subarray(data.at, data.at + samples.length * 4));
    }
    const declaredFrames = Math.floor(data.declared / frameBytes);
    return { rate, channels, frames, bits, encoding, samples, truncated: declaredFrames > frames ? declaredFrames : null };
}

// 32-bit float WAV of interleaved samples (WAVE_FORMAT_EXTENSIBLE beyond two
// channels, as libsndfile writes them).
export function writeWavFloat(samples, channels, rate) {
    const parts = wavFloatParts(samples, channels, rate);
    const out = new Uint8Array(parts.reduce((n, p) => n + p.byteLength, 0));
    let at = 0;
    for (const p of parts) {
        out.set(new Uint8Array(p.buffer ?? p, p.byteOffset ?? 0, p.byteLength), at);
        at += p.byteLength;
    }
    return out.buffer;
}

// The same file as its header and then the samples in slices of at most
// `slice` bytes, for a Blob made of parts (no one copy of the whole file).
export function wavFloatParts(samples, channels, rate, slice = 2 ** 24) {
    const extensible = channels > 2;
    const fmtSize = extensible ? 40 : 18;
    const dataBytes = samples.length * 4;
    const total = 12 + (8 + fmtSize) + 12 + 8 + dataBytes;
    if (total > 0xFFFFFFFF) throw new WavError('the output would pass 4 GiB, beyond what a WAV file holds');
    const header = new ArrayBuffer(total - dataBytes);
    const v = new DataView(header);
    const text = (at, s) => { for (let i = 0; i < s.length; ++i) v.setUint8(at + i, s.charCodeAt(i)); };
    text(0, 'RIFF'); v.setUint32(4, total - 8, true); text(8, 'WAVE');
    let at = 12;
    text(at, 'fmt '); v.setUint32(at + 4, fmtSize, true);
    v.setUint16(at + 8, extensible ? EXTENSIBLE : FLOAT, true);
    v.setUint16(at + 10, channels, true);
    v.setUint32(at + 12, rate, true);
    v.setUint32(at + 16, rate * channels * 4, true);
    v.setUint16(at + 20, channels * 4, true);
    v.setUint16(at + 22, 32, true);
    v.setUint16(at + 24, fmtSize - 18, true);
    if (extensible) {
        v.setUint16(at + 26, 32, true);  // valid bits
        v.setUint32(at + 28, 0, true);   // no speaker positions
        // KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
        const guid = [0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71];
        guid.forEach((b, i) => v.setUint8(at + 32 + i, b));
    }
    at += 8 + fmtSize;
    text(at, 'fact'); v.setUint32(at + 4, 4, true); v.setUint32(at + 8, samples.length / channels, true);
    at += 12;
    text(at, 'data'); v.setUint32(at + 4, dataBytes, true);
    // The samples as their bytes (every browser is little-endian).
    const parts = [header];
    const bytes = new Uint8Array(samples.buffer, samples.byteOffset, dataBytes);
    for (let from = 0; from < dataBytes; from += slice) parts.push(bytes.subarray(from, Math.min(from + slice, dataBytes)));
    return parts;
}
