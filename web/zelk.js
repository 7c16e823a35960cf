// A small JavaScript host for ZELK DSP modules built for wasm32: it
// instantiates a module's .wasm, reads and checks the descriptor from the
// module's linear memory as the reference host library does (the records in
// their wasm32 layout, host/contract.h), places units and sample buffers in
// that memory, sets parameters and runs blocks. Plain ES module, no
// dependencies; it runs in a page, in an AudioWorklet and under Node.
//
// What differs from a native host: there is no dynamic loading (the .wasm
// file is instantiated, not opened by the OS loader), callbacks are indices
// into the module's function table, and the host's own set-parameter
// operation is a function the host adds to that table.

// The records' offsets and sizes on wasm32 (32-bit pointers).
export const Layout = Object.freeze({
    descriptor: Object.freeze({
        size: 148, name: 0, nameSize: 32, version: 32, create: 40, reset: 48, read: 52,
        parameterCount: 60, parameters: 68, setParameter: 72, getParameter: 76,
        effectKind: 108, unitSize: 112, getMemoryUsed: 140,
    }),
    parameter: Object.freeze({
        size: 52, min: 0, max: 4, default: 8, name: 12, nameSize: 16, label: 28, labelSize: 20,
        description: 48,
    }),
    state: Object.freeze({ size: 16, hostData: 0, channelMask: 8 }),
    system: Object.freeze({ size: 1840, outputRate: 1832 }),
    unit: Object.freeze({ size: 372, methods: 0, system: 36, state: 48, descriptionCopy: 152 }),
    parameterTextCapacity: 32,
    usageCategories: 32,
    effectUnitsCategory: 14,
});

// The host's limits, as the reference host library's.
export const Limits = Object.freeze({
    parameterCount: 4096,
    unitSize: 64 * 1024 * 1024,
    stringLength: 64 * 1024,
    channels: 1024,
});

export const ENTRY_POINT = 'ZELKGetDSPDescriptionEx';

// Every failure of the host: one line a person can act on.
export class ModuleError extends Error {
    constructor(message) {
        super(message);
        this.name = 'ModuleError';
    }
}

const UNIT_ALIGNMENT = 64;

// A call into the module: a trap (a WebAssembly.RuntimeError, "unreachable",
// "memory access out of bounds") becomes a ModuleError naming the call.
function guarded(label, what, fn) {
    return (...args) => {
        try {
            return fn(...args);
        } catch (e) {
            if (e instanceof WebAssembly.RuntimeError) throw new ModuleError(`${label}: the module trapped in ${what} (${e.message})`);
            throw e;
        }
    };
}

// An argument that must be a whole number from `low` to `high`.
function requireInteger(value, low, high, what) {
    if (typeof value !== 'number' || !Number.isInteger(value) || value < low || value > high) {
        const shown = typeof value === 'string' ? `'${value}'` : typeof value === 'number' ? String(value) : typeof value;
        throw new ModuleError(`${what} ${shown} is not a whole number from ${low} to ${high}`);
    }
    return value;
}

function requireModule(module) {
    if (!(module instanceof ZelkModule)) throw new ModuleError('the first argument must be a module from loadModule or instantiateModule');
}

function requireSamples(array, what) {
    if (!(array instanceof Float32Array)) {
        const shown = array === null ? 'null' : Array.isArray(array) ? 'an Array' : typeof array === 'object' ? array.constructor?.name ?? 'an object' : typeof array;
        throw new ModuleError(`the ${what} must be a Float32Array, not ${shown}`);
    }
    return array;
}

