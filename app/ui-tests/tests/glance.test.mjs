// The page at rest and at a glance: an unchanged answer writes nothing, long
// values stay inside their panels, what appears is brought into view, and one
// device name cannot reorder the others.
import assert from "node:assert/strict";
import {mkdir} from "node:fs/promises";
import path from "node:path";
import {describe, test} from "node:test";
import {fileURLToPath} from "node:url";

import {baseState, browserForFile, eventually, expectText, PAYLOAD_B, StubBridge} from "./harness.mjs";

const SHOTS = process.env.VELKET_PAGE_SHOTS || path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../shots");
const LONG_WORD = "AnnMariesTabletInTheLivingRoomByTheSofa1";
const RLO = "\u202e";

const env = browserForFile();

function withShownPage(options, body) {
    return env.withPage(options, async (page, problems) => {
        await eventually(async () => assert.notEqual(await page.locator("#where").textContent(), "Starting"));
        await body(page, problems);
    });
}

// Starts counting the page's changes to its document; `take` gives the targets
// (element id, or the parent's id for text nodes) changed since the last take.
async function watchMutations(page) {
    await page.evaluate(() => {
        window.__changed = [];
        const name = (node) => {
            const el = node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement;
            return el.id || el.closest("[id]")?.id || el.tagName;
        };
        new MutationObserver((records) => window.__changed.push(...records.map((r) => name(r.target)))).observe(
            document, {subtree: true, childList: true, attributes: true, characterData: true});
    });
    return {
        take: () => page.evaluate(() => window.__changed.splice(0)),
    };
}

async function pollOnce(page, bridge) {
    const before = bridge.count("state");
    await page.clock.runFor(1000);
    await eventually(() => assert.ok(bridge.count("state") > before));
    // The page's timers are paused; a round trip lets the answer's promise
    // settle. A render that came later still shows in the next take.
    await page.evaluate(() => Promise.resolve());
}

describe("at rest", () => {
    test("polls with an unchanged answer write nothing; a change writes only its own nodes", async () => {
        const state = baseState({game: "focused", service: true, tablets: ["Pad", "Ann's tablet"], binds: "LIVE"});
        const bridge = new StubBridge(state);
        await withShownPage({bridge}, async (page) => {
            await expectText(page, "#tablets", "Pad, Ann's tablet");
            const changes = await watchMutations(page);
            for (let i = 0; i < 5; ++i) await pollOnce(page, bridge);
            assert.deepEqual(await changes.take(), []);

            const cases = [
                [{held: 2}, ["held-row", "held"]],
                [{held: 3}, ["held"]],
                [{tablets: ["Pad"]}, ["tablets"]],
                [{game: "running"}, ["game-dot", "game"]],
            ];
            let current = state;
            for (const [change, touched] of cases) {
                current = {...current, ...change};
                bridge.state = current;
                await pollOnce(page, bridge);
                await eventually(async () => assert.ok((await page.evaluate(() => window.__changed.length)) > 0));
                const changed = new Set(await changes.take());
                assert.deepEqual([...changed].sort(), [...touched].sort(), JSON.stringify(change));
            }
        });
    });
});

describe("long values", () => {
    const sixteen = Array.from({length: 16}, (_, i) => LONG_WORD.slice(0, 38) + String(i).padStart(2, "0"));
    const longState = baseState({
        name: LONG_WORD,
        tablets: sixteen,
        binds: LONG_WORD,
        held: 2,
        game: "focused",
        data_dir: "/home/ann/.local/share/" + LONG_WORD + "/" + LONG_WORD,
    });

    for (const [width, height] of [[380, 560], [440, 720], [640, 720]]) {
        test(`a 40-character name and 16 tablets wrap inside their panels at ${width} px`, async () => {
            await mkdir(SHOTS, {recursive: true});
            await withShownPage({bridge: new StubBridge(longState)}, async (page) => {
                await page.setViewportSize({width, height});
                await expectText(page, "#binds", `Your own, from the ${LONG_WORD} folder`);
                const sizes = await page.evaluate(() => ({
                    scroll: document.documentElement.scrollWidth,
                    inner: innerWidth,
                    // Every element whose right edge passes its panel's.
                    outside: [...document.querySelectorAll(".panel *, header *")]
                        .filter((el) => {
                            const box = el.closest(".panel, header").getBoundingClientRect();
                            return el.closest("pre") === null && el.getBoundingClientRect().right > box.right + 0.5;
                        })
                        .map((el) => el.id || el.tagName),
                }));
                assert.ok(sizes.scroll <= sizes.inner, `page is ${sizes.scroll} px wide in a ${sizes.inner} px window`);
                assert.deepEqual(sizes.outside, []);
                await page.screenshot({path: path.join(SHOTS, `page-long-${width}.png`), fullPage: true});
            });
        });
    }
});

