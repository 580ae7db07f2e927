// The status page's buttons, the clipboard, and how the page looks.
import assert from "node:assert/strict";
import {mkdir} from "node:fs/promises";
import path from "node:path";
import {describe, test} from "node:test";
import {fileURLToPath} from "node:url";

import {
    baseState,
    browserForFile,
    deferred,
    eventually,
    expectText,
    isShown,
    PAYLOAD_A,
    PAYLOAD_B,
    qrSvg,
    StubBridge,
    textOf,
} from "./harness.mjs";

const SHOTS = process.env.VELKET_PAGE_SHOTS || path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../shots");
const CFG_LINES =
    "server.game.telemetry.enabled=1\nserver.game.telemetry.trigger.actions.enabled=1\ngrpc.client.server.enabled=1";

const env = browserForFile();

// Opens the page and waits for its first answer to be shown.
function withPage(options, body) {
    return env.withPage(options, async (page, problems) => {
        await expectText(page, "#where", "DESKTOP-4F2K9A \u00b7 port 2943");
        await body(page, problems);
    });
}

const clipboardText = (page) => page.evaluate(() => navigator.clipboard.readText());

describe("new pairing code", () => {
    test("asks first; keeping the code changes nothing", async () => {
        const bridge = new StubBridge();
        await withPage({bridge}, async (page) => {
            await page.locator("#rotate").click();
            assert.equal(await isShown(page, "#rotate-ask"), false);
            assert.equal(await isShown(page, "#rotate-confirm"), true);
            assert.equal(
                await textOf(page, "#rotate-confirm p"),
                "Tablets paired with this code will have to scan the new one.",
            );
            await page.locator("#rotate-no").click();
            assert.equal(await isShown(page, "#rotate-ask"), true);
            assert.equal(await isShown(page, "#rotate-confirm"), false);
            assert.equal(bridge.count("new_pairing_code"), 0);
        });
    });

    test("making one asks for the state at once, shows the new code and copies the new URI", async () => {
        const bridge = new StubBridge();
        bridge.answers.new_pairing_code = () => {
            bridge.state = baseState({payload: PAYLOAD_B});
            return null;
        };
        await withPage({bridge}, async (page) => {
            await page.locator("#rotate").click();
            await page.locator("#rotate-yes").click();
            assert.equal(await isShown(page, "#rotate-ask"), true);
            assert.equal(await isShown(page, "#rotate-confirm"), false);
            // No clock tick: the state is asked for right after the new code.
            await eventually(() => assert.deepEqual(bridge.calls, ["state", "new_pairing_code", "state"]));
            await eventually(async () => {
                const src = await page.locator("#qr img").getAttribute("src");
                assert.equal(decodeURIComponent(src.slice(src.indexOf(",") + 1)), qrSvg(PAYLOAD_B));
            });
            await page.locator("#copy-code").click();
            await expectText(page, "#copy-code", "Copied: keep it private");
            assert.equal(await clipboardText(page), PAYLOAD_B);
        });
    });

    test("a failure shows its text until the state that follows is rendered", async () => {
        const bridge = new StubBridge();
        const next = deferred();
        bridge.answers.new_pairing_code = {error: "Permission denied (os error 13)"};
        await withPage({bridge}, async (page) => {
            bridge.answers.state = () => next.promise;
            await page.locator("#rotate").click();
            await page.locator("#rotate-yes").click();
            await expectText(page, "#error-text", "Permission denied (os error 13)");
            assert.equal(await isShown(page, "#main"), false);
            assert.equal(await textOf(page, "#where"), "Not running");
            await eventually(() => assert.equal(bridge.count("state"), 2));

            next.resolve(baseState({name: "Back"}));
            await expectText(page, "#where", "Back \u00b7 port 2943");
            assert.equal(await isShown(page, "#error"), false);
            assert.equal(await isShown(page, "#rotate-ask"), true);
        });
    });
});