// UTF-8 to a string, bytes that are not UTF-8 as U+FFFD (TextDecoder is
// not there in an AudioWorklet).
function decodeUtf8(bytes) {
    if (typeof TextDecoder === 'function') return new TextDecoder('utf-8').decode(bytes);
    let text = '';
    for (let i = 0; i < bytes.length;) {
        const b = bytes[i];
        let need = 0, cp = 0, min = 0;
        if (b < 0x80) { text += String.fromCharCode(b); i += 1; continue; }
        if (b >= 0xC2 && b <= 0xDF) { need = 1; cp = b & 0x1F; min = 0x80; }
        else if (b >= 0xE0 && b <= 0xEF) { need = 2; cp = b & 0x0F; min = 0x800; }
        else if (b >= 0xF0 && b <= 0xF4) { need = 3; cp = b & 0x07; min = 0x10000; }
        else { text += '\uFFFD'; i += 1; continue; }
        let j = 1;
        for (; j <= need && i + j < bytes.length && (bytes[i + j] & 0xC0) === 0x80; ++j) {
            cp = (cp << 6) | (bytes[i + j] & 0x3F);
        }
        if (j <= need || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            text += '\uFFFD';
            i += Math.max(1, j - 1);
            continue;
        }
        text += String.fromCodePoint(cp);
        i += need + 1;
    }
    return text;
}

// A one-function wasm module that exports a JavaScript function with the
// type (i32, i32, f32) -> i32, so that it can be placed in a table.
const SET_PARAMETER_WRAPPER = new Uint8Array([
    0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,
    0x01, 0x08, 0x01, 0x60, 0x03, 0x7f, 0x7f, 0x7d, 0x01, 0x7f,  // type: (i32 i32 f32) -> i32
    0x02, 0x07, 0x01, 0x01, 0x65, 0x01, 0x66, 0x00, 0x00,        // import "e" "f"
    0x07, 0x05, 0x01, 0x01, 0x66, 0x00, 0x00,                    // export "f"
]);

function wrapSetParameter(fn) {
    const instance = new WebAssembly.Instance(new WebAssembly.Module(SET_PARAMETER_WRAPPER), { e: { f: fn } });
    return instance.exports.f;
}

// A module instantiated from its compiled code. Synchronous, so that an
// AudioWorklet can do it in its constructor.
export function instantiateModule(compiled, label = 'module') {
    if (!(compiled instanceof WebAssembly.Module)) {
        throw new ModuleError(`${label}: not a compiled WebAssembly module`);
    }
    let memoryRef = null;
    const imports = {};
    for (const wanted of WebAssembly.Module.imports(compiled)) {
        const space = (imports[wanted.module] ??= {});
        if (wanted.module === 'env' && wanted.name === 'emscripten_notify_memory_growth') {
            space[wanted.name] = () => { if (memoryRef) memoryRef.grew(); };
        } else {
            throw new ModuleError(`${label} imports ${wanted.module}.${wanted.name}, which this host does not provide`);
        }
    }
    let instance;
    try {
        instance = new WebAssembly.Instance(compiled, imports);
    } catch (e) {
        throw new ModuleError(`${label} cannot be instantiated: ${e.message}`);
    }
    const module = new ZelkModule(instance, label);
    memoryRef = module;
    return module;
}

// From .wasm bytes (an ArrayBuffer or typed array), a Response or a URL.
export async function loadModule(source, label) {
    let bytes = source;
    const isResponse = typeof Response !== 'undefined' && source instanceof Response;
    if (typeof source === 'string' || source instanceof URL || isResponse) {
        label ??= isResponse ? source.url || 'module' : String(source);
        let response = source;
        try {
            if (!isResponse) response = await fetch(source);
        } catch (e) {
            throw new ModuleError(`module ${label} could not be fetched: ${e?.cause?.message ?? e?.message ?? e}`);
        }
        if (!response.ok) throw new ModuleError(`module ${label}: ${response.status} ${response.statusText}`.trim());
        bytes = await response.arrayBuffer();
    }
    label ??= 'module';
    let compiled;
    try {
        compiled = await WebAssembly.compile(bytes);
    } catch (e) {
        throw new ModuleError(`${label} is not a WebAssembly module: ${e.message}`);
    }
    return instantiateModule(compiled, label);
}

