// The page's command bridge in the Windows program's web view, run before the
// page's own scripts: window.__VELKET__.invoke(name) posts {id, name} over the
// web view's message channel and settles when the program answers that id,
// resolving with the command's value or rejecting with its error text.
(() => {
    "use strict";
    const channel = window.chrome && window.chrome.webview;
    if (!channel) return;
    const waiting = new Map();
    let lastId = 0;
    channel.addEventListener("message", (event) => {
        const answer = event.data;
        if (answer === null || typeof answer !== "object" || !waiting.has(answer.id)) return;
        const call = waiting.get(answer.id);
        waiting.delete(answer.id);
        if (answer.ok === true) {
            call.resolve(answer.value);
        } else {
            call.reject(String(answer.error));
        }
    });
    const invoke = (name) => new Promise((resolve, reject) => {
        const id = ++lastId;
        waiting.set(id, {resolve, reject});
        try {
            channel.postMessage({id, name: String(name)});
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
