// What the status page shows for each answer of "state", and when it asks.
import assert from "node:assert/strict";
import {execFile} from "node:child_process";
import {mkdtemp, rm, writeFile} from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import {describe, test} from "node:test";
import {promisify} from "node:util";

import {
    baseState,
    browserForFile,
    classOf,
    deferred,
    eventually,
    expectText,
    isShown,
    openPage,
    PAYLOAD_A,
    PAYLOAD_B,
    qrSvg,
    StubBridge,
    textOf,
} from "./harness.mjs";

const NO_BRIDGE = "This page only works inside Drevmoor Velket.";
const START_ERROR = "Velket couldn't start: Address already in use (os error 98)";

const env = browserForFile();

// Reads a QR code from a PNG as a phone would, with zbar.
async function scan(png) {
    const dir = await mkdtemp(path.join(os.tmpdir(), "velket-qr-"));
    try {
        await writeFile(path.join(dir, "qr.png"), png);
        const {stdout} = await promisify(execFile)("zbarimg", ["--quiet", "--raw", path.join(dir, "qr.png")]);
        return stdout.replace(/\n$/, "");
    } finally {
        await rm(dir, {recursive: true, force: true});
    }
}
const withPage = env.withPage;

// Sets the next answer of "state", lets one poll go by and waits for `selector`
// to read `text`.
async function poll(page, bridge, state, selector, text) {
    bridge.state = state;
    const before = bridge.count("state");
    await page.clock.runFor(1000);
    await eventually(() => assert.ok(bridge.count("state") > before));
    await expectText(page, selector, text);
}

describe("loading and the first answer", () => {
    test("shows only the header until the first answer, then the main area", async () => {
        const first = deferred();
        const bridge = new StubBridge();
        bridge.answers.state = () => first.promise;
        await withPage({bridge}, async (page) => {
            await eventually(() => assert.equal(bridge.count("state"), 1));
            assert.equal(await textOf(page, "#where"), "Starting");
            assert.equal(await isShown(page, "#main"), false);
            assert.equal(await isShown(page, "#error"), false);
            assert.equal(await isShown(page, "header.top"), true);

            first.resolve(baseState());
            await expectText(page, "#where", "DESKTOP-4F2K9A \u00b7 port 2943");
            assert.equal(await isShown(page, "#main"), true);
            assert.equal(await isShown(page, "#error"), false);
            assert.equal(await textOf(page, "#addr"), "192.168.1.20, 10.0.0.5 \u00b7 2943");
            assert.equal(await textOf(page, "#dir"), "C:\\Users\\Ann\\AppData\\Roaming\\net.drevmoor.velket");
            assert.equal(await isShown(page, "#rotate-ask"), true);
            assert.equal(await isShown(page, "#rotate-confirm"), false);
        });
    });

    test("polls once a second without waiting for an earlier answer, and renders answers as they arrive", async () => {
        const held = deferred();
        const bridge = new StubBridge();
        bridge.answers.state = (n) => (n === 2 ? held.promise : baseState({tablets: [`Pad ${n}`]}));
        await withPage({bridge}, async (page) => {
            await expectText(page, "#tablets", "Pad 1");
            await page.clock.runFor(999);
            assert.equal(bridge.count("state"), 1);
            await page.clock.runFor(1);
            await eventually(() => assert.equal(bridge.count("state"), 2));

            // The second answer is still out; the third poll goes ahead anyway.
            await page.clock.runFor(1000);
            await eventually(() => assert.equal(bridge.count("state"), 3));
            await expectText(page, "#tablets", "Pad 3");

            held.resolve(baseState({tablets: ["Late"]}));
            await expectText(page, "#tablets", "Late");

            await page.clock.runFor(3000);
            await eventually(() => assert.equal(bridge.count("state"), 6));
            await expectText(page, "#tablets", "Pad 6");
        });
    });
});