describe("brought into view", () => {
    const inView = (page, selector) =>
        page.locator(selector).evaluate((el) => {
            const box = el.getBoundingClientRect();
            return box.top >= -1 && box.bottom <= innerHeight + 1;
        });

    for (const reducedMotion of ["no-preference", "reduce"]) {
        test(`the confirmation, then the new code (motion: ${reducedMotion})`, async () => {
            const bridge = new StubBridge(baseState({tablets: ["Pad"], held: 1}));
            await withShownPage({bridge, reducedMotion}, async (page) => {
                assert.equal(await page.evaluate(() => scrollY), 0);
                await page.locator("#rotate").click();
                await eventually(async () => assert.equal(await inView(page, "#rotate-confirm"), true));
                // It was below the fold: the page had to move.
                assert.ok((await page.evaluate(() => scrollY)) > 0);

                await page.evaluate(() => scrollTo(0, document.documentElement.scrollHeight));
                await eventually(async () => assert.equal(await inView(page, "#qr"), false));
                bridge.answers.new_pairing_code = () => {
                    bridge.state = baseState({tablets: ["Pad"], held: 1, payload: PAYLOAD_B});
                    return null;
                };
                await page.locator("#rotate-yes").click();
                await eventually(async () => assert.equal(await inView(page, "#qr"), true));
            });
        });
    }

    test("the configuration lines are reached with Tab and scrolled with the arrow keys", async () => {
        await withShownPage({bridge: new StubBridge()}, async (page) => {
            let focused = "";
            for (let i = 0; i < 20 && focused !== "cfg-lines"; ++i) {
                await page.keyboard.press("Tab");
                focused = await page.evaluate(() => document.activeElement?.id ?? "");
            }
            assert.equal(focused, "cfg-lines");
            const pre = page.locator("#cfg-lines");
            assert.ok(await pre.evaluate((el) => el.scrollWidth > el.clientWidth), "the lines fit; nothing to scroll");
            for (let i = 0; i < 10; ++i) await page.keyboard.press("ArrowRight");
            await eventually(async () => assert.ok((await pre.evaluate((el) => el.scrollLeft)) > 0));
        });
    });
});

describe("device names", () => {
    test("a right-to-left override in one name leaves the others in order", async () => {
        await mkdir(SHOTS, {recursive: true});
        const names = ["Ann's tablet", RLO + "Evil pad", "Workbench", "Zed"];
        await withShownPage({bridge: new StubBridge(baseState({tablets: names}))}, async (page) => {
            await expectText(page, "#tablets", names.join(", "));
            const parts = await page.locator("#tablets bdi").evaluateAll((els) =>
                els.map((el) => ({text: el.textContent, left: el.getBoundingClientRect().left})));
            assert.deepEqual(parts.map((p) => p.text), names);
            const lefts = parts.map((p) => p.left);
            assert.deepEqual([...lefts].sort((a, b) => a - b), lefts, "names shown out of order");
            // The overridden name is itself reversed, but only inside its own isolate.
            const evil = await page.locator("#tablets bdi").nth(1).evaluate((el) => getComputedStyle(el).unicodeBidi);
            assert.equal(evil, "isolate");
            await page.locator("section.status").screenshot({path: path.join(SHOTS, "page-rtl-names.png")});
        });
    });
});
