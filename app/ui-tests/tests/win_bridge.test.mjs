// The Windows program's command bridge (app/src/shell/win32/bridge.js) in
// Chromium, the engine of its web view, with a stand-in for the web view's
// message channel (window.chrome.webview) whose other end is this test: it
// sees each call the page posts and answers it as the program does, with
// {id, ok, value} or {id, ok, error}, when and in the order the test chooses.
import assert from "node:assert/strict";
import path from "node:path";
import {describe, test} from "node:test";

import {baseState, browserForFile, eventually, expectText, isShown, UI_DIR} from "./harness.mjs";

const BRIDGE = path.resolve(UI_DIR, "../src/shell/win32/bridge.js");

const env = browserForFile();

// The program's end of the channel: records every message the page posts and
// answers it when the test says so.
class Host {
    constructor(page) {
        this.page = page;
        this.received = [];
    }

    async answer(data) {
        await this.page.evaluate((d) => window.__channelDeliver(d), data);
    }

    // Answers each call of a command with a fixed result as soon as it comes.
    autoAnswer(results) {
        this.results = results;
    }

    async receive(message) {
        this.received.push(message);
        if (this.results && message && message.name in this.results) {
            await this.answer({id: message.id, ...this.results[message.name]});
        }
    }
}

async function withChannel({channel = true} = {}, body) {
    await env.withPage({clock: false}, async (page, problems) => {
        // withPage opened the page already: load it again with the channel and
        // the bridge in place before its scripts, as the web view does.
        const host = new Host(page);
        if (channel) {
            await page.exposeFunction("__channelPost", (message) => host.receive(message));
            await page.addInitScript(() => {
                const listeners = [];
                window.chrome = window.chrome || {};
                window.chrome.webview = {
                    // The web view hands the program a copy as JSON.
                    postMessage: (message) => window.__channelPost(JSON.parse(JSON.stringify(message))),
                    addEventListener: (type, listener) => {
                        if (type === "message") listeners.push(listener);
                    },
                    removeEventListener: () => {},
                };
                window.__channelDeliver = (data) => {
                    for (const listener of listeners) listener({data});
                };
            });
        }
        await page.addInitScript({path: BRIDGE});
        await page.goto(env.server.url);
        await body(page, host, problems);
    });
}

// Starts a call in the page and keeps its outcome for later inspection.
async function startCall(page, name) {
    return page.evaluate((n) => {
        window.__outcomes = window.__outcomes || [];
        const slot = window.__outcomes.length;
        window.__outcomes.push({state: "pending"});
        window.__VELKET__.invoke(n).then(
            (value) => (window.__outcomes[slot] = {state: "resolved", value}),
            (reason) => (window.__outcomes[slot] = {state: "rejected", reason}),
        );
        return slot;
    }, name);
}

const outcome = (page, slot) => page.evaluate((s) => window.__outcomes[s], slot);