describe("let go", () => {
    test("calls release_all without waiting, and a failure goes unnoticed", async () => {
        const bridge = new StubBridge(baseState({held: 2}));
        const never = deferred();
        bridge.answers.release_all = (n) => (n === 1 ? never.promise : {error: "nothing to let go"});
        await withPage({bridge}, async (page) => {
            await expectText(page, "#held", "2 keys held down");
            await page.locator("#release").click();
            await eventually(() => assert.equal(bridge.count("release_all"), 1));
            // The first answer never comes; the button still works.
            await page.locator("#release").click();
            await eventually(() => assert.equal(bridge.count("release_all"), 2));
            await page.clock.runFor(1000);
            await eventually(() => assert.equal(bridge.count("state"), 2));
            assert.equal(await isShown(page, "#error"), false);
            assert.equal(await isShown(page, "#main"), true);
        });
    });
});

describe("copy buttons", () => {
    test("with the clipboard granted: the code and the lines are copied, and the buttons recover", async () => {
        const bridge = new StubBridge();
        await withPage({bridge}, async (page) => {
            await page.locator("#copy-code").click();
            await expectText(page, "#copy-code", "Copied: keep it private");
            assert.equal(await clipboardText(page), PAYLOAD_A);
            await page.clock.runFor(2499);
            assert.equal(await textOf(page, "#copy-code"), "Copied: keep it private");
            await page.clock.runFor(1);
            await expectText(page, "#copy-code", "Copy the code as text");

            await page.locator("#copy").click();
            await expectText(page, "#copy", "Copied");
            assert.equal(await clipboardText(page), CFG_LINES);
            await page.clock.runFor(1599);
            assert.equal(await textOf(page, "#copy"), "Copied");
            await page.clock.runFor(1);
            await expectText(page, "#copy", "Copy the lines");

            // A second click starts the wait over; the first one's timer does not cut it short.
            await page.locator("#copy-code").click();
            await expectText(page, "#copy-code", "Copied: keep it private");
            await page.clock.runFor(2000);
            await page.locator("#copy-code").click();
            await eventually(async () => assert.equal(await clipboardText(page), PAYLOAD_A));
            await page.clock.runFor(1000);
            assert.equal(await textOf(page, "#copy-code"), "Copied: keep it private");
            await page.clock.runFor(1500);
            await expectText(page, "#copy-code", "Copy the code as text");
        });
    });

    // Refused by permission, or no clipboard at all.
    for (const clipboard of ["refused", "missing"]) {
        test(
            `with the clipboard ${clipboard}: the code button says so for a while, the lines button for good`,
            async () => {
                const bridge = new StubBridge();
                await withPage({bridge, clipboard}, async (page) => {
                    await page.locator("#copy-code").click();
                    await expectText(page, "#copy-code", "Couldn't copy");
                    await page.clock.runFor(2500);
                    await expectText(page, "#copy-code", "Copy the code as text");

                    await page.locator("#copy").click();
                    await expectText(page, "#copy", "Select the lines and copy them");
                    await page.clock.runFor(10000);
                    assert.equal(await textOf(page, "#copy"), "Select the lines and copy them");
                });
            });
    }
});