export class ZelkModule {
    constructor(instance, label) {
        this.label = label;
        const x = instance.exports;
        const kinds = [[ENTRY_POINT, 'a function', (v) => typeof v === 'function'],
            ['memory', 'a memory', (v) => v instanceof WebAssembly.Memory],
            ['__indirect_function_table', 'a table', (v) => v instanceof WebAssembly.Table],
            ['malloc', 'a function', (v) => typeof v === 'function'], ['free', 'a function', (v) => typeof v === 'function']];
        for (const [name, kind, is] of kinds) {
            if (!(name in x)) throw new ModuleError(`${label} does not export ${name}`);
            if (!is(x[name])) throw new ModuleError(`${label} exports ${name}, but not as ${kind}`);
        }
        this.exports = x;
        this.memory = x.memory;
        this.table = x.__indirect_function_table;
        this.malloc = guarded(label, 'malloc', x.malloc);
        this.free = guarded(label, 'free', x.free);
        // A reactor's start function, run before anything else.
        if (typeof x._initialize === 'function') guarded(label, '_initialize', x._initialize)();
        this.grew();

        const at = guarded(label, ENTRY_POINT, x[ENTRY_POINT])() >>> 0;
        if (at === 0) throw new ModuleError(`${label}: ${ENTRY_POINT} returned null`);
        if (!this.readable(at, Layout.descriptor.size)) {
            throw new ModuleError(`${label}: the descriptor at 0x${at.toString(16)} is not in the module's memory`);
        }
        // The host's copy, checked before anything in it is followed.
        this.descriptorBytes = this.u8.slice(at, at + Layout.descriptor.size);
        this.descriptorAddress = at;
        this.descriptor = this.checkDescriptor(new DataView(this.descriptorBytes.buffer));

        // The host's table of operations: entry 0 hands the value on to the
        // module's set-parameter callback from the unit's descriptor copy.
        const hostSetParameter = (unit, index, value) => {
            const callback = this.view.getUint32(unit + Layout.unit.descriptionCopy + Layout.descriptor.setParameter, true);
            return this.callback(callback)(unit + Layout.unit.state, index, value);
        };
        let slot;
        try {
            slot = this.table.grow(1);
            this.table.set(slot, wrapSetParameter(hostSetParameter));
        } catch (e) {
            throw new ModuleError(`${label}: its function table cannot take the host's operation (${e.message})`);
        }
        this.methods = this.allocate(4, 4);
        this.view.setUint32(this.methods, slot, true);
        this.units = new Set();
    }

    // Views of linear memory, made again whenever it has grown.
    grew() {
        this.u8 = new Uint8Array(this.memory.buffer);
        this.view = new DataView(this.memory.buffer);
        this.f32 = new Float32Array(this.memory.buffer);
    }

    fresh() {
        if (this.u8.buffer !== this.memory.buffer || this.u8.byteLength === 0) this.grew();
    }

    readable(address, size) {
        this.fresh();
        return address > 0 && size >= 0 && address + size <= this.memory.buffer.byteLength;
    }

    // A callback in the function table, or null when the index holds none.
    callback(index) {
        if (index === 0 || index >= this.table.length) return null;
        return this.table.get(index);
    }

    allocate(size, alignment = 16) {
        const raw = this.malloc(size + alignment) >>> 0;
        if (raw === 0) throw new ModuleError(`${this.label}: out of memory for ${size} bytes`);
        if (!this.readable(raw, size + alignment)) {
            throw new ModuleError(`${this.label}: malloc(${size + alignment}) returned 0x${raw.toString(16)}, outside the module's memory (${this.memory.buffer.byteLength} bytes)`);
        }
        const aligned = Math.ceil((raw + 1) / alignment) * alignment;
        this.u8.fill(0, aligned, aligned + size);
        this.rawOf ??= new Map();
        this.rawOf.set(aligned, raw);
        return aligned;
    }