describe("status rows", () => {
    // Each case: the state's differences from the base, the row, its dot's kind and its text.
    const rows = [
        [{game: "focused"}, "game", "good", "In front, so keys go through"],
        [{game: "running"}, "game", "warn", "Running, but another window is in front. Velket waits until the game is."],
        [{game: "closed"}, "game", "", "Not running"],
        [{game: ""}, "game", "", "Not running"],
        [{service: true, game: "closed"}, "service", "good", "On, and passed to your tablet"],
        [{service: false, game: "closed", tablets: ["Pad"]}, "service", "", "Starts with the game"],
        [{service: false, game: "running", tablets: []}, "service", "", "Checked once a tablet connects"],
        [
            {service: false, game: "focused", tablets: ["Pad"], game_port: 2942},
            "service",
            "warn",
            "Not answering on port 2942. The keys still work; the MFD needs the lines below.",
        ],
        [
            {service: false, game: "", tablets: ["Pad"], game_port: 2950},
            "service",
            "warn",
            "Not answering on port 2950. The keys still work; the MFD needs the lines below.",
        ],
        [{binds: "LIVE"}, "binds", "good", "Your own, from the LIVE folder"],
        [{binds: ""}, "binds", "", "The game's defaults until it starts"],
        [{tablets: ["Pad", "A tablet"]}, "tablets", "cyan", "Pad, A tablet"],
        [{tablets: []}, "tablets", "", "None connected"],
    ];

    test("each row's text and dot follow the answer", async () => {
        const bridge = new StubBridge();
        await withPage({bridge}, async (page) => {
            await expectText(page, "#where", "DESKTOP-4F2K9A \u00b7 port 2943");
            for (const [change, row, kind, text] of rows) {
                // Go through a different text first, so each case waits for its own render.
                await poll(page, bridge, baseState({name: "between"}), "#where", "between \u00b7 port 2943");
                await poll(page, bridge, baseState(change), "#where", "DESKTOP-4F2K9A \u00b7 port 2943");
                const label = JSON.stringify(change);
                assert.equal(await textOf(page, `#${row}`), text, label);
                assert.equal(await classOf(page, `#${row}-dot`), kind ? `dot ${kind}` : "dot", label);
            }
        });
    });

    test("the held row is hidden at 0 and counts keys otherwise", async () => {
        const bridge = new StubBridge(baseState({held: 0}));
        await withPage({bridge}, async (page) => {
            await expectText(page, "#where", "DESKTOP-4F2K9A \u00b7 port 2943");
            assert.equal(await isShown(page, "#held-row"), false);
            await poll(page, bridge, baseState({held: 1}), "#held", "1 key held down");
            assert.equal(await isShown(page, "#held-row"), true);
            assert.equal(await isShown(page, "#release"), true);
            await poll(page, bridge, baseState({held: 3}), "#held", "3 keys held down");
            assert.equal(await isShown(page, "#held-row"), true);
            await poll(page, bridge, baseState({held: 0, name: "after"}), "#where", "after \u00b7 port 2943");
            assert.equal(await isShown(page, "#held-row"), false);
        });
    });

    test("with no host address the address line says so before the port", async () => {
        const bridge = new StubBridge(baseState({hosts: [], port: 2950}));
        await withPage({bridge}, async (page) => {
            await expectText(page, "#addr", "No network address found \u00b7 2950");
            assert.equal(await textOf(page, "#where"), "DESKTOP-4F2K9A \u00b7 port 2950");
        });
    });
});