describe("looks", () => {
    test("fixed texts, dot colours, sizes, and a screenshot of each view", async () => {
        await mkdir(SHOTS, {recursive: true});
        const bridge = new StubBridge(
            baseState({game: "focused", service: false, tablets: ["Ann's tablet"], binds: "LIVE", held: 2}),
        );
        await withPage({bridge}, async (page) => {
            await expectText(page, "#held", "2 keys held down");
            assert.equal(await page.title(), "Drevmoor Velket");
            assert.equal(await textOf(page, "#cfg-lines"), CFG_LINES);
            assert.equal(
                await page.locator(".pair > p").first().innerText(),
                "In Sorvane on your tablet, tap the Velket light, then Scan Velket's code.",
            );

            const colour = (selector, property) =>
                page.locator(selector).evaluate((el, p) => getComputedStyle(el)[p], property);
            assert.equal(await colour("body", "backgroundColor"), "rgb(10, 18, 25)");
            assert.equal(await colour("#game-dot", "backgroundColor"), "rgb(87, 214, 141)");
            assert.equal(await colour("#game-dot", "boxShadow"), "rgba(87, 214, 141, 0.15) 0px 0px 0px 3px");
            assert.equal(await colour("#service-dot", "backgroundColor"), "rgb(245, 185, 66)");
            assert.equal(await colour("#tablets-dot", "backgroundColor"), "rgb(90, 209, 230)");
            assert.equal(await colour("#rotate-yes", "backgroundColor"), "rgb(255, 138, 52)");

            const icon = await page.locator("header img").boundingBox();
            assert.deepEqual([icon.width, icon.height], [40, 40]);
            assert.equal(await page.locator("header img").evaluate((img) => img.naturalWidth), 96);

            await page.screenshot({path: path.join(SHOTS, "page.png"), fullPage: true});
            await page.locator("#rotate").click();
            await page.screenshot({path: path.join(SHOTS, "page-confirm.png"), fullPage: true});

            bridge.state = {error: "Velket couldn't start: Address already in use (os error 98)"};
            await page.clock.runFor(1000);
            await expectText(page, "#where", "Not running");
            await page.screenshot({path: path.join(SHOTS, "page-error.png")});
        });
    });

    test("the footer's network sentence is Windows' question on Windows, the firewall and port elsewhere", async () => {
        await mkdir(SHOTS, {recursive: true});
        const windows =
            "If Windows asked whether Velket may use your network, allow it on private networks, or your tablet can't reach this PC.";
        const bridge = new StubBridge(baseState());
        await withPage({bridge}, async (page) => {
            await expectText(page, "#network", windows);
            for (const dataDir of ["\\\\server\\home\\Ann\\net.drevmoor.velket", ""]) {
                bridge.state = baseState({data_dir: dataDir});
                await page.clock.runFor(1000);
                await expectText(page, "#dir", dataDir);
                assert.equal(await textOf(page, "#network"), windows, dataDir);
            }

            bridge.state = baseState({data_dir: "/home/ann/.local/share/org.drevmoor.velket", port: 2950});
            await page.clock.runFor(1000);
            await expectText(page, "#network", "If this PC runs a firewall, it must let your tablet reach TCP port 2950.");
            assert.equal(await page.locator("footer").innerText().then((t) => t.includes("Windows")), false);
            await page.screenshot({path: path.join(SHOTS, "page-linux.png"), fullPage: true});
        });
    });

    test("at the window's smallest size nothing sticks out sideways; a long folder path wraps", async () => {
        const dataDir = "C:\\Users\\Ann\\AppData\\Roaming\\" +
            "net.drevmoor.velket.".repeat(6);
        const bridge =
            new StubBridge(baseState({tablets: ["Pad", "Ann's tablet", "Workbench"], held: 1, data_dir: dataDir}));
        await withPage({bridge}, async (page) => {
            await page.setViewportSize({width: 380, height: 560});
            await expectText(page, "#dir", dataDir);
            const widths = await page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]);
            assert.ok(widths[0] <= widths[1], `page is ${widths[0]} px wide in a ${widths[1]} px window`);
            await page.screenshot({path: path.join(SHOTS, "page-narrow.png"), fullPage: true});
        });
    });

    test("dots change colour gently, unless the system asks for reduced motion", async () => {
        const transition = (page) =>
            page.locator("#game-dot").evaluate((el) => getComputedStyle(el).transitionDuration);
        await withPage(
            {bridge: new StubBridge()}, async (page) => assert.equal(await transition(page), "0.25s, 0.25s"));
        await withPage(
            {bridge: new StubBridge(), reducedMotion: "reduce"},
            async (page) => assert.equal(await transition(page), "0s"));
    });
});