    release(address) {
        const raw = this.rawOf?.get(address);
        if (raw !== undefined) {
            this.rawOf.delete(address);
            this.free(raw);
        }
    }

    text(address, size, what) {
        const bytes = this.u8.subarray(address, address + size);
        const end = bytes.indexOf(0);
        if (end < 0) throw new ModuleError(`${this.label}: ${what} is not NUL-terminated within its ${size} bytes`);
        return decodeUtf8(bytes.subarray(0, end));
    }

    checkDescriptor(d) {
        const D = Layout.descriptor;
        const label = this.label;
        const nameBytes = this.descriptorBytes.subarray(D.name, D.name + D.nameSize);
        const end = nameBytes.indexOf(0);
        if (end < 0) throw new ModuleError(`${label}: the name is not NUL-terminated within its ${D.nameSize} bytes`);
        const result = {
            name: decodeUtf8(nameBytes.subarray(0, end)),
            version: d.getUint32(D.version, true),
            effectKind: d.getInt32(D.effectKind, true),
            unitSize: d.getInt32(D.unitSize, true),
            parameterCount: d.getInt32(D.parameterCount, true),
            callbacks: {},
            parameters: [],
        };
        // Each callback: in the function table, taking the contract's
        // number of arguments (a wasm function's length is its arity).
        for (const [key, name, arity] of [['create', 'create', 1], ['reset', 'reset', 1], ['read', 'read', 6],
            ['setParameter', 'set-parameter', 3], ['getParameter', 'get-parameter', 4],
            ['getMemoryUsed', 'memory-used', 2]]) {
            const index = d.getUint32(D[key], true);
            if (index === 0) throw new ModuleError(`${label} has no ${name} callback`);
            let fn = null;
            try { fn = this.callback(index); } catch { fn = null; }
            if (typeof fn !== 'function') {
                throw new ModuleError(`${label}: ${name} callback ${index} is not in the module's function table`);
            }
            if (fn.length !== arity) {
                throw new ModuleError(`${label}: ${name} callback ${index} takes ${fn.length} arguments, not ${arity}`);
            }
            result.callbacks[key] = guarded(label, `its ${name} callback`, fn);
        }
        if (result.unitSize < Layout.unit.size) {
            throw new ModuleError(`${label}: unit size ${result.unitSize} is smaller than the host's part (${Layout.unit.size} bytes)`);
        }
        if (result.unitSize > Limits.unitSize) {
            throw new ModuleError(`${label}: unit size ${result.unitSize} is beyond the host's limit of ${Limits.unitSize} bytes`);
        }
        const count = result.parameterCount;
        if (count < 0 || count > Limits.parameterCount) {
            throw new ModuleError(`${label}: parameter count ${count} is outside the host's limits of 0 to ${Limits.parameterCount}`);
        }
        if (count === 0) return result;
        const P = Layout.parameter;
        const table = d.getUint32(D.parameters, true);
        if (!this.readable(table, count * P.size)) {
            throw new ModuleError(`${label}: parameter table at 0x${table.toString(16)} (${count} rows of ${P.size} bytes) is not in the module's memory`);
        }
        // The host's copy of the table.
        const rows = new DataView(this.u8.slice(table, table + count * P.size).buffer);
        const rowBytes = new Uint8Array(rows.buffer);
        for (let i = 0; i < count; ++i) {
            const base = i * P.size;
            const field = (offset, size, what) => {
                const bytes = rowBytes.subarray(base + offset, base + offset + size);
                const stop = bytes.indexOf(0);
                if (stop < 0) throw new ModuleError(`${label}: parameter ${i}'s ${what} is not NUL-terminated within its ${size} bytes`);
                return decodeUtf8(bytes.subarray(0, stop));
            };
            const row = {
                index: i,
                min: rows.getFloat32(base + P.min, true),
                max: rows.getFloat32(base + P.max, true),
                default: rows.getFloat32(base + P.default, true),
                name: field(P.name, P.nameSize, 'name'),
                label: field(P.label, P.labelSize, 'label'),
                description: null,
            };
            const description = rows.getUint32(base + P.description, true);
            if (description !== 0) row.description = this.string(description, `parameter ${i}'s description`);
            result.parameters.push(row);
        }
        return result;
    }