describe("the QR code", () => {
    const imageSource = (page) => page.locator("#qr img").getAttribute("src");
    const svgOf = (src) => decodeURIComponent(src.slice(src.indexOf(",") + 1));

    test("is drawn once per pairing URI, not once per poll", async () => {
        const bridge = new StubBridge();
        await withPage({bridge}, async (page) => {
            await expectText(page, "#where", "DESKTOP-4F2K9A \u00b7 port 2943");
            assert.equal(svgOf(await imageSource(page)), qrSvg(PAYLOAD_A));
            await eventually(
                async () =>
                    assert.ok(await page.locator("#qr img").evaluate((img) => img.complete && img.naturalWidth > 0)),
            );
            const box = await page.locator("#qr").boundingBox();
            assert.deepEqual([box.width, box.height], [236, 236]);
            const img = await page.locator("#qr img").boundingBox();
            assert.deepEqual([img.width, img.height], [224, 224]);

            await page.locator("#qr").evaluate((qr) => {
                window.qrChanges = 0;
                qr.firstElementChild.dataset.mark = "first";
                new MutationObserver((list) => (window.qrChanges += list.length)).observe(qr, {
                    childList: true,
                    subtree: true,
                    attributes: true,
                    characterData: true,
                });
            });
            for (const name of ["Pad", "Pad, Tab", "Tab"]) {
                await poll(page, bridge, baseState({tablets: name.split(", ")}), "#tablets", name);
            }
            assert.equal(await page.evaluate(() => window.qrChanges), 0);
            assert.equal(await page.locator("#qr img").getAttribute("data-mark"), "first");

            await poll(page, bridge, baseState({payload: PAYLOAD_B, tablets: ["New"]}), "#tablets", "New");
            assert.ok((await page.evaluate(() => window.qrChanges)) > 0);
            assert.equal(await page.locator("#qr img").count(), 1);
            assert.equal(svgOf(await imageSource(page)), qrSvg(PAYLOAD_B));
        });
    });

    test("the code on the page scans as the pairing URI", async () => {
        const bridge = new StubBridge();
        await withPage({bridge}, async (page) => {
            await expectText(page, "#where", "DESKTOP-4F2K9A \u00b7 port 2943");
            await eventually(
                async () =>
                    assert.ok(await page.locator("#qr img").evaluate((img) => img.complete && img.naturalWidth > 0)));
            assert.equal(await scan(await page.locator("#qr").screenshot()), PAYLOAD_A);
        });
    });

    test("an empty SVG leaves the box empty while the URI still counts as shown", async () => {
        const bridge = new StubBridge(baseState({qr_svg: ""}));
        await withPage({bridge}, async (page) => {
            await expectText(page, "#where", "DESKTOP-4F2K9A \u00b7 port 2943");
            assert.equal(await page.locator("#qr").evaluate((qr) => qr.childNodes.length), 0);
            await page.locator("#copy-code").click();
            await expectText(page, "#copy-code", "Copied: keep it private");
            assert.equal(await page.evaluate(() => navigator.clipboard.readText()), PAYLOAD_A);
        });
    });

    test("an SVG with script, event attributes or foreign content runs nothing", async () => {
        const hostile =
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"261\" height=\"261\" onload=\"window.pwned=1\">" +
            "<script>window.pwned=2</script>" +
            "<foreignObject width=\"10\" height=\"10\"><img xmlns=\"http://www.w3.org/1999/xhtml\" src=\"x\" " +
            "onerror=\"window.pwned=3\"/></foreignObject>" +
            "<image href=\"http://127.0.0.1:9/x.png\" width=\"5\" height=\"5\"/></svg>";
        const bridge = new StubBridge(baseState({qr_svg: hostile}));
        await withPage({bridge}, async (page) => {
            await expectText(page, "#where", "DESKTOP-4F2K9A \u00b7 port 2943");
            await page.clock.runFor(2000);
            await eventually(() => assert.ok(bridge.count("state") >= 3));
            assert.equal(await page.evaluate(() => window.pwned), undefined);
            assert.equal(await page.locator("svg, script:not([src]), foreignObject").count(), 0);
            assert.equal(await page.locator("#qr > *").count(), 1);
            assert.equal(await page.locator("#qr > img").count(), 1);
        });
    });
});

describe("texts from the program are shown as text", () => {
    test("markup in names, folders and error texts is not interpreted", async () => {
        const trap = "<img src=\"x\" onerror=\"window.pwned=1\">";
        const state = baseState({
            name: "<b>Ann</b>",
            tablets: [trap, "Pad & <i>Co</i>"],
            binds: "<script>window.pwned=2</script>",
            data_dir: "<u>C:\\Users\\Ann</u>",
            hosts: ["<em>10.0.0.5</em>"],
        });
        const bridge = new StubBridge(state);
        await withPage({bridge}, async (page) => {
            await expectText(page, "#where", "<b>Ann</b> \u00b7 port 2943");
            assert.equal(await textOf(page, "#tablets"), `${trap}, Pad & <i>Co</i>`);
            assert.equal(await textOf(page, "#binds"), "Your own, from the <script>window.pwned=2</script> folder");
            assert.equal(await textOf(page, "#dir"), "<u>C:\\Users\\Ann</u>");
            assert.equal(await textOf(page, "#addr"), "<em>10.0.0.5</em> \u00b7 2943");
            for (const id of ["where", "binds", "dir", "addr"]) {
                assert.equal(await page.locator(`#${id} *`).count(), 0, id);
            }
            // Each name sits in an isolate of its own, holding nothing but text.
            assert.equal(await page.locator("#tablets > bdi").count(), 2);
            assert.equal(await page.locator("#tablets :not(bdi), #tablets bdi *").count(), 0);

            await poll(page, bridge, {error: trap}, "#error-text", trap);
            assert.equal(await page.locator("#error-text *").count(), 0);
            await page.clock.runFor(1000);
            assert.equal(await page.evaluate(() => window.pwned), undefined);
        });
    });
});

