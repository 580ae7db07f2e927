// The status page: polls the program's "state" once a second and shows it.
// Every text that comes from the program is put in as text, never as markup;
// the QR code's SVG is shown as an image, where it can run nothing and load nothing.
// The answer is the same almost every second. The program's bridge hands out
// an unchanged answer as the very object it gave before, and the page then
// leaves the document alone without reading it; otherwise the document is
// written only where a value differs from what it already shows. Either way
// an unchanged poll costs the web view no layout and no repaint.
"use strict";

(() => {
    const NO_BRIDGE = "This page only works inside Drevmoor Velket.";
    const POLL_MS = 1000;
    const COPY_CODE_TEXT = "Copy the code as text";
    const COPY_LINES_TEXT = "Copy the lines";
    const WINDOWS_NETWORK_TEXT =
        "If Windows asked whether Velket may use your network, allow it on private networks, or your tablet can't reach this PC.";

    // Taken once: the program defines its bridge before this script runs.
    const bridge = window.__VELKET__;
    const invoke = bridge && typeof bridge.invoke === "function" ? bridge.invoke.bind(bridge) : null;

    // The pairing URI whose code the QR box shows.
    let shownPayload = "";
    // The tablets' names as the status row shows them (JSON of the list).
    let shownNames = null;
    // The answer that the page shows as it is, or null once anything else has
    // been put in its place.
    let shownState = null;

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
        if (el.hidden === shown) el.hidden = !shown;
    }

    function setText(el, value) {
        if (el.textContent !== value) el.textContent = value;
    }

    function setClass(el, value) {
        if (el.className !== value) el.className = value;
    }

    function setRow(name, kind, value) {
        setClass($(name + "-dot"), kind ? "dot " + kind : "dot");
        setText($(name), value);
    }

    // Each device name in an isolate of its own, joined by ", ": a name with a
    // right-to-left override or other bidi controls cannot reorder the others.
    function setNames(el, names, none) {
        const key = JSON.stringify(names);
        if (key === shownNames) return;
        shownNames = key;
        if (names.length === 0) {
            el.textContent = none;
            return;
        }
        el.replaceChildren(
            ...names.flatMap((name, i) => {
                const part = document.createElement("bdi");
                part.textContent = name;
                return i === 0 ? [part] : [", ", part];
            }),
        );
    }

    // Brings a part of the page that just appeared into view, moving no more
    // than needed.
    function reveal(el) {
        const still = window.matchMedia("(prefers-reduced-motion: reduce)").matches;
        el.scrollIntoView({block: "nearest", behavior: still ? "instant" : "smooth"});
    }

    function text(value) {
        return value === undefined || value === null ? "" : String(value);
    }

    function list(value) {
        return Array.isArray(value) ? value.map(text) : [];
    }

    function showError(message) {
        shownState = null;
        show($("main"), false);
        show($("error"), true);
        setText($("error-text"), message);
        setText($("where"), "Not running");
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

    // Windows asks the player once whether the program may use the network;
    // elsewhere nothing asks, and only a firewall can keep the tablet out. The
    // data folder tells which system this is: a Windows path starts with a
    // drive or "\\", the other systems' with "/".
    function networkText(dataDir, port) {
        if (!dataDir.startsWith("/")) return WINDOWS_NETWORK_TEXT;
        return "If this PC runs a firewall, it must let your tablet reach TCP port " + port + ".";
    }

    function heldText(held) {
        return held === 1 ? "1 key held down" : held + " keys held down";
    }

    // The QR box is redrawn only when the pairing URI changes.
    function drawCode(payload, svg) {
        if (payload === shownPayload) return;
        const replacing = shownPayload !== "";
        shownPayload = payload;
        const box = $("qr");
        box.replaceChildren();
        if (svg === "") return;
        const img = document.createElement("img");
        img.alt = "";
        img.src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg);
        box.append(img);
        // A new code (after "Make a new code") is what the player wants to
        // scan next; the first one is left where the page opens.
        if (replacing) reveal(box);
    }

    function render(state) {
        if (state === shownState) return;
        const tablets = list(state.tablets);
        const hosts = list(state.hosts);
        const port = text(state.port);

        show($("error"), false);
        show($("main"), true);
        setText($("where"), text(state.name) + " \u00b7 port " + port);
        setRow("game", ...gameRow(state.game));
        setRow("service", ...serviceRow(state, tablets));
        setRow("binds", ...bindsRow(text(state.binds)));
        setClass($("tablets-dot"), tablets.length ? "dot cyan" : "dot");
        setNames($("tablets"), tablets, "None connected");

        const held = Number(state.held) || 0;
        show($("held-row"), held !== 0);
        setText($("held"), heldText(held));

        drawCode(text(state.payload), text(state.qr_svg));
        setText($("addr"), (hosts.length ? hosts.join(", ") : "No network address found") + " \u00b7 " + port);
        setText($("dir"), text(state.data_dir));
        setText($("network"), networkText(text(state.data_dir), port));
        shownState = state;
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
        reveal($("rotate-confirm"));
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