    // A string the module points to, within the module's memory and the
    // host's length limit.
    string(address, what) {
        this.fresh();
        const limit = Math.min(this.u8.length, address + Limits.stringLength);
        if (address === 0 || address >= this.u8.length) {
            throw new ModuleError(`${this.label}: ${what} at 0x${address.toString(16)} is not in the module's memory`);
        }
        const end = this.u8.subarray(address, limit).indexOf(0);
        if (end < 0) {
            if (limit === this.u8.length && limit - address < Limits.stringLength) {
                throw new ModuleError(`${this.label}: ${what} runs past the end of the module's memory`);
            }
            throw new ModuleError(`${this.label}: ${what} is not NUL-terminated within ${Limits.stringLength} bytes`);
        }
        return decodeUtf8(this.u8.slice(address, address + end));
    }

    get name() { return this.descriptor.name; }
    get version() { return this.descriptor.version; }
    get versionText() {
        const v = this.descriptor.version;
        return `${v >>> 16}.${(v >>> 8) & 0xFF}.${v & 0xFF}`;
    }
    get parameters() { return this.descriptor.parameters; }

    // Index of the parameter named by `key`: an index or a case-insensitive
    // unambiguous prefix of a name, as the tool takes them.
    findParameter(key) {
        const params = this.parameters;
        if (typeof key !== 'number' && typeof key !== 'string') {
            throw new ModuleError(`a parameter is named by its index or name, not by ${key === null ? 'null' : typeof key}`);
        }
        if (typeof key === 'number' || /^[0-9]+$/.test(key)) {
            const index = Number(key);
            if (!Number.isInteger(index) || index < 0 || index >= params.length) {
                throw new ModuleError(`no parameter with index ${key} (the module has ${params.length})`);
            }
            return index;
        }
        const wanted = String(key).toLowerCase();
        if (wanted === '') throw new ModuleError('empty parameter name');
        const exact = params.find((p) => p.name.toLowerCase() === wanted);
        if (exact) return exact.index;
        const matches = params.filter((p) => p.name.toLowerCase().startsWith(wanted));
        if (matches.length === 0) throw new ModuleError(`unknown parameter '${key}'`);
        if (matches.length > 1) throw new ModuleError(`ambiguous parameter '${key}'`);
        return matches[0].index;
    }

    // A unit filled in by the host and created; throws when create fails.
    createUnit(options = {}) {
        if (options === null || typeof options !== 'object') throw new ModuleError('createUnit takes { rate, channelMask }');
        const { rate = 48000, channelMask = 0xFFFF } = options;
        requireInteger(rate, 1, 0x7FFFFFFF, 'sample rate');
        requireInteger(channelMask, 0, 0xFFFF, 'channel mask');
        const unit = new Unit(this, rate, channelMask);
        this.requireSuccess(unit.create(), 'create');
        return unit;
    }

    // A parameter index as the unit's calls take it: a whole number below
    // the count (names go through findParameter).
    checkIndex(index) {
        if (typeof index === 'string') {
            throw new ModuleError(`parameter index '${index}' is a name: find its index with findParameter`);
        }
        return requireInteger(index, 0, this.parameters.length - 1, 'parameter index');
    }

    requireSuccess(result, callback, where = '') {
        if (result !== 0) throw new ModuleError(`${this.label}: ${callback} returned ${result}${where}`);
    }
}

