// Runs the status page in Debian's Chromium: a small static server on loopback
// that sends the program's Content-Security-Policy, a stub of the program's
// command bridge answering from values the test controls, and helpers to wait
// for what the page shows.
import assert from "node:assert/strict";
import {readFileSync} from "node:fs";
import {readFile} from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import {after, before} from "node:test";
import {fileURLToPath} from "node:url";
import {chromium} from "playwright-core";

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(HERE, "../../ui");
const FIXTURES = path.resolve(HERE, "../fixtures");
const START_TIME = Date.parse("2026-01-01T12:00:00Z");
export const CSP = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'";

const TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".png": "image/png",
};

// Serves exactly the page's files, nothing else, each with the policy header.
export async function startServer() {
    const server = http.createServer(async (req, res) => {
        const name = new URL(req.url, "http://x").pathname.slice(1) || "index.html";
        if (name === "favicon.ico") {
            // The browser asks on its own; the program's page has none.
            res.writeHead(204).end();
            return;
        }
        const type = TYPES[path.extname(name)];
        if (!type || name.includes("/")) {
            res.writeHead(404).end();
            return;
        }
        try {
            const body = await readFile(path.join(UI_DIR, name));
            res.writeHead(200, {
                "content-type": type,
                "content-security-policy": CSP,
                "cache-control": "no-store",
            });
            res.end(body);
        } catch {
            res.writeHead(404).end();
        }
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    const origin = `http://127.0.0.1:${server.address().port}`;
    return {origin, url: origin + "/index.html", close: () => new Promise((resolve) => server.close(resolve))};
}

export function launchBrowser() {
    // Playwright gives every launch a new, empty profile folder of its own.
    return chromium.launch({
        executablePath: "/usr/bin/chromium",
        headless: true,
        args: [
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
        ],
    });
}

export const PAYLOAD_A = "qorvex://pair?v=1&id=0a1b2c3d&n=DESKTOP-4F2K9A&p=2943&h=192.168.1.20,10.0.0.5" +
    "&f=" +
    "ab".repeat(32) + "&k=" +
    "A".repeat(43);
export const PAYLOAD_B = PAYLOAD_A.replace(
    "&k=" +
        "A".repeat(43),
    "&k=" +
        "B".repeat(43));

// The program's own QR drawings of the two URIs (fixtures/make-qr.sh, which
// reads the URIs from this file before the drawings exist).
const QR_FILES = {
    [PAYLOAD_A]: "qr-a.svg",
    [PAYLOAD_B]: "qr-b.svg"
};

export function qrSvg(payload) {
    assert.ok(payload in QR_FILES, "no QR fixture for this URI");
    return readFileSync(path.join(FIXTURES, QR_FILES[payload]), "utf8");
}

export function baseState(overrides = {}) {
    const state = {
        name: "DESKTOP-4F2K9A",
        port: 2943,
        hosts: ["192.168.1.20", "10.0.0.5"],
        payload: PAYLOAD_A,
        qr_svg: qrSvg(PAYLOAD_A),
        tablets: [],
        game: "closed",
        service: false,
        binds: "",
        held: 0,
        game_port: 2942,
        data_dir: "C:\\Users\\Ann\\AppData\\Roaming\\net.drevmoor.velket",
        ...overrides,
    };
    if (overrides.payload !== undefined && overrides.qr_svg === undefined) state.qr_svg = qrSvg(state.payload);
    return state;
}

// The program's side of the bridge. `answers[name]` is a value, or a function
// of the call's number giving a value, { error: text }, or a promise of either.
export class StubBridge {
    constructor(state = baseState()) {
        this.calls = [];
        this.answers = {state, new_pairing_code: null, release_all: null};
    }

    set state(value) {
        this.answers.state = value;
    }

    count(name) {
        return this.calls.filter((c) => c === name).length;
    }

    async answer(name) {
        this.calls.push(name);
        if (!(name in this.answers)) return {ok: false, error: `unknown command ${name}`};
        let answer = this.answers[name];
        if (typeof answer === "function") answer = await answer(this.count(name));
        if (answer && typeof answer === "object" && "error" in answer) return {ok: false, error: answer.error};
        return {ok: true, value: structuredClone(answer)};
    }
}

// Something that a test resolves when it chooses: a held answer.
export function deferred() {
    let resolve;
    const promise = new Promise((r) => (resolve = r));
    return {promise, resolve};
}

// Opens the page in a fresh context. With a bridge, the stub is in place before
// the page's own script runs; without one the page is as if opened outside the
// program. Policy violations and script errors are gathered for `assertClean`.
export async function openPage(
    browser, server,
    {bridge = null, keep = false, clock = true, clipboard = "granted", reducedMotion = "no-preference"} = {}) {
    const context = await browser.newContext({viewport: {width: 440, height: 720}, reducedMotion});
    if (clipboard === "granted") {
        await context.grantPermissions(["clipboard-read", "clipboard-write"], {origin: server.origin});
    }
    const page = await context.newPage();
    if (clipboard === "refused") await refuseClipboard(browser, context, page, server.origin);
    if (clipboard === "missing") {
        // As in a web view that does not count the page's origin as secure.
        await page.addInitScript(() => Object.defineProperty(Navigator.prototype, "clipboard", {get: () => undefined}));
    }

    const problems = [];
    page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    page.on("console", (m) => {
        if (m.type() === "error") problems.push(`console: ${m.text()}`);
    });
    await page.exposeFunction("__reportViolation", (v) => problems.push(`policy: ${v}`));
    await page.addInitScript(() => {
        document.addEventListener(
            "securitypolicyviolation",
            (e) => window.__reportViolation(`${e.violatedDirective} ${e.blockedURI}`),
        );
    });
    if (bridge) {
        await page.exposeFunction("__velketHost", (name) => bridge.answer(name));
        // With `keep`, as the Linux program's bridge does: a value equal to the
        // one last handed out for that command is handed out again as the very
        // same object, frozen. An error leaves the kept value as it was.
        await page.addInitScript((keep) => {
            const kept = new Map();
            const freeze = (v) => {
                if (v !== null && typeof v === "object") Object.values(Object.freeze(v)).forEach(freeze);
                return v;
            };
            const settle = (name, value) => {
                if (!keep) return value;
                const text = JSON.stringify(value);
                const held = kept.get(name);
                if (held && held.text === text) return held.value;
                kept.set(name, {text, value: freeze(value)});
                return value;
            };
            window.__VELKET__ = {
                invoke: (name) =>
                    window.__velketHost(name).then((r) => (r.ok ? settle(name, r.value) : Promise.reject(r.error))),
            };
        }, keep);
    }
    if (clock) {
        // The page's timers run only when a test lets its clock run.
        await page.clock.install({time: START_TIME});
        await page.clock.pauseAt(START_TIME + 1000);
    }
    await page.goto(server.url);
    return {page, context, problems};
}

async function refuseClipboard(browser, context, page, origin) {
    const session = await context.newCDPSession(page);
    const {targetInfo} = await session.send("Target.getTargetInfo");
    await session.detach();
    // The refusal lasts as long as the session that set it, so that stays open.
    const browserSession = await browser.newBrowserCDPSession();
    await browserSession.send("Browser.setPermission", {
        permission: {name: "clipboard-write"},
        setting: "denied",
        origin,
        browserContextId: targetInfo.browserContextId,
    });
    context.on("close", () => browserSession.detach().catch(() => {}));
}

// Retries `check` until it stops throwing, for up to `ms` of real time.
export async function eventually(check, ms = 5000) {
    const deadline = Date.now() + ms;
    for (;;) {
        try {
            return await check();
        } catch (e) {
            if (Date.now() > deadline) throw e;
            await new Promise((r) => setTimeout(r, 20));
        }
    }
}

export const textOf = (page, selector) => page.locator(selector).textContent();

export async function expectText(page, selector, text) {
    await eventually(async () => assert.equal(await textOf(page, selector), text));
}

export const isShown = (page, selector) => page.locator(selector).isVisible();

export const classOf = (page, selector) => page.locator(selector).getAttribute("class");

export function assertClean(problems) {
    assert.deepEqual(problems, []);
}

// One server and one browser for a test file; `withPage` opens a fresh page for
// one test, checks that it raised no policy violation or script error, and
// closes it.
export function browserForFile() {
    const env = {};
    before(async () => {
        env.server = await startServer();
        env.browser = await launchBrowser();
    });
    after(async () => {
        await env.browser?.close();
        await env.server?.close();
    });
    env.withPage = async (options, body) => {
        const opened = await openPage(env.browser, env.server, options);
        try {
            await body(opened.page, opened.problems);
            assertClean(opened.problems);
        } finally {
            await opened.context.close();
        }
    };
    return env;
}