describe("bridge over the web view's message channel", () => {
    test("a call posts its id and name, resolves with the value and rejects with the error text", async () => {
        await withChannel({}, async (page, host) => {
            host.results = {
                new_pairing_code: {ok: false, error: "identity.json: Access is denied. (os error 5)"},
                release_all: {ok: true, value: null},
            };
            const rejected = await page.evaluate(
                () => window.__VELKET__.invoke("new_pairing_code")
                          .then(
                              () => "resolved",
                              (reason) => ({reason, type: typeof reason}),
                              ));
            assert.deepEqual(rejected, {reason: "identity.json: Access is denied. (os error 5)", type: "string"});
            assert.equal(await page.evaluate(() => window.__VELKET__.invoke("release_all")), null);
            const calls = host.received.filter((m) => m.name !== "state");
            assert.deepEqual(calls.map((m) => m.name), ["new_pairing_code", "release_all"]);
            for (const m of host.received) assert.deepEqual(Object.keys(m).sort(), ["id", "name"]);
            const ids = host.received.map((m) => m.id);
            assert.equal(new Set(ids).size, ids.length, "every call has its own id");
        });
    });

    test("several calls in flight settle with their own answers, whatever the order of the answers", async () => {
        await withChannel({}, async (page, host) => {
            const first = await startCall(page, "release_all");
            const second = await startCall(page, "new_pairing_code");
            const third = await startCall(page, "release_all");
            await eventually(() => assert.equal(host.received.filter((m) => m.name !== "state").length, 3));
            const [a, b, c] = host.received.filter((m) => m.name !== "state");

            await host.answer({id: c.id, ok: true, value: {n: 3}});
            await host.answer({id: a.id, ok: false, error: "first failed"});
            assert.deepEqual(await outcome(page, third), {state: "resolved", value: {n: 3}});
            assert.deepEqual(await outcome(page, first), {state: "rejected", reason: "first failed"});
            assert.deepEqual(await outcome(page, second), {state: "pending"});

            await host.answer({id: b.id, ok: true, value: [1, "two"]});
            assert.deepEqual(await outcome(page, second), {state: "resolved", value: [1, "two"]});
            // A second answer to a settled call changes nothing.
            await host.answer({id: b.id, ok: false, error: "late"});
            assert.deepEqual(await outcome(page, second), {state: "resolved", value: [1, "two"]});
        });
    });

    test("answers that are not for a waiting call are ignored", async () => {
        await withChannel({}, async (page, host) => {
            const slot = await startCall(page, "release_all");
            await eventually(() => assert.ok(host.received.some((m) => m.name === "release_all")));
            const call = host.received.find((m) => m.name === "release_all");
            for (const stray
                     of [null, "text", 42, {id: call.id + 1000, ok: true, value: 1}, {id: String(call.id), ok: true}]) {
                await host.answer(stray);
            }
            assert.deepEqual(await outcome(page, slot), {state: "pending"});
            await host.answer({id: call.id, ok: true, value: "done"});
            assert.deepEqual(await outcome(page, slot), {state: "resolved", value: "done"});
        });
    });

    test("an answer meant for the page before a reload settles no call of the page after it", async () => {
        await withChannel({}, async (page, host) => {
            // The page's own polls stay unanswered, in both loads.
            const before = await startCall(page, "release_all");
            await eventually(() => assert.ok(host.received.some((m) => m.name === "release_all")));
            const oldCalls = [...host.received];
            assert.deepEqual(await outcome(page, before), {state: "pending"});

            await page.reload();
            const after = await startCall(page, "release_all");
            await eventually(() => assert.equal(host.received.filter((m) => m.name === "release_all").length, 2));
            const newCalls = host.received.slice(oldCalls.length);
            const call = newCalls.find((m) => m.name === "release_all");

            // Every id is a whole number that JSON carries exactly, and no id
            // of the new load was one of the old load's.
            for (const m of host.received) assert.ok(Number.isSafeInteger(m.id) && m.id >= 0, String(m.id));
            const oldIds = new Set(oldCalls.map((m) => m.id));
            for (const m of newCalls) assert.equal(oldIds.has(m.id), false, `id ${m.id} came again`);

            // The old page's answers come late: they settle nothing.
            for (const m of oldCalls) await host.answer({id: m.id, ok: true, value: "meant for the old page"});
            assert.deepEqual(await outcome(page, after), {state: "pending"});
            await host.answer({id: call.id, ok: true, value: "mine"});
            assert.deepEqual(await outcome(page, after), {state: "resolved", value: "mine"});
        });
    });

    test("a value to keep is asked for again with its tag, and an unchanged one crosses as a mark", async () => {
        await withChannel({}, async (page, host) => {
            const value = {game: "focused", tablets: ["Tab"], qr_svg: "<svg/>"};
            const first = await startCall(page, "kept");
            await eventually(() => assert.ok(host.received.some((m) => m.name === "kept")));
            const ask = host.received.find((m) => m.name === "kept");
            assert.equal("held" in ask, false);
            await host.answer({id: ask.id, ok: true, tag: 7, value});
            assert.deepEqual(await outcome(page, first), {state: "resolved", value});

            // Each caller may change what it got; the kept value stays as it came.
            for (let round = 1; round <= 2; ++round) {
                await page.evaluate((slot) => window.__outcomes[slot].value.tablets.push("changed"), round - 1);
                const again = await startCall(page, "kept");
                await eventually(() => assert.equal(host.received.filter((m) => m.name === "kept").length, round + 1));
                const ask = host.received.filter((m) => m.name === "kept")[round];
                assert.equal(ask.held, 7);
                await host.answer({id: ask.id, ok: true, same: true});
                assert.deepEqual(await outcome(page, again), {state: "resolved", value});
            }

            // A mark for a call that held nothing is an error, not a value.
            const third = await startCall(page, "other");
            await eventually(() => assert.ok(host.received.some((m) => m.name === "other")));
            const other = host.received.find((m) => m.name === "other");
            assert.equal("held" in other, false);
            await host.answer({id: other.id, ok: true, same: true});
            assert.equal((await outcome(page, third)).state, "rejected");
        });
    });

    test("the page shows a kept state while the program answers that it is unchanged", async () => {
        await withChannel({}, async (page, host) => {
            let tag = 0;
            host.receive = async (message) => {
                host.received.push(message);
                if (message.name !== "state") return;
                if (message.held === tag) {
                    await host.answer({id: message.id, ok: true, same: true});
                } else {
                    tag += 1;
                    await host.answer({id: message.id, ok: true, tag, value: baseState({game: "focused"})});
                }
            };
            await page.reload();
            await expectText(page, "#game", "In front, so keys go through");
            await eventually(() => assert.ok(host.received.filter((m) => m.held === 1).length >= 2), 8000);
            await expectText(page, "#game", "In front, so keys go through");
            assert.equal(await isShown(page, "#main"), true);
        });
    });

    test("the page finds the bridge at load, cannot replace it, and shows what the commands answer", async () => {
        await withChannel({}, async (page, host) => {
            host.autoAnswer({state: {ok: true, value: baseState({game: "focused"})}});
            await page.reload();
            await expectText(page, "#game", "In front, so keys go through");
            assert.equal(await isShown(page, "#main"), true);
            const replaced = await page.evaluate(() => {
                try {
                    window.__VELKET__ = {invoke: () => Promise.resolve("fake")};
                } catch {
                    // strict code throws; the bridge stays either way
                }
                return window.__VELKET__.invoke ===
                    Object.getOwnPropertyDescriptor(window, "__VELKET__").value.invoke &&
                    Object.isFrozen(window.__VELKET__);
            });
            assert.equal(replaced, true);

            host.autoAnswer({state: {ok: false, error: "Velket couldn't start: Access is denied. (os error 10013)"}});
            await expectText(page, "#error-text", "Velket couldn't start: Access is denied. (os error 10013)");
            await expectText(page, "#where", "Not running");
        });
    });

    test("outside the program's web view there is no bridge and the page says so", async () => {
        await withChannel({channel: false}, async (page) => {
            assert.equal(await page.evaluate(() => "__VELKET__" in window), false);
            await expectText(page, "#error-text", "This page only works inside Drevmoor Velket.");
        });
    });
});