export class Unit {
    constructor(module, rate, channelMask) {
        this.module = module;
        this.rate = rate;
        const size = module.descriptor.unitSize;
        const rounded = Math.ceil(size / UNIT_ALIGNMENT) * UNIT_ALIGNMENT;
        this.address = module.allocate(rounded, UNIT_ALIGNMENT);
        this.system = module.allocate(Layout.system.size, 8);
        this.text = module.allocate(Layout.parameterTextCapacity, 4);
        this.value = module.allocate(4, 4);
        this.tally = module.allocate(4 * Layout.usageCategories, 4);
        const v = module.view;
        v.setInt32(this.system + Layout.system.outputRate, rate, true);
        v.setUint32(this.address + Layout.unit.methods, module.methods, true);
        v.setUint32(this.address + Layout.unit.system, this.system, true);
        v.setUint32(this.address + Layout.unit.state + Layout.state.hostData, this.address, true);
        v.setUint16(this.address + Layout.unit.state + Layout.state.channelMask, channelMask & 0xFFFF, true);
        module.u8.set(module.descriptorBytes, this.address + Layout.unit.descriptionCopy);
        this.state = this.address + Layout.unit.state;
        this.callbacks = module.descriptor.callbacks;
        this.capacity = 0;
        this.inPtr = 0;
        this.outPtr = 0;
        module.units.add(this);
    }

    // The unit's state address, refused once the unit is destroyed.
    live() {
        if (this.address === 0) throw new ModuleError(`${this.module.label}: the unit has been destroyed`);
        return this.state;
    }

    create() { return this.callbacks.create(this.live()); }
    reset() { return this.callbacks.reset(this.live()); }

    setChannelMask(mask) {
        this.live();
        requireInteger(mask, 0, 0xFFFF, 'channel mask');
        this.module.fresh();
        this.module.view.setUint16(this.state + Layout.state.channelMask, mask & 0xFFFF, true);
    }

    // The value must be a finite number in the row's range, as the tool
    // takes it.
    setParameter(index, value) {
        const state = this.live();
        const p = this.module.parameters[this.module.checkIndex(index)];
        if (typeof value !== 'number' || !Number.isFinite(value) || value < p.min || value > p.max) {
            const shown = typeof value === 'string' ? `'${value}'` : typeof value === 'number' ? String(value) : typeof value;
            throw new ModuleError(`${p.name}: ${shown} is not a number from ${p.min} to ${p.max}`);
        }
        return this.callbacks.setParameter(state, index, Math.fround(value));
    }

    // The value and its text through the host's 32-byte buffer.
    getParameter(index) {
        const m = this.module;
        const state = this.live();
        m.checkIndex(index);
        m.fresh();
        // A module that writes nothing for an index reads back 0 and "".
        m.u8.fill(0, this.text, this.text + Layout.parameterTextCapacity);
        m.view.setFloat32(this.value, 0, true);
        const result = this.callbacks.getParameter(state, index, this.value, this.text);
        m.fresh();
        const bytes = m.u8.subarray(this.text, this.text + Layout.parameterTextCapacity);
        const end = bytes.indexOf(0);
        return {
            result,
            value: m.view.getFloat32(this.value, true),
            text: decodeUtf8(bytes.subarray(0, end < 0 ? bytes.length : end)),
        };
    }

    memoryUsed() {
        const m = this.module;
        const state = this.live();
        m.fresh();
        m.u8.fill(0, this.tally, this.tally + 4 * Layout.usageCategories);
        const result = this.callbacks.getMemoryUsed(state, this.tally);
        m.fresh();
        return { result, bytes: m.view.getUint32(this.tally + 4 * Layout.effectUnitsCategory, true) };
    }

    // Sample buffers in the module's memory for `samples` floats each.
    reserve(samples) {
        if (samples <= this.capacity) return;
        const m = this.module;
        if (this.inPtr) m.release(this.inPtr);
        if (this.outPtr) m.release(this.outPtr);
        this.inPtr = this.outPtr = 0;
        this.capacity = 0;
        this.inPtr = m.allocate(samples * 4, 16);
        this.outPtr = m.allocate(samples * 4, 16);
        this.capacity = samples;
    }

