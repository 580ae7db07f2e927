// The status page: polls the program's "state" once a second and shows it.
// Every text that comes from the program is put in as text, never as markup;
// the QR code's SVG is shown as an image, where it can run nothing and load nothing.
"use strict";

(() => {
    const NO_BRIDGE = "This page only works inside Drevmoor Velket.";
    const POLL_MS = 1000;
    const COPY_CODE_TEXT = "Copy the code as text";
    const COPY_LINES_TEXT = "Copy the lines";

    // Taken once: the program defines its bridge before this script runs.
    const bridge = window.__VELKET__;
    const invoke = bridge && typeof bridge.invoke === "function" ? bridge.invoke.bind(bridge) : null;

    // The pairing URI whose code the QR box shows.
    let shownPayload = "";

    const $ = (id) => document.getElementById(id);

    // Resolves with the command's value; rejects with its error text.
    function call(name) {
        if (!invoke) return Promise.reject(NO_BRIDGE);
        return new Promise((resolve) => resolve(invoke(name))).catch((reason) => {
            throw errorText(reason);
        });
    }

    function errorText(reason) {
        if (typeof reason === "string") return reason;
        if (reason instanceof Error) return reason.message;
        return String(reason);
    }

    function show(el, shown) {
        el.hidden = !shown;
    }

    function setRow(name, kind, value) {
        $(name + "-dot").className = kind ? "dot " + kind : "dot";
        $(name).textContent = value;
    }

    function text(value) {
        return value === undefined || value === null ? "" : String(value);
    }

    function list(value) {
        return Array.isArray(value) ? value.map(text) : [];
    }

    function showError(message) {
        show($("main"), false);
        show($("error"), true);
        $("error-text").textContent = message;
        $("where").textContent = "Not running";
    }

    function gameRow(game) {
        if (game === "focused") return ["good", "In front, so keys go through"];
        if (game === "running")
            return ["warn", "Running, but another window is in front. Velket waits until the game is."];
        return ["", "Not running"];
    }

    function serviceRow(state, tablets) {
        if (state.service === true) return ["good", "On, and passed to your tablet"];
        if (state.game === "closed") return ["", "Starts with the game"];
        if (tablets.length === 0) return ["", "Checked once a tablet connects"];
        return [
            "warn",
            "Not answering on port " + text(state.game_port) + ". The keys still work; the MFD needs the lines below.",
        ];
    }

    function bindsRow(binds) {
        if (binds !== "") return ["good", "Your own, from the " + binds + " folder"];
        return ["", "The game's defaults until it starts"];
    }

    function heldText(held) {
        return held === 1 ? "1 key held down" : held + " keys held down";
    }

    // The QR box is redrawn only when the pairing URI changes.
    function drawCode(payload, svg) {
        if (payload === shownPayload) return;
        shownPayload = payload;
        const box = $("qr");
        box.replaceChildren();
        if (svg === "") return;
        const img = document.createElement("img");
        img.alt = "";
        img.src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg);
        box.append(img);
    }

    function render(state) {
        const tablets = list(state.tablets);
        const hosts = list(state.hosts);
        const port = text(state.port);

        show($("error"), false);
        show($("main"), true);
        $("where").textContent = text(state.name) + " \u00b7 port " + port;
        setRow("game", ...gameRow(state.game));
        setRow("service", ...serviceRow(state, tablets));
        setRow("binds", ...bindsRow(text(state.binds)));
        setRow("tablets", ...(tablets.length ? ["cyan", tablets.join(", ")] : ["", "None connected"]));

        const held = Number(state.held) || 0;
        show($("held-row"), held !== 0);
        $("held").textContent = heldText(held);

        drawCode(text(state.payload), text(state.qr_svg));
        $("addr").textContent = (hosts.length ? hosts.join(", ") : "No network address found") + " \u00b7 " + port;
        $("dir").textContent = text(state.data_dir);
    }

    function refresh() {
        if (!invoke) {
            showError(NO_BRIDGE);
            return;
        }
        call("state").then(render, showError);
    }

    // A button's text that goes back to its resting text after a while; a new
    // click starts over, so an older timer never cuts a newer message short.
    function flashing(button) {
        let timer = 0;
        return (message, restingText, ms) => {
            clearTimeout(timer);
            button.textContent = message;
            if (restingText !== undefined) timer = setTimeout(() => (button.textContent = restingText), ms);
        };
    }

    function writeClipboard(value) {
        return new Promise((resolve) => resolve(navigator.clipboard.writeText(value)));
    }

    $("release").addEventListener("click", () => {
        if (invoke) call("release_all").catch(() => {});
    });

    $("rotate").addEventListener("click", () => {
        show($("rotate-ask"), false);
        show($("rotate-confirm"), true);
    });

    $("rotate-no").addEventListener("click", () => {
        show($("rotate-confirm"), false);
        show($("rotate-ask"), true);
    });

    $("rotate-yes").addEventListener("click", async () => {
        show($("rotate-confirm"), false);
        show($("rotate-ask"), true);
        try {
            await call("new_pairing_code");
        } catch (message) {
            showError(message);
        }
        refresh();
    });

    const copyCode = $("copy-code");
    const flashCopyCode = flashing(copyCode);
    copyCode.addEventListener("click", () => {
        writeClipboard(shownPayload)
            .then(
                () => flashCopyCode("Copied: keep it private", COPY_CODE_TEXT, 2500),
                () => flashCopyCode("Couldn't copy", COPY_CODE_TEXT, 2500),
            );
    });

    const copyLines = $("copy");
    const flashCopyLines = flashing(copyLines);
    copyLines.addEventListener("click", () => {
        writeClipboard($("cfg-lines").textContent)
            .then(
                () => flashCopyLines("Copied", COPY_LINES_TEXT, 1600),
                () => flashCopyLines("Select the lines and copy them"),
            );
    });

    refresh();
    setInterval(refresh, POLL_MS);
})();
