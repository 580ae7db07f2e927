// The page's command bridge in the Windows program's web view, run before the
// page's own scripts: window.__VELKET__.invoke(name) posts {id, name} over the
// web view's message channel and settles when the program answers that id,
// resolving with the command's value or rejecting with its error text.
//
// Call ids go on from a random start drawn at each load, not from 1: an
// answer that the program sends to a page that has since been loaded again
// (a reload, a renderer that came back) meets no call of the new page, which
// would otherwise settle its first call with another call's value. Ids stay
// whole numbers below 2^53, which JSON carries exactly.
//
// A value that the program marks as one to keep ({tag, value}) is kept, and
// the next call of that command sends its tag ("held"); the program then
// answers {same: true} while the value has not changed, instead of sending it
// again every second. A kept value is handed out as a fresh copy each time
// (its texts are shared, strings being immutable), so a caller may change what
// it got.
(() => {
    "use strict";
    const channel = window.chrome && window.chrome.webview;
    if (!channel) return;
    const copy = (v) =>
        Array.isArray(v) ? v.map(copy)
        : v !== null && typeof v === "object" ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, copy(x)]))
        : v;
    const kept = new Map();
    const waiting = new Map();
    const start = new Uint32Array(2);
    crypto.getRandomValues(start);
    // Below 2^52, so that 2^52 calls more still give exact whole numbers.
    let lastId = (start[0] & 0xfffff) * 2 ** 32 + start[1];
    channel.addEventListener("message", (event) => {
        const answer = event.data;
        if (answer === null || typeof answer !== "object" || !waiting.has(answer.id)) return;
        const call = waiting.get(answer.id);
        waiting.delete(answer.id);
        if (answer.ok !== true) {
            call.reject(String(answer.error));
        } else if (answer.same === true) {
            if (call.held) {
                call.resolve(copy(call.held.value));
            } else {
                call.reject("the program answered a value that this page does not hold");
            }
        } else if (typeof answer.tag === "number") {
            kept.set(call.name, {tag: answer.tag, value: answer.value});
            call.resolve(copy(answer.value));
        } else {
            call.resolve(answer.value);
        }
    });
    const invoke = (name) => new Promise((resolve, reject) => {
        const id = ++lastId;
        name = String(name);
        const held = kept.get(name);
        waiting.set(id, {name, held, resolve, reject});
        try {
            channel.postMessage(held ? {id, name, held: held.tag} : {id, name});
        } catch (e) {
            waiting.delete(id);
            reject(String(e));
        }
    });
    Object.defineProperty(window, "__VELKET__", {
        value: Object.freeze({invoke}),
        writable: false,
        configurable: false,
    });
})();