    // One block: `frames` interleaved frames of `channels` from `input`
    // (a Float32Array, from `offset` samples on) into `output`.
    read(input, output, frames, channels, offset = 0) {
        requireSamples(input, 'input');
        requireSamples(output, 'output');
        requireInteger(channels, 1, Limits.channels, 'channel count');
        requireInteger(frames, 0, 0xFFFFFFFF, 'frame count');
        requireInteger(offset, 0, Number.MAX_SAFE_INTEGER, 'sample offset');
        const samples = frames * channels;
        if (input.length - offset < samples || output.length - offset < samples) {
            throw new ModuleError(`a block of ${frames} frames of ${channels} channels needs ${samples} samples ` +
                `from sample ${offset}; the input holds ${input.length}, the output ${output.length}`);
        }
        const state = this.live();
        this.reserve(Math.max(samples, 1));
        const m = this.module;
        m.fresh();
        m.f32.set(input.subarray(offset, offset + samples), this.inPtr >>> 2);
        const result = this.callbacks.read(state, this.inPtr, this.outPtr, frames, channels, channels);
        m.fresh();
        output.set(m.f32.subarray(this.outPtr >>> 2, (this.outPtr >>> 2) + samples), offset);
        return result;
    }

    destroy() {
        const m = this.module;
        for (const p of [this.inPtr, this.outPtr, this.address, this.system, this.text, this.value, this.tally]) {
            if (p) m.release(p);
        }
        this.inPtr = this.outPtr = this.address = this.system = this.text = this.value = this.tally = 0;
        this.capacity = 0;
        m.units.delete(this);
    }
}

// The parameter table an AudioWorkletProcessor registers as AudioParams,
// refused with the reason where the browser could not register it (a
// non-finite bound, min above max, the default outside, a name empty or
// given twice).
export function audioParamTable(module) {
    const seen = new Set();
    return module.parameters.map((p) => {
        const at = `${module.label}: parameter ${p.index} ('${p.name}')`;
        if (![p.min, p.max, p.default].every(Number.isFinite)) throw new ModuleError(`${at} has a bound or default that is not finite`);
        if (p.min > p.max) throw new ModuleError(`${at} has min ${p.min} above max ${p.max}`);
        if (p.default < p.min || p.default > p.max) throw new ModuleError(`${at} has default ${p.default} outside ${p.min} to ${p.max}`);
        if (p.name === '') throw new ModuleError(`${at} has an empty name`);
        if (seen.has(p.name)) throw new ModuleError(`${at} has the name of an earlier parameter; an AudioWorklet needs each name once`);
        seen.add(p.name);
        return { name: p.name, min: p.min, max: p.max, default: p.default };
    });
}

// A whole interleaved buffer through a fresh unit, block by block, as
// `zelk-host process` runs a file: parameters set once after create, each
// block `block` frames but the last.
export function processInterleaved(module, samples, channels, rate, { block = 1024, parameters = {}, channelMask = 0xFFFF } = {}) {
    requireModule(module);
    requireSamples(samples, 'input');
    requireInteger(channels, 1, Limits.channels, 'channel count');
    requireInteger(block, 1, 0xFFFFFFFF, 'block length');
    if (parameters === null || typeof parameters !== 'object') throw new ModuleError('parameters must be an object of names or indices to values');
    const unit = module.createUnit({ rate, channelMask });
    try {
        for (const [key, value] of Object.entries(parameters)) {
            module.requireSuccess(unit.setParameter(module.findParameter(key), value), 'set-parameter');
        }
        const out = new Float32Array(samples.length);
        const frames = Math.floor(samples.length / channels);
        for (let done = 0; done < frames; done += block) {
            const n = Math.min(block, frames - done);
            module.requireSuccess(unit.read(samples, out, n, channels, done * channels), 'read', ` at frame ${done}`);
        }
        return out;
    } finally {
        unit.destroy();
    }
}