describe("the error view", () => {
    test("a failed start shows its text every second; the next good answer switches back", async () => {
        const bridge = new StubBridge({error: START_ERROR});
        await withPage({bridge}, async (page) => {
            await expectText(page, "#error-text", START_ERROR);
            assert.equal(await isShown(page, "#error"), true);
            assert.equal(await isShown(page, "#main"), false);
            assert.equal(await textOf(page, "#where"), "Not running");
            assert.equal(await textOf(page, "#error h2"), "Velket isn't running");

            await page.clock.runFor(2000);
            await eventually(() => assert.equal(bridge.count("state"), 3));
            assert.equal(await isShown(page, "#error"), true);

            await poll(page, bridge, baseState(), "#where", "DESKTOP-4F2K9A \u00b7 port 2943");
            assert.equal(await isShown(page, "#error"), false);
            assert.equal(await isShown(page, "#main"), true);

            await poll(page, bridge, {error: "Another failure"}, "#error-text", "Another failure");
            assert.equal(await isShown(page, "#main"), false);
            assert.equal(await textOf(page, "#where"), "Not running");
        });
    });

    test("an unchanged answer handed out as the same object is shown again after an error", async () => {
        const bridge = new StubBridge();
        await withPage({bridge, keep: true}, async (page) => {
            await expectText(page, "#where", "DESKTOP-4F2K9A \u00b7 port 2943");
            // Unchanged polls leave the document alone.
            await page.evaluate(() => {
                window.__mutations = 0;
                new MutationObserver((records) => (window.__mutations += records.length))
                    .observe(document, {subtree: true, childList: true, attributes: true, characterData: true});
            });
            const before = bridge.count("state");
            await page.clock.runFor(3000);
            await eventually(() => assert.equal(bridge.count("state"), before + 3));
            assert.equal(await page.evaluate(() => window.__mutations), 0);

            await poll(page, bridge, {error: START_ERROR}, "#error-text", START_ERROR);
            assert.equal(await isShown(page, "#main"), false);

            await poll(page, bridge, baseState(), "#where", "DESKTOP-4F2K9A \u00b7 port 2943");
            assert.equal(await isShown(page, "#error"), false);
            assert.equal(await isShown(page, "#main"), true);

            await poll(page, bridge, baseState({tablets: ["Pad"]}), "#tablets", "Pad");
            assert.equal(await classOf(page, "#tablets-dot"), "dot cyan");
        });
    });

    test("opened outside the program, the page says it needs the program, every second", async () => {
        await withPage({}, async (page) => {
            await expectText(page, "#error-text", NO_BRIDGE);
            assert.equal(await textOf(page, "#where"), "Not running");
            assert.equal(await isShown(page, "#main"), false);
            assert.equal(await isShown(page, "#error"), true);
            // Set the text aside; the next tick puts it back.
            await page.locator("#error-text").evaluate((el) => (el.textContent = ""));
            await page.clock.runFor(1000);
            await expectText(page, "#error-text", NO_BRIDGE);
        });
    });
});

describe("the test set-up itself", () => {
    test("the policy is in force: an inline script is refused and reported", async () => {
        const opened = await openPage(env.browser, env.server, {bridge: new StubBridge()});
        try {
            await expectText(opened.page, "#where", "DESKTOP-4F2K9A \u00b7 port 2943");
            await opened.page.evaluate(() => {
                const s = document.createElement("script");
                s.textContent = "window.inline = 1";
                document.body.append(s);
            });
            await eventually(() => assert.ok(opened.problems.some((p) => p.startsWith("policy: script-src"))));
            assert.equal(await opened.page.evaluate(() => window.inline), undefined);
        } finally {
            await opened.context.close();
        }
    });
});