// In-place iterative radix-2 FFT of re/im (Float64Array, length a power of 2).
function fft(re, im) {
    const n = re.length;
    for (let i = 1, j = 0; i < n; ++i) {
        let bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            let t = re[i]; re[i] = re[j]; re[j] = t;
            t = im[i]; im[i] = im[j]; im[j] = t;
        }
    }
    for (let size = 2; size <= n; size <<= 1) {
        const half = size >> 1;
        const step = -2 * Math.PI / size;
        const wr = Math.cos(step), wi = Math.sin(step);
        for (let start = 0; start < n; start += size) {
            let cr = 1, ci = 0;
            for (let k = 0; k < half; ++k) {
                const a = start + k, b = a + half;
                const tr = re[b] * cr - im[b] * ci;
                const ti = re[b] * ci + im[b] * cr;
                re[b] = re[a] - tr; im[b] = im[a] - ti;
                re[a] += tr; im[a] += ti;
                const nr = cr * wr - ci * wi;
                ci = cr * wi + ci * wr;
                cr = nr;
            }
        }
    }
}

// Frames of the impulse response: a power of two of at least ten seconds.
export function responseLength(rate) {
    let length = 1;
    while (length < rate * 10) length *= 2;
    return length;
}

// The module's gain as `zelk-host response` measures it: an impulse into a
// freshly reset mono unit, run until it has died away, then its spectrum.
// Returns the gain in dB per bin and a function of frequency that
// interpolates it.
export function measureResponse(module, rate, parameters = {}) {
    requireModule(module);
    if (parameters === null || typeof parameters !== 'object') throw new ModuleError('parameters must be an object of names or indices to values');
    const unit = module.createUnit({ rate, channelMask: 0xFFFF });
    const length = responseLength(rate);
    const re = new Float64Array(length), im = new Float64Array(length);
    try {
        for (const [key, value] of Object.entries(parameters)) {
            module.requireSuccess(unit.setParameter(module.findParameter(key), value), 'set-parameter');
        }
        module.requireSuccess(unit.reset(), 'reset');
        const kBlock = 4096;
        const input = new Float32Array(kBlock), output = new Float32Array(kBlock);
        input[0] = 1;
        for (let done = 0; done < length; done += kBlock) {
            const frames = Math.min(kBlock, length - done);
            module.requireSuccess(unit.read(input, output, frames, 1), 'read', ` at frame ${done}`);
            input[0] = 0;
            for (let i = 0; i < frames; ++i) {
                if (!Number.isFinite(output[i])) throw new ModuleError(`the module's response is not finite at frame ${done + i}`);
                re[done + i] = output[i];
            }
        }
    } finally {
        unit.destroy();
    }
    let peak = 0, tail = 0;
    for (let i = 0; i < length; ++i) {
        const magnitude = Math.abs(re[i]);
        if (magnitude > peak) peak = magnitude;
        if (i >= length - length / 8 && magnitude > tail) tail = magnitude;
    }
    if (tail > peak * 1e-7) throw new ModuleError(`the module's impulse response has not died away after ${length} frames`);
    fft(re, im);
    const bins = length / 2 + 1;
    const gainDb = new Float64Array(bins);
    for (let k = 0; k < bins; ++k) gainDb[k] = 20 * Math.log10(Math.max(Math.hypot(re[k], im[k]), 1e-15));
    const binWidth = rate / (2 * (bins - 1));
    const at = (hz) => {
        const position = Math.min(Math.max(hz / binWidth, 0), bins - 1);
        const below = Math.min(Math.floor(position), bins - 2);
        const t = position - below;
        return gainDb[below] + (gainDb[below + 1] - gainDb[below]) * t;
    };
    return { rate, length, gainDb, gainAt: at };
}

// 256 frequencies spaced evenly in log frequency from 10 Hz to just below
// half the rate, as the tool's CSV has them.
export function logFrequencies(rate, count = 256) {
    const low = 10, high = 0.4995 * rate;
    return Array.from({ length: count }, (_, i) => low * Math.pow(high / low, i / (count - 1)));
}
